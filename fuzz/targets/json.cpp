// The JSON codec: whatever parses writes out, and what it writes parses back
// to the same values and writes out again byte for byte.
#include <cmath>

#include "base/json.hpp"
#include "fuzz/driver.hpp"

using namespace tavrel;

namespace {

// Equal as JSON values: numbers compare by value (5.0 is written "5" and
// comes back an integer).
bool same(const json::Value& a, const json::Value& b) {
  if (a.isNumber() && b.isNumber()) return a.asNumber() == b.asNumber();
  if (a.kind() != b.kind()) return false;
  if (a.isArray()) {
    if (a.asArray().size() != b.asArray().size()) return false;
    for (size_t i = 0; i < a.asArray().size(); ++i)
      if (!same(a.asArray()[i], b.asArray()[i])) return false;
    return true;
  }
  if (a.isObject()) {
    if (a.asObject().size() != b.asObject().size()) return false;
    for (size_t i = 0; i < a.asObject().size(); ++i)
      if (a.asObject()[i].first != b.asObject()[i].first || !same(a.asObject()[i].second, b.asObject()[i].second))
        return false;
    return true;
  }
  return a == b;
}

#ifdef TAVREL_FUZZ_PLANTED_FAULT
// A writer fault planted for the engine's own test (fuzz/planted.sh; only
// fuzz_json_planted is built with it): control characters without a short
// escape come out raw instead of as \u00XX, which no parser takes back.
std::string plantedFault(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (text.compare(i, 4, "\\u00") == 0 && i + 5 < text.size() && (text[i + 4] == '0' || text[i + 4] == '1')) {
      out += static_cast<char>(std::stoi(text.substr(i + 4, 2), nullptr, 16));
      i += 5;
    } else {  // any other escape, whole
      out += text[i];
      out += text[++i];
    }
  }
  return out;
}
#endif

}  // namespace

void FuzzOne(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return;
  json::Writer w;
  w.value(*v);
  auto text = std::move(w).finish();
  if (!text) return;  // 1e400 reads as infinity, which no writer takes
#ifdef TAVREL_FUZZ_PLANTED_FAULT
  *text = plantedFault(*text);
#endif
  auto back = json::Parse(*text);
  FuzzCheck(back.has_value(), "written text does not parse: " + *text);
  FuzzCheck(same(*v, *back), "values differ after a round trip: " + *text);
  json::Writer again;
  again.value(*back);
  FuzzCheck(std::move(again).finish().value() == *text, "second write differs: " + *text);
}

const std::vector<std::string>& FuzzDictionary() {
  // The edges of what the codec treats apart: surrogates, the control
  // characters written as \u00XX, long numbers.
  static const std::vector<std::string> d = {"true", "false", "null", "-0", "1e21", "\\u", "\\ud800", "\\udc00",
                                             "\\u0000", "\\u001f", "\"", "{", "}", "[", "]", ":", ",", "1.5e-7",
                                             "999999999999999868928"};
  return d;
}
