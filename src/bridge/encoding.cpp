#include "bridge/encoding.hpp"

#include <algorithm>
#include <string>

#include "base/strings.hpp"

namespace tavrel::bridge {

namespace {

// Header tokens are ASCII: compared without the locale (which the window
// sets from the environment).
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue in thousandths: "0" ["." 0*3DIGIT] or "1" ["." 0*3"0"]; -1 when
// it is not one.
int parseQvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return -1;
  int frac = 0;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

// The weight of one element after its coding ("" or ";q=0.5" with optional
// white space around the semicolon); -1 when it is not well-formed.
int parseWeight(std::string_view rest) {
  if (rest.empty()) return 1000;
  if (rest.front() != ';') return -1;
  rest = trimOws(rest.substr(1));
  if (rest.size() < 2 || (rest[0] != 'q' && rest[0] != 'Q') || rest[1] != '=') return -1;
  return parseQvalue(rest.substr(2));
}

}  // namespace

AssetBody SelectEncoding(const Asset& asset, std::string_view acceptEncoding) {
  const bool vary = !asset.gzip.empty() || !asset.brotli.empty();
  AssetBody plain{asset.data, "", vary};
  if (!vary) return plain;

  // Weights in thousandths; -1 while the field has not named the coding.
  enum { kBr, kGzip, kIdentity, kAny, kCount };
  int named[kCount] = {-1, -1, -1, -1};
  std::string_view field = acceptEncoding;
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view element = trimOws(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    size_t end = 0;
    while (end < element.size() && isTokenChar(element[end])) ++end;
    std::string_view coding = element.substr(0, end);
    int q = parseWeight(trimOws(element.substr(end)));
    if (coding.empty() || q < 0) continue;
    int slot = -1;
    if (equalFoldASCII(coding, "br")) slot = kBr;
    else if (equalFoldASCII(coding, "gzip") || equalFoldASCII(coding, "x-gzip")) slot = kGzip;
    else if (equalFoldASCII(coding, "identity")) slot = kIdentity;
    else if (coding == "*") slot = kAny;
    if (slot < 0) continue;
    named[slot] = named[slot] < 0 ? q : std::min(named[slot], q);
  }
  auto weight = [&](int slot, int unnamed) { return named[slot] >= 0 ? named[slot] : named[kAny] >= 0 ? named[kAny] : unnamed; };

  // Plain bytes the field leaves unweighed count as weight 0 here, below any
  // acceptable coding ("gzip;q=0.001" still takes gzip) yet never refused.
  // Ties favour the coding listed first, and a coding over the plain bytes.
  struct Candidate {
    std::string_view data;
    std::string_view encoding;
    int weight;
  };
  const Candidate candidates[] = {
      {asset.brotli, "br", asset.brotli.empty() ? 0 : weight(kBr, 0)},
      {asset.gzip, "gzip", asset.gzip.empty() ? 0 : weight(kGzip, 0)},
  };
  const int identity = weight(kIdentity, 0);
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates)
    if (c.weight > 0 && (!best || c.weight > best->weight)) best = &c;
  if (best && best->weight >= identity) return AssetBody{best->data, best->encoding, vary};
  return plain;
}

}  // namespace tavrel::bridge
