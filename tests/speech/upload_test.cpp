#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "speech/helpers.hpp"
#include "speech/upload.hpp"
#include "speech/wav.hpp"
#include "speech/wire.hpp"

namespace tavrel::speech {
namespace {

using testing::TempDir;
using testing::writeFile;

// Collects the stream until a read returns 0. A read error is recorded with ADD_FAILURE, since
// ASSERT macros need a function returning void, and the partial text is returned.
std::string readAll(AudioStream& s, size_t bufSize) {
  std::string out, buf(bufSize, '\0');
  for (;;) {
    auto n = s.Read(buf.data(), buf.size());
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(AudioUpload, BodyIsTheBase64OfTheWholeFile) {
  TempDir dir;
  std::string big(3 * 64 * 1024 * 2 + 1, '\0');  // crosses two chunk boundaries
  // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes and hide a
  // misplaced block.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string& content : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                     std::string("abcd"), testing::wav(100), big}) {
    const std::string path = dir.file("a.wav");
    writeFile(path, content);
    const std::string want = "{\"audioBase64\":\"" + Base64Encode(content) + "\"}";
    auto stream = AudioUpload(path).open();
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ((*stream)->Length(), want.size());
    // One stream is reused for all sizes, from single bytes to a buffer larger than the longest
    // body.
    for (size_t bufSize : {size_t(1), size_t(7), size_t(65536), size_t(1 << 20)}) {
      ASSERT_TRUE((*stream)->Rewind());
      EXPECT_EQ(readAll(**stream, bufSize), want) << content.size() << " bytes, buffer " << bufSize;
    }
  }
}

TEST(AudioUpload, EveryOpenReadsTheFileAfresh) {
  TempDir dir;
  const std::string path = dir.file("a.wav");
  writeFile(path, "first");
  AudioUpload body(path);
  auto one = body.open();
  ASSERT_TRUE(one);
  EXPECT_EQ(readAll(**one, 64), "{\"audioBase64\":\"" + Base64Encode("first") + "\"}");
  writeFile(path, "second!");
  auto two = body.open();
  ASSERT_TRUE(two);
  EXPECT_EQ(readAll(**two, 64), "{\"audioBase64\":\"" + Base64Encode("second!") + "\"}");
}

TEST(AudioUpload, FailuresAreErrors) {
  TempDir dir;
  EXPECT_FALSE(AudioUpload(dir.file("absent.wav")).open());
  EXPECT_FALSE(AudioUpload(dir.path()).open());

  // In a folder others may write to, a link or a second name planted at
  // the audio's name must not send the file it names to the service.
  const std::string secret = dir.file("secret.txt");
  writeFile(secret, "private words");
  std::filesystem::create_hard_link(secret, dir.file("hardlinked.wav"));
  std::vector<std::pair<const char*, const char*>> planted = {{"hardlinked.wav", "has other names"}};
#ifndef _WIN32
  // (A symbolic link on Windows takes a privilege most users lack.)
  ASSERT_EQ(::symlink(secret.c_str(), dir.file("linked.wav").c_str()), 0);
  planted.emplace_back("linked.wav", "is a link");
#endif
  for (const auto& [name, why] : planted) {
    auto planted = AudioUpload(dir.file(name)).open();
    ASSERT_FALSE(planted) << name;
    EXPECT_EQ(planted.error().message(), "open " + dir.file(name) + ": " + why);
    auto checked = Open(dir.file(name));
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message(), "stt chunk: open " + dir.file(name) + ": " + why);
  }

  // A file cut short after the stream was opened must not end in a body
  // that looks complete.
  const std::string path = dir.file("shrinks.wav");
  writeFile(path, std::string(500'000, 'x'));
  auto stream = AudioUpload(path).open();
  ASSERT_TRUE(stream);
  writeFile(path, std::string(1000, 'x'));
  char buf[4096];
  Result<size_t> n = size_t{0};
  do n = (*stream)->Read(buf, sizeof buf);
  while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("shrank"), std::string::npos);

  // At most the service's size limit of the file is sent.
  EXPECT_EQ(AudioBodyLength(MaxAudioBytes + 1000), AudioBodyLength(MaxAudioBytes));
  EXPECT_EQ(AudioBodyLength(MaxAudioBytes), 16 + (MaxAudioBytes + 2) / 3 * 4 + 2);
}

}  // namespace
}  // namespace tavrel::speech
