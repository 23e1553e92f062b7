#include "service/clean.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"

namespace tavrel::service {

namespace {

// Length of the Unicode white space (isSpaceRune) at the start of `s`, or 0:
// words are split where the script validator sees blanks, so a cue of only
// fillers and U+3000 or NBSP never comes out as white space alone.
size_t spaceAt(std::string_view s) {
  const auto r = strings_detail::decodeRune(s);
  return isSpaceRune(r.cp) ? r.len : 0;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t n = spaceAt(s.substr(i));
      if (n == 0) break;
      i += n;
    }
    size_t b = i;
    while (i < s.size() && spaceAt(s.substr(i)) == 0) i += strings_detail::decodeRune(s.substr(i)).len;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

constexpr std::string_view kTrailing = ",.!?;:";

// The word without trailing punctuation, and that punctuation.
std::pair<std::string_view, std::string_view> splitTrailing(std::string_view w) {
  size_t end = w.size();
  while (end > 0 && kTrailing.find(w[end - 1]) != std::string_view::npos) --end;
  return {w.substr(0, end), w.substr(end)};
}

bool isFiller(std::string_view core) {
  static constexpr std::string_view fillers[] = {"uh", "uhh", "uhm", "um", "umm", "erm", "hmm", "hmmm", "hm", "mm", "mmm"};
  if (core.empty() || core.size() > 5) return false;
  std::string lower;
  for (char c : core) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(std::begin(fillers), std::end(fillers), lower) != std::end(fillers);
}

bool endsSentence(std::string_view w) {
  while (!w.empty() && (w.back() == '"' || w.back() == '\'' || w.back() == ')' || w.back() == ']')) w.remove_suffix(1);
  return !w.empty() && (w.back() == '.' || w.back() == '!' || w.back() == '?');
}

// Only plain lower-case words are capitalised: "iPhone", "x86", "snake_case"
// or "10:30" are identifiers and stay as written.
std::string capitalised(std::string_view w) {
  auto [core, tail] = splitTrailing(w);
  if (core.empty() || core[0] < 'a' || core[0] > 'z') return std::string(w);
  for (char c : core)
    if (!((c >= 'a' && c <= 'z') || c == '\'')) return std::string(w);
  std::string out(w);
  out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace

std::string CleanText(std::string_view text, bool& sentenceStart) {
  const auto all = words(text);
  std::vector<std::string> kept;
  for (auto w : all) {
    auto [core, tail] = splitTrailing(w);
    if (!isFiller(core)) {
      kept.emplace_back(w);
      continue;
    }
    // "went home, um." keeps the full stop: "went home."
    if (!kept.empty() && tail.find_first_of(".!?") != std::string_view::npos) {
      std::string& prev = kept.back();
      while (!prev.empty() && (prev.back() == ',' || prev.back() == ';' || prev.back() == ':')) prev.pop_back();
      if (!endsSentence(prev)) prev += tail.substr(tail.find_first_of(".!?"), 1);
    }
  }
  if (kept.empty()) {
    // Nothing but fillers: a cue never loses its whole text.
    for (auto w : all) kept.emplace_back(w);
  }
  std::string out;
  for (auto& w : kept) {
    if (!out.empty()) out += ' ';
    out += sentenceStart ? capitalised(w) : w;
    sentenceStart = endsSentence(w);
  }
  return out;
}

model::Script CleanScript(const model::Script& script, const std::string& target) {
  model::Script out = script;
  bool sentenceStart = true;
  for (auto& seg : out.Segments) seg.Text = CleanText(seg.Text, sentenceStart);
  out.Cleaned = true;
  out.Warnings.clear();
  if (!target.empty()) {
    model::ScriptWarning w;
    w.Code = std::string(model::WarningTranslationFallback);
    w.Reason = "provider_failure";
    w.TargetLanguage = target;
    w.StartIndex = 0;
    w.EndIndex = static_cast<int64_t>(out.Segments.size());
    w.Attempts = 1;
    out.Warnings.push_back(std::move(w));
    out.Language = "unknown";
  }
  return out;
}

}  // namespace tavrel::service
