#include "render/ass.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/fs.hpp"
#include "os/files.hpp"
#include "render/subfiles.hpp"

namespace tavrel::render {
namespace {

// Clamps a percentage to [0, 100]; a value that is not a number is 0.
double clampPct(double v) {
  // Written as a negated test because comparisons with NaN are false: v < 0 would let NaN through
  // to the integer conversion in buildAss.
  if (!(v >= 0)) return 0;
  return v > 100 ? 100 : v;
}

// Makes one pass from left to right and does not search the inserted text, so replacing "{" with
// "\{" ends. from must not be empty, or pos would stop advancing.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string styleFont(const model::SubtitleStyle& style) {
  if (trimSpace(style.FontFamily).empty()) return std::string(styleFontDefault);
  // The name is one field of the style line: no line break, control
  // character or field separator may come with it.
  std::string name = stripControls(style.FontFamily);
  // stripControls keeps line breaks, so they are removed here along with commas: "Arial, Bold"
  // becomes "Arial Bold". The blank test is repeated below because a name such as "," is empty
  // only after this step.
  std::erase_if(name, [](char c) { return c == '\n' || c == '\r' || c == ','; });
  if (trimSpace(name).empty()) return std::string(styleFontDefault);
  return name;
}

int64_t styleFontSize(const model::SubtitleStyle& style) {
  return style.FontSizePx > 0 ? style.FontSizePx : styleFontSizeDefault;
}

// ASS times have hundredths of a second, and the rest is cut off, not rounded: 3725678 ms gives
// "1:02:05.67". Negative times become zero, and hours are not wrapped.
std::string assTime(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{}:{:02}:{:02}.{:02}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, (ms / 10) % 100);
}

Result<uint8_t> hexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  auto u = static_cast<unsigned char>(c);
  // Printable characters are quoted as they are; others, and the quote and backslash themselves,
  // appear in hex, so a line feed reads '\x0a'.
  std::string quoted = (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') ? fmt::format("'{}'", c)
                                                                           : fmt::format("'\\x{:02x}'", u);
  return Fail(errors::New("invalid hex digit " + quoted));
}

Result<uint8_t> hexByte(std::string_view two) {
  if (two.size() != 2) return Fail(errors::New("invalid hex byte"));
  uint8_t hi = TRY(hexNibble(two[0]));
  uint8_t lo = TRY(hexNibble(two[1]));
  // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
  return static_cast<uint8_t>(hi << 4 | lo);
}

// Accepts six hex digits of either case, with an optional "#" and surrounding space. out is
// written only when all three bytes parse, and may be null when only validity matters.
bool parseHexColor(std::string_view text, Rgb* out) {
  text = trimSpace(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return false;
  auto r = hexByte(text.substr(0, 2));
  auto g = hexByte(text.substr(2, 2));
  auto b = hexByte(text.substr(4, 2));
  if (!r || !g || !b) return false;
  if (out) *out = Rgb{*r, *g, *b};
  return true;
}

std::string assColor(std::string_view hex, std::string_view fallback) {
  Rgb c;
  if (!parseHexColor(hex, &c) && !parseHexColor(fallback, &c)) c = Rgb{255, 255, 255};
  // ASS stores colours as alpha, blue, green, red, with alpha 00 meaning opaque, so "#FF8000"
  // becomes "&H000080FF".
  return fmt::format("&H00{:02X}{:02X}{:02X}", c.B, c.G, c.R);
}

std::string stripControls(std::string_view text) {
  // Decoded by code point: dropping a byte must never join its neighbours
  // into a sequence (0xc2, control, 0x85 would become U+0085), so a byte
  // that starts no well-formed sequence becomes U+FFFD rather than staying.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto r = strings_detail::decodeRune(text);
    if (!isValidUTF8(text.substr(0, r.len))) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes after it are decoded afresh: 0xc2, 0x07, "a" gives
      // U+FFFD and "a", with the control dropped on its own.
      text.remove_prefix(1);
      continue;
    }
    // Tested before the control range, which includes the tab and would otherwise join the words
    // on either side.
    if (r.cp == '\t') {
      out += ' ';
    } else if (r.cp < 0x20 || (r.cp >= 0x7f && r.cp <= 0x9f)) {
      if (r.cp == '\n' || r.cp == '\r') out += static_cast<char>(r.cp);
    } else {
      out.append(text.substr(0, r.len));
    }
    text.remove_prefix(r.len);
  }
  return out;
}

std::string escapeAssText(std::string_view text) {
  // A NUL ends the text for libass and a stray control character can end
  // the event list: none reaches the script.
  std::string s = stripControls(text);
  // The pair is replaced first; otherwise one Windows line break would become two. For example,
  // "a", CR, LF, "{b}" ends as "a\N\{b\}". Braces are escaped because they enclose override tags.
  replaceAll(s, "\r\n", "\n");
  replaceAll(s, "\r", "\n");
  replaceAll(s, "\n", "\\N");
  replaceAll(s, "{", "\\{");
  replaceAll(s, "}", "\\}");
  return s;
}

std::string buildAss(int64_t width, int64_t height, const model::Clip& clip, const model::SubtitleStyle& style) {
  double xPct = 50, yPct = 50;
  // Both values at zero count as no position set, which means the centre. With only one at zero it
  // is used as given: 0 and 80 puts the text at the left edge.
  if (!(style.XPct == 0 && style.YPct == 0)) {
    xPct = clampPct(style.XPct);
    yPct = clampPct(style.YPct);
  }
  if (width < 1) width = 720;
  if (height < 1) height = 1280;
  // std::round rounds halves away from zero.
  auto x = static_cast<int64_t>(std::round(static_cast<double>(width) * (xPct / 100)));
  // Percentages become script pixels: in a 720 by 1280 frame, 50 and 80 give x 360 and y 1024.
  auto y = static_cast<int64_t>(std::round(static_cast<double>(height) * (yPct / 100)));
  // \an5 makes the position the middle of the text block, so longer text grows evenly around it.
  // The doubled braces are fmt's escape for literal ones.
  std::string pos = fmt::format("{{\\an5\\pos({},{})}}", x, y);

  std::string primary = assColor(style.ColorHex, "#FFFFFF");
  std::string outline = assColor(style.OutlineHex, "#000000");

  std::string out;
  out.reserve(1024 + clip.Segments.size() * 96);
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  out += "WrapStyle: 0\n";
  out += "ScaledBorderAndShadow: yes\n";
  // The script resolution is the same size used to compute the position, so both share one
  // coordinate system.
  out += fmt::format("PlayResX: {}\n", width);
  out += fmt::format("PlayResY: {}\n", height);
  out += "\n";
  out += "[V4+ Styles]\n";
  out += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
         "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
         "MarginL, MarginR, MarginV, Encoding\n";
  // Values follow the order of the Format line, so a field added to one must be added to the
  // other. The 2 is the outline width, and primary also fills the secondary colour.
  out += fmt::format("Style: Default,{},{},{},{},{},&H00000000,0,0,0,0,100,100,0,0,1,{},0,5,0,0,0,1\n",
                     styleFont(style), styleFontSize(style), primary, primary, outline, 2);
  out += "\n";
  out += "[Events]\n";
  // Text must stay the last field: commas inside a cue are then part of the text, not separators.
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  // The subtitle files beside a clip take their cues from the same place.
  for (const auto& cue : ClipCues(clip))
    out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}{}\n", assTime(cue.StartMs), assTime(cue.EndMs), pos,
                       escapeAssText(cue.Text));
  return out;
}

Result<void> writeAss(const std::string& path, int64_t width, int64_t height, const model::Clip& clip,
                      const model::SubtitleStyle& style) {
  auto wrap = [&](Error e) { return Fail(errors::Wrapf(std::move(e), "renderer: writing ass {}: %w", path)); };
  std::string text = buildAss(width, height, clip, style);
  os::Fd fd = os::Open(path, os::kWrite | os::kCreate | os::kTruncate | os::kNoFollow, 0644);
  if (fd < 0) return wrap(fs::osError("open", path, errno));
  auto written = fs::writeAll(fd, text, path);
  if (os::Close(fd) != 0 && written) written = Fail(fs::osError("close", path, errno));
  if (!written) return wrap(written.error());
  return {};
}

}  // namespace tavrel::render
