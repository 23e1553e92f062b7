// The ASS writer: whatever the cue texts and the font name, no control
// character reaches the script (as byte or as UTF-8 code point), the script
// is valid UTF-8 and every cue that is shown is one Dialogue line.
#include "base/strings.hpp"
#include "fuzz/driver.hpp"
#include "render/ass.hpp"

using namespace tavrel;

void FuzzOne(std::string_view data) {
  // The input is split at 0xfe bytes: font name, then cue texts.
  std::vector<std::string> parts(1);
  for (char c : data) {
    if (static_cast<unsigned char>(c) == 0xfe) parts.emplace_back();
    else parts.back() += c;
  }
  model::SubtitleStyle style;
  style.FontFamily = parts[0];
  model::Clip clip;
  clip.StartMs = 0;
  clip.EndMs = 1000000;
  for (size_t i = 1; i < parts.size() && i < 64; ++i)
    clip.Segments.push_back({std::to_string(i), int64_t(i) * 1000, int64_t(i) * 1000 + 500, parts[i]});
  const std::string script = render::buildAss(720, 1280, clip, style);
  FuzzCheck(isValidUTF8(script), "script is not valid UTF-8");
  size_t lines = 0;
  for (size_t i = 0; i < script.size();) {
    const auto r = strings_detail::decodeRune(std::string_view(script).substr(i));
    FuzzCheck(r.cp == '\n' || !(r.cp < 0x20 || (r.cp >= 0x7f && r.cp <= 0x9f)),
              "control character U+" + std::to_string(r.cp) + " in the script");
    if (script.compare(i, 10, "Dialogue: ") == 0 && (i == 0 || script[i - 1] == '\n')) ++lines;
    i += r.len;
  }
  FuzzCheck(lines == clip.Segments.size(), "Dialogue lines " + std::to_string(lines) + " for " +
                                               std::to_string(clip.Segments.size()) + " cues");
  const size_t style0 = script.find("\nStyle: ");
  FuzzCheck(style0 != std::string::npos && script.find("\nStyle: ", style0 + 1) == std::string::npos,
            "not exactly one Style line");
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"\xfe", "\xc2\x85", "\xc2", "\x85", "\r\n", "\nDialogue: ", ",", "{",
                                             "}", "\\N", "\xe2\x80\xa8", "\t"};
  return d;
}
