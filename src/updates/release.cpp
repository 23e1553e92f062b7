/*
 * Reads and orders semantic versions, and checks the date and Base64 text that a release record
 * carries. Both public parsers go through one routine, which peels build and pre-release off the
 * end before splitting the numeric core, so a failure at any step yields an error quoting the
 * whole input. Compare relies on the forms that routine accepts, above all on numeric identifiers
 * without leading zeros. The functions keep no state between calls.
 */
#include <cctype>
#include <charconv>

#include "base/crypto.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Refuses leading zeros, so "0" passes and "01" fails. The digit check comes first because
// from_chars alone would stop quietly at a stray character; from_chars then catches overflow, such
// as 18446744073709551616, one past the uint64_t maximum.
Result<uint64_t> number(std::string_view s, std::string_view whole) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0'))
    return Fail(errors::Errorf("invalid semantic version {:?}", std::string(whole)));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(errors::Errorf("invalid semantic version {:?}", std::string(whole)));
  return v;
}

// With loose set, "v1.4-rc.1" gives 1.4.0 with pre {"rc", "1"}; strict refuses it for the "v" and
// for the missing patch.
Result<SemVer> parse(std::string_view v, bool loose) {
  const std::string_view whole = v;
  auto bad = [&] { return Fail(errors::Errorf("invalid semantic version {:?}", std::string(whole))); };
  if (loose && !v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  SemVer out;
  // Build must come off before the search for '-', since build identifiers may hold dashes:
  // "1.0.0+a-b" has no pre-release.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    out.build = std::string(v.substr(plus + 1));
    v = v.substr(0, plus);
    if (out.build.empty()) return bad();
    size_t start = 0;
    std::string_view b = out.build;
    while (true) {
      auto dot = b.find('.', start);
      if (!validIdent(b.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
        return bad();
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    std::string_view pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (pre.empty()) return bad();
    size_t start = 0;
    while (true) {
      auto dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // A leading zero is refused only in all-digit identifiers: "rc.01" fails, "rc.0a" passes.
      if (!validIdent(id) || (allDigits(id) && id.size() > 1 && id[0] == '0')) return bad();
      out.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts left out in loose mode keep SemVer's default of 0. An empty core still yields one empty
  // part, which number refuses.
  if (parts.size() > 3 || (!loose && parts.size() != 3)) return bad();
  out.major = TRY(number(parts[0], whole));
  if (parts.size() > 1) out.minor = TRY(number(parts[1], whole));
  if (parts.size() > 2) out.patch = TRY(number(parts[2], whole));
  return out;
}

}  // namespace

Result<SemVer> ParseStrict(std::string_view v) { return parse(v, false); }
Result<SemVer> ParseLoose(std::string_view v) { return parse(v, true); }

int Compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal cores, a version without pre-release ranks higher: 1.0.0 is above 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool nx = allDigits(x), ny = allDigits(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, so "9" sorts below "10" with no
      // conversion that could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the longer list wins: "rc" is below "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

std::string UpdateRelease::artifactURL() const {
  auto it = metadata.find(std::string(kArtifactURLKey));
  if (it == metadata.end() || !it->second.isString()) return {};
  return it->second.asString();
}

bool ValidTime(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto digits = [&](size_t at, size_t n) {
    if (at + n > t.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // The shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters; this check also keeps
  // the fixed indexes below in bounds.
  if (t.size() < 20) return false;
  if (!digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' ||
      !digits(17, 2))
    return false;
  auto num = [&](size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  // Second 60 is let through for leap seconds.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 || num(17) > 60)
    return false;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t j = i + 1;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j;
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) return i + 1 == t.size();
  // The offset must be exactly six characters and end the text, as in "+02:00".
  if (i < t.size() && (t[i] == '+' || t[i] == '-'))
    return i + 6 == t.size() && digits(i + 1, 2) && t[i + 3] == ':' && digits(i + 4, 2) && num(i + 1) <= 23 &&
           num(i + 4) <= 59;
  return false;
}

Result<std::string> DecodeBase64Loose(std::string_view text) {
  std::string padded(text);
  // Base64 turns three bytes into four characters, so a remainder of one can't occur; remainders
  // two and three get two and one '='.
  if (padded.size() % 4 == 1) return Fail(errors::New("invalid base64"));
  while (padded.size() % 4 != 0) padded += '=';
  return Base64Decode(padded);
}

}  // namespace tavrel::updates
