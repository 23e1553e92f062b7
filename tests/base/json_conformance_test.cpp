// The codec against Go's encoding/json (a table written once by
// gojson/main.go with Go 1.19) and the reader's verdicts against RFC 8259.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "base/json.hpp"

namespace tavrel::json {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Go 1.19 writes backspace and form feed as \u0008 and \u000c; this writer
// keeps the short escapes \b and \f (as Go writes them since 1.22), so that
// no stored digest changes.
std::string withShortEscapes(std::string_view go) {
  std::string out;
  for (size_t i = 0; i < go.size(); ++i) {
    if (go[i] == '\\' && i + 1 < go.size()) {
      if (go.substr(i, 6) == "\\u0008") out += "\\b", i += 5;
      else if (go.substr(i, 6) == "\\u000c") out += "\\f", i += 5;
      else out += go.substr(i, 2), ++i;
      continue;
    }
    out += go[i];
  }
  return out;
}

TEST(JsonGo, FloatsAndStringsAreWrittenAsGoWritesThem) {
  std::ifstream in(TAVREL_GOJSON_TABLE);
  ASSERT_TRUE(in) << TAVREL_GOJSON_TABLE;
  size_t floats = 0, strings = 0, differ = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    ASSERT_TRUE(a == 1 && b != std::string::npos) << line;
    const std::string_view arg = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string go = line.substr(b + 1);
    if (line[0] == 'f') {
      ++floats;
      const uint64_t bits = std::stoull(std::string(arg), nullptr, 16);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      const std::string ours = Marshal(v).value();
      if (ours != go && ++differ <= 20) ADD_FAILURE() << "float " << arg << ": Go " << go << ", ours " << ours;
      // And Go's text reads back to the very same bits.
      auto back = Unmarshal<double>(go);
      ASSERT_TRUE(back) << go;
      uint64_t backBits;
      std::memcpy(&backBits, &*back, sizeof backBits);
      EXPECT_EQ(backBits, bits) << go;
    } else {
      ASSERT_EQ(line[0], 's') << line;
      ++strings;
      const std::string ours = Marshal(unhex(arg)).value();
      if (ours != withShortEscapes(go) && ++differ <= 20)
        ADD_FAILURE() << "string " << arg << ": Go " << go << ", ours " << ours;
      // Go's text and ours read back to the same string.
      auto back = Unmarshal<std::string>(go);
      ASSERT_TRUE(back) << go;
      EXPECT_EQ(Unmarshal<std::string>(ours).value(), *back) << go;
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(floats, 5000u);
  EXPECT_GT(strings, 1000u);
}

TEST(JsonRfc8259, AcceptsValidAndRefusesInvalidDocuments) {
  struct Case {
    std::string doc;
    bool valid;
  };
  const std::string deepOk = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string deepBad = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const Case cases[] = {
      // Values of every kind, any white space around them.
      {"{}", true}, {"[]", true}, {"0", true}, {"-0", true}, {"1e5", true}, {"1E+5", true}, {"-1.5e-3", true},
      {"\"a\"", true}, {"true", true}, {"false", true}, {"null", true}, {" \t\r\n[1 , 2]\n", true},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true}, {"\"é中😀\"", true},
      {"{\"a\":1,\"a\":2}", true}, {"18446744073709551616", true}, {"-9223372036854775809", true},
      {"[1e-400]", true}, {deepOk, true},
      // A byte order mark may be ignored by a reader (section 8.1); this one does.
      {"\xEF\xBB\xBF{}", true},
      // Nothing after the value: trailing bytes, a second value, a NUL.
      {"[1] x", false}, {"1 2", false}, {"{}}", false}, {std::string("123\0", 4), false},
      {std::string("[1]\0", 4), false}, {std::string("\0", 1), false}, {"", false}, {"  ", false},
      // Numbers: no leading zeros, no lone dot or sign, no hex, NaN or Infinity.
      {"01", false}, {"-01", false}, {"00", false}, {"1.", false}, {".5", false}, {"+1", false}, {"-", false},
      {"1e", false}, {"1e+", false}, {"0x10", false}, {"NaN", false}, {"Infinity", false}, {"-Infinity", false},
      // Structure.
      {"[1,]", false}, {"{\"a\":1,}", false}, {"{'a':1}", false}, {"{a:1}", false}, {"[1 2]", false},
      {"{\"a\" 1}", false}, {"[", false}, {"]", false}, {"tru", false}, {"True", false}, {"/*c*/1", false},
      {"[1]//c", false},
      // Strings: control characters unescaped, bad escapes, bad UTF-8.
      {"\"\x01\"", false}, {"\"\t\"", false}, {"\"\\u00\"", false}, {"\"\\q\"", false}, {"\"\\x41\"", false},
      {"\"abc", false}, {"\"\xff\"", false}, {"\"\xc0\xaf\"", false}, {"\"\xed\xa0\x80\"", false},
      // Lone surrogates: the grammar allows them and leaves their meaning
      // open (section 8.2); this reader refuses them.
      {"\"\\ud800\"", false}, {"\"\\udc00\"", false}, {"\"\\ud800\\u0041\"", false},
      // Nesting past the reader's limit (section 9 allows one).
      {deepBad, false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    EXPECT_EQ(r.has_value(), c.valid) << (c.doc.size() > 40 ? c.doc.substr(0, 40) + "..." : c.doc);
  }
}

}  // namespace
}  // namespace tavrel::json
