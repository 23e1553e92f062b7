#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "media/media.hpp"
#include "render/ass.hpp"

namespace tavrel::render {
namespace {


bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// fc-match answers by tool and asked family. A preview asks for every position the
// user scrubs to, and starting fc-match costs about as much as composing
// the frame; an answer is reused for a minute, so a font installed while
// the program runs is still found soon after.
struct fontAnswer {
  std::string family;  // empty: fc-match gave no family
  std::chrono::steady_clock::time_point at;
};
constexpr auto kFontAnswerLife = std::chrono::seconds(60);
constexpr size_t kFontAnswers = 256;

std::mutex fontMu;
std::map<std::string, fontAnswer>& fontAnswers() {
  static std::map<std::string, fontAnswer> answers;
  return answers;
}

// The first family fc-match names for `font`; nullopt when it could not run.
std::optional<std::string> matchFamily(const Context& ctx, const std::string& font) {
  auto fcMatch = process::LookPath("fc-match");
  if (!fcMatch) return std::nullopt;
  // Kept by tool and family: another fc-match on the search path asks anew.
  const std::string key = *fcMatch + '\0' + font;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(fontMu);
    auto it = fontAnswers().find(key);
    if (it != fontAnswers().end() && now - it->second.at < kFontAnswerLife) return it->second.family;
  }
  // "--" ends the options, so a family such as "-h" is looked up as a name.
  auto out = media::ExecRunner()->Output(ctx, "fc-match", "", {*fcMatch, "-f", "%{family}", "--", font});
  if (!out) return std::nullopt;  // not kept: a cancelled or failed run says nothing of the font
  std::string_view first = *out;
  std::string family(trimSpace(first.substr(0, first.find(','))));
  std::lock_guard lock(fontMu);
  if (fontAnswers().size() >= kFontAnswers) fontAnswers().clear();
  fontAnswers()[key] = fontAnswer{family, now};
  return family;
}

}  // namespace

std::string subtitleFontsDir() { return {}; }

void forgetFontAnswers() {
  std::lock_guard lock(fontMu);
  fontAnswers().clear();
}

ResolvedStyle resolveStyle(const Context& ctx, const model::SubtitleStyle& style) {
  std::string font = styleFont(style);
  bool fallback = false;
  if (auto first = matchFamily(ctx, font); first && !first->empty()) {
    fallback = !equalFold(*first, font);
    font = *first;
  }
  ResolvedStyle r{style, fallback};
  r.Style.FontFamily = font;
  r.Style.FontSizePx = styleFontSize(style);
  return r;
}

}  // namespace tavrel::render
