// Subtitle scripts: one ASS (v4.00+) file per clip or preview frame, burned
// in by ffmpeg's ass filter. The script is a file users may open beside
// their clips, so its text is fixed byte for byte: one "Default" style
// built from the project's SubtitleStyle and one dialogue line per cue,
// every cue centred on the style's position of a play area the size of the
// output canvas.
//
// Thread safety: every function is free of shared state and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::render {

inline constexpr std::string_view styleFontDefault = "Arial";
inline constexpr int64_t styleFontSizeDefault = 48;

// The style's font without control characters and commas, or "Arial" when
// that is empty or white space.
std::string styleFont(const model::SubtitleStyle& style);
// The style's size in output pixels, or 48 when FontSizePx is not positive.
int64_t styleFontSize(const model::SubtitleStyle& style);

// The script for a play area of width x height (720 x 1280 when a side is
// below 1). Cue times become relative to the clip's start and are cut to
// the clip's range; cues wholly outside it are left out.
std::string buildAss(int64_t width, int64_t height, const model::Clip& clip, const model::SubtitleStyle& style);

// Writes buildAss's text to `path` (created or truncated, mode 0644).
// Fails with "renderer: writing ass PATH: CAUSE".
Result<void> writeAss(const std::string& path, int64_t width, int64_t height, const model::Clip& clip,
                      const model::SubtitleStyle& style);

// "H:MM:SS.CC", truncated to centiseconds; negative times are 0.
std::string assTime(int64_t ms);

// "&H00BBGGRR" for `hex`, else for `fallback`, else white.
std::string assColor(std::string_view hex, std::string_view fallback);

struct Rgb {
  uint8_t R = 0, G = 0, B = 0;
};
// "#RRGGBB" or "RRGGBB" (surrounding white space allowed, digits of either
// case). Three- and eight-digit forms and names fail.
bool parseHexColor(std::string_view text, Rgb* out);
// One two-digit hexadecimal byte.
Result<uint8_t> hexByte(std::string_view two);
// One hexadecimal digit; fails with "invalid hex digit %q".
Result<uint8_t> hexNibble(char c);

// Line breaks become the ASS hard break \N, braces are escaped so that cue
// text cannot open an override block. Backslashes are kept: a typed \N or
// \h keeps its ASS meaning. A tab becomes a space; every other control
// character (C0, DEL, C1) is dropped.
std::string escapeAssText(std::string_view text);
// `text` with tabs as spaces, every control character (C0, DEL and C1) but
// line feed and carriage return dropped, and each byte that starts no
// well-formed UTF-8 sequence replaced by U+FFFD: the result is valid UTF-8.
std::string stripControls(std::string_view text);

// The style a render uses: FontFamily is the family that "fc-match" (when
// it is on the search path) resolves styleFont to, FontSizePx is
// styleFontSize. `fallback` is set when the resolved family differs from
// the requested one (case-insensitively). Any lookup failure keeps the
// requested font and reports no fallback. Cancelling `ctx` ends the lookup.
struct ResolvedStyle {
  model::SubtitleStyle Style;
  bool FontFallback = false;
};
// An fc-match answer is kept per requested family for a minute (failed
// runs are not kept). Thread-safe.
ResolvedStyle resolveStyle(const Context& ctx, const model::SubtitleStyle& style);
// Forgets the kept fc-match answers (tests).
void forgetFontAnswers();
// The folder of font files the ass filter is given besides the system's
// fonts (media::CutRenderSpec::FontsDir), absolute with "/" separators;
// empty where the system's fonts are all there is (the Linux build).
std::string subtitleFontsDir();

}  // namespace tavrel::render
