#include <gtest/gtest.h>

#include <string>

#include "base/crypto.hpp"
#include "service/upload.hpp"

namespace tavrel::service {
namespace {

using S = AudioBodyReader::Status;

TEST(Base64Decoder, DecodesWhateverTheChunkingAndRefusesMalformedInput) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t len : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::string text = Base64Encode(bytes.substr(0, len));
    for (size_t step : {1, 2, 3, 5, 7, 1000}) {
      Base64Decoder d;
      std::string out;
      for (size_t i = 0; i < text.size(); i += step) ASSERT_TRUE(d.feed(text.substr(i, step), out));
      EXPECT_TRUE(d.finish());
      EXPECT_EQ(out, bytes.substr(0, len)) << "len " << len << " step " << step;
    }
  }
  struct Case {
    const char* text;
    bool feedOk;
    bool finishOk;
  } cases[] = {
      {"QQ", true, false},        // dangling quantum
      {"QQ=", true, false},       // half the padding
      {"Q===", false, false},     // padding too early
      {"QQ==QQ==", false, false}, // data after padding
      {"QQ=A", false, false},     // data inside padding
      {"QU*B", false, false},     // outside the alphabet
      {"QUJD\n", false, false},   // no white space either
      {"QUJ-", false, false},     // URL alphabet is not standard Base64
  };
  for (const auto& c : cases) {
    Base64Decoder d;
    std::string out;
    EXPECT_EQ(d.feed(c.text, out), c.feedOk) << c.text;
    EXPECT_EQ(d.finish(), c.finishOk) << c.text;
  }
}

struct Collected {
  std::string bytes;
  AudioBodyReader reader{1 << 20, [this](std::string_view d) {
                           bytes.append(d);
                           return true;
                         }};
};

S readWhole(Collected& c, const std::string& body, size_t step) {
  for (size_t i = 0; i < body.size(); i += step)
    if (auto s = c.reader.feed(std::string_view(body).substr(i, step)); s != S::Ok) return s;
  return c.reader.finish();
}

TEST(AudioBodyReader, StreamsTheAudioOutOfTheEnvelope) {
  const std::string audio = "RIFF\x01\x02\x03 any bytes/+ at all\xff";
  const std::string b64 = Base64Encode(audio);
  std::string escaped;  // "/" may come escaped as "\/"
  for (char c : b64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string bodies[] = {
      "{\"audioBase64\":\"" + b64 + "\"}",
      " {\n \"audioBase64\" : \"" + b64 + "\" } \n",
      "{\"note\":{\"a\":[1,2,{\"b\":\"}\\\"\"}]},\"audioBase64\":\"" + escaped + "\",\"x\":null,\"n\":-1.5e3}",
      "{\"audio\\u0042ase64\":\"" + b64 + "\"}",
  };
  for (const auto& body : bodies) {
    for (size_t step : {1, 3, 64, 100000}) {
      Collected c;
      EXPECT_EQ(readWhole(c, body, step), S::Ok) << body << " step " << step;
      EXPECT_EQ(c.bytes, audio) << body;
    }
  }
}

TEST(AudioBodyReader, RefusesMalformedBodies) {
  const std::string b64 = Base64Encode("RIFFdata");
  const std::string bodies[] = {
      "",
      "{}",
      "[\"" + b64 + "\"]",
      "{\"audioBase64\":null}",
      "{\"audioBase64\":\"" + b64 + "\"",              // unterminated object
      "{\"audioBase64\":\"" + b64,                     // unterminated string
      "{\"audioBase64\":\"" + b64 + "\"} x",           // trailing text
      "{\"audioBase64\":\"" + b64 + "\",}",            // trailing comma
      "{\"audioBase64\":\"" + b64 + "\",\"audioBase64\":\"" + b64 + "\"}",  // twice
      "{\"audioBase64\":\"QUJ\"}",                     // bad Base64
      "{\"audioBase64\":\"QU\\nJD\"}",                 // escape other than \/
      "{\"x\":tru,\"audioBase64\":\"" + b64 + "\"}",  // ignored member still must be JSON
      "{\"audioBase64\" \"" + b64 + "\"}",
  };
  for (const auto& body : bodies) {
    Collected c;
    EXPECT_EQ(readWhole(c, body, 7), S::Invalid) << body;
  }
}

TEST(AudioBodyReader, StopsAtTheLimitAndWhenTheSinkFails) {
  std::string written;
  AudioBodyReader small(10, [&](std::string_view d) {
    written.append(d);
    return true;
  });
  const std::string body = "{\"audioBase64\":\"" + Base64Encode(std::string(12, 'x')) + "\"}";
  S s = S::Ok;
  for (char c : body)
    if ((s = small.feed(std::string(1, c))) != S::Ok) break;
  EXPECT_EQ(s, S::TooLarge);
  EXPECT_LE(written.size(), 10u);
  EXPECT_EQ(small.finish(), S::TooLarge);

  AudioBodyReader failing(1 << 20, [](std::string_view) { return false; });
  EXPECT_EQ(failing.feed(body), S::SinkFailed);
  EXPECT_EQ(failing.finish(), S::SinkFailed);

  // Too large or malformed is decided by the bytes in order, never by how
  // the body was split: audio past the limit and then a bad character is
  // too large, a bad character before the limit is reached is malformed.
  const std::string over = Base64Encode(std::string(12, 'x'));
  const std::pair<std::string, S> verdicts[] = {
      {"{\"audioBase64\":\"" + over + "*\"}", S::TooLarge},
      {"{\"audioBase64\":\"" + over.substr(0, 8) + "*" + over.substr(8) + "\"}", S::Invalid},
      {"{\"audioBase64\":\"" + over.substr(0, 12) + "\\n" + over.substr(12) + "\"}", S::Invalid},
  };
  for (const auto& [text, want] : verdicts) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{16}, text.size()}) {
      AudioBodyReader r(10, [](std::string_view) { return true; });
      S got = S::Ok;
      for (size_t i = 0; i < text.size() && got == S::Ok; i += step) got = r.feed(std::string_view(text).substr(i, step));
      if (got == S::Ok) got = r.finish();
      EXPECT_EQ(got, want) << text << " step " << step;
    }
  }

  // An ignored member may not be used to make the reader hold a lot.
  AudioBodyReader big(1 << 20, [](std::string_view) { return true; });
  EXPECT_EQ(big.feed("{\"pad\":\"" + std::string(70 * 1024, 'a') + "\"}"), S::TooLarge);
}

}  // namespace
}  // namespace tavrel::service
