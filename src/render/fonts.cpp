#include <strings.h>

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

}  // namespace

ResolvedStyle resolveStyle(const Context& ctx, const model::SubtitleStyle& style) {
  std::string font = styleFont(style);
  bool fallback = false;
  if (auto fcMatch = process::LookPath("fc-match")) {
    // "--" ends the options, so a family such as "-h" is looked up as a name.
    auto out = media::ExecRunner()->Output(ctx, "fc-match", "", {*fcMatch, "-f", "%{family}", "--", font});
    if (out) {
      std::string_view first = *out;
      first = trimSpace(first.substr(0, first.find(',')));
      if (!first.empty()) {
        fallback = !equalFold(first, font);
        font = std::string(first);
      }
    }
  }
  ResolvedStyle r{style, fallback};
  r.Style.FontFamily = font;
  r.Style.FontSizePx = styleFontSize(style);
  return r;
}

}  // namespace tavrel::render
