/*
 * Checks, folds and escapes text byte by byte. The functions share no state, and each works
 * through its input from front to back. Case folding and percent-escaping rest on two small ASCII
 * helpers, so the locale plays no part in them.
 */
#include "base/strings.hpp"

#include <fmt/format.h>

namespace tavrel {
namespace {

constexpr char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool isAlnumASCII(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // decodeRune checks the lead byte's pattern and the continuation bytes but not the value,
    // which is judged here. ED A0 80 decodes to 0xD800, a surrogate; C0 80 decodes to 0 with
    // length 2, an overlong form.
    const auto r = strings_detail::decodeRune(s);
    if (r.cp == 0xFFFFFFFF || r.cp > 0x10FFFF || (r.cp >= 0xD800 && r.cp <= 0xDFFF)) return false;
    if ((r.len == 2 && r.cp < 0x80) || (r.len == 3 && r.cp < 0x800) || (r.len == 4 && r.cp < 0x10000)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerByte(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  return true;
}

std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A NUL byte is escaped even when keep holds one. A space in keep stays a space, as this test
    // comes before spaceAsPlus.
    if (isAlnumASCII(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  auto hex = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) hex(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence is kept as it is; anything else is
    // written byte by byte.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    // The length test guards the reads of s[i + k] below when the text ends inside a sequence.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by a byte below A0 would be overlong; ED followed by A0 or more would be a
      // surrogate.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      // One byte is consumed, so the next is judged afresh: C3 followed by "A" comes out as \xc3A.
      hex(c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

}  // namespace tavrel
