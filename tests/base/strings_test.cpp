/*
 * Pins down the exact output of the text helpers for trimming, quoting, percent encoding and ASCII
 * case folding, byte by byte where UTF-8 matters. The trimming and quoting tests walk tables that
 * pair an input with its expected result; the others assert single calls. No state is shared, so
 * the tests can run in any order.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u2003word\u3000", "word"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x", "x"},
      {"\u00a0", ""},
      {" \u2003 \u3000 ", ""},
      {"", ""},
      {"\u200bzero-width stays\u200b", "\u200bzero-width stays\u200b"},  // not white space
      {"\ufeffbom\ufeff", "\ufeffbom\ufeff"},
      {"é\u00a0", "é"},
      {"\xa0raw byte\xa0", "\xa0raw byte\xa0"},  // a lone continuation byte is no space
      {"\xc2", "\xc2"},                          // truncated sequence
      {"x\xe3\x80", "x\xe3\x80"},
      {"中文\u3000", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  // Three different kinds of white space still count as blank; one dot among them is enough to
  // make the text not blank.
  EXPECT_TRUE(isBlank("\u00a0\t\u3000"));
  EXPECT_FALSE(isBlank("\u00a0.\u3000"));
}

TEST(Quote, EscapesTheWayGoPercentQDoes) {
  // The strings are std::string so that an input can hold a NUL: the "nul" row gives its length,
  // 5, because a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ffmpeg", "\"ffmpeg\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\x7f", "\"tab\\there\\x7f\""},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},              // overlong '/'
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},  // overlong, three bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
      {"%s %q {}", "\"%s %q {}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenBytesOnly) {
  EXPECT_EQ(percentEncode("a-b_c.d~e", "-._~"), "a-b_c.d~e");
  EXPECT_EQ(percentEncode("a b/c%d", "-._~"), "a%20b%2Fc%25d");
  // With the last argument true a space becomes +, so a real + must turn into %2B to stay
  // distinct.
  EXPECT_EQ(percentEncode("a b+c", "-._~", true), "a+b%2Bc");
  // Encoding goes by bytes: the two bytes of é become %C3%A9, while the slash is in the kept set.
  EXPECT_EQ(percentEncode("dir/caf\xc3\xa9 1.mp4", "/-._~!$&'()*+,;=:@"), "dir/caf%C3%A9%201.mp4");
  EXPECT_EQ(percentEncode(std::string("a\0b", 3), std::string_view("\0", 1)), "a%00b");  // NUL is never kept
  EXPECT_EQ(percentEncode("\x7f\xff", ""), "%7F%FF");
}

TEST(ASCIICase, OnlyASCIILettersFold) {
  EXPECT_EQ(lowerASCII("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(equalFoldASCII("AbC-1", "aBc-1"));
  EXPECT_FALSE(equalFoldASCII("abc", "abcd"));
  EXPECT_FALSE(equalFoldASCII("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
  // These two differ only in bit 0x20, just as a letter's two cases do, so a fold that set that
  // bit without checking for letters would call them equal.
  EXPECT_FALSE(equalFoldASCII("[", "{"));                // 0x5B and 0x7B are not letters
}

}  // namespace
}  // namespace tavrel
