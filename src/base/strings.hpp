// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

// Whether `cp` is Unicode white space: ASCII tab, line feed, vertical tab,
// form feed, carriage return and space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool isSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace strings_detail {

// The code point of the well-formed UTF-8 sequence at the start of `s`
// and its length, or {0xFFFFFFFF, 1} for a byte that starts none.
struct Rune {
  uint32_t cp;
  size_t len;
};
constexpr Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return {0xFFFFFFFF, 1};
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace strings_detail

// `s` without leading and trailing Unicode white space (isSpaceRune).
constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto r = strings_detail::decodeRune(s);
    if (!isSpaceRune(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Back up over continuation bytes to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto r = strings_detail::decodeRune(s.substr(start));
    if (start + r.len != s.size() || !isSpaceRune(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// Whether `s` is empty after trimSpace.
constexpr bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Whether `s` is well-formed UTF-8: no stray or missing continuation byte,
// overlong form, surrogate (U+D800-U+DFFF) or value past U+10FFFF.
bool isValidUTF8(std::string_view s);

// `s` with the ASCII letters A-Z made lower case; other bytes are kept.
std::string lowerASCII(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case.
bool equalFoldASCII(std::string_view a, std::string_view b);

// `s` with every byte percent-escaped ("%2F", upper-case hex) except ASCII
// letters, digits and the bytes in `keep`; with `spaceAsPlus` a space is
// written as "+" (form encoding).
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus = false);

// `s` double-quoted the way Go's %q writes a string: quotes and
// backslashes escaped, \a \b \f \n \r \t \v by name, other control
// bytes and every byte of invalid UTF-8 as \xNN; well-formed multi-byte
// sequences are kept as they are.
std::string quote(std::string_view s);

}  // namespace tavrel
