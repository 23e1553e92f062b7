#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>

#include <string>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "model/model.hpp"
#include "render/ass.hpp"
#include "fixture.hpp"

namespace tavrel::render {
namespace {

// Times are on the source timeline, not relative to the clip; the id stays empty.
model::SubtitleSegment cue(int64_t start, int64_t end, std::string text) {
  return model::SubtitleSegment{"", start, end, std::move(text)};
}

// Ends right before the Style line, which each test supplies, so the constant serves every script
// with a 720 by 1280 play area.
const std::string kHeader720x1280 =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "WrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\n"
    "PlayResX: 720\n"
    "PlayResY: 1280\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";

// The leading blank line separates the events from the style section; together with the header it
// brackets the Style line.
const std::string kEvents =
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The clip covers 10 to 20 s. The first cue starts a second early and is cut to 0:00-0:01, the
// third runs over and ends at 0:10, and the last begins after the end and is dropped.
TEST(Ass, WholeScriptByteExact) {
  model::Clip clip;
  clip.StartMs = 10000;
  clip.EndMs = 20000;
  clip.Segments = {cue(9000, 11000, "Hello\r\n{World}\n!"), cue(12000, 13500, "second"),
                   cue(19500, 25000, "third \\N kept"), cue(21000, 22000, "dropped")};
  model::SubtitleStyle style;
  style.FontFamily = "Inter";
  style.FontSizePx = 60;
  // ASS stores colours as alpha, blue, green, red, so ff8800 becomes &H000088FF, where the leading
  // 00 means opaque.
  style.ColorHex = "ff8800";
  style.OutlineHex = "";
  // Percentages of the play area: 50% of 720 is 360, and 85% of 1280 is 1088.
  style.XPct = 50;
  style.YPct = 85;
  style.Anchor = "bottom";  // not read
  style.MarginPx = 99;      // not read

  const std::string want = kHeader720x1280 +
                           "Style: Default,Inter,60,&H000088FF,&H000088FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
                           "1,2,0,5,0,0,0,1\n" +
                           kEvents +
                           "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,1088)}Hello\\N\\{World\\}\\N!\n"
                           "Dialogue: 0,0:00:02.00,0:00:03.50,Default,,0,0,0,,{\\an5\\pos(360,1088)}second\n"
                           "Dialogue: 0,0:00:09.50,0:00:10.00,Default,,0,0,0,,{\\an5\\pos(360,1088)}third \\N kept\n";
  EXPECT_EQ(buildAss(720, 1280, clip, style), want);
}

// Each unusable value falls back on its own: Arial for a blank font, 48 for a size of zero or
// less, white text, black outline, and 720 by 1280 for a play area that is zero or negative.
TEST(Ass, DefaultsForBlankStyleAndPlaySize) {
  model::SubtitleStyle style;
  style.FontFamily = "   ";
  style.FontSizePx = 0;
  style.ColorHex = "#FFF";     // three digits: text default
  style.OutlineHex = "black";  // a name: outline default
  model::Clip clip;  // no cues: only header, style and format lines
  const std::string want = kHeader720x1280 +
                           "Style: Default,Arial,48,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
                           "1,2,0,5,0,0,0,1\n" +
                           kEvents;
  EXPECT_EQ(buildAss(0, 0, clip, style), want);
  EXPECT_EQ(buildAss(-3, 0, clip, style), want);
  style.FontSizePx = -5;
  EXPECT_EQ(buildAss(0, 0, clip, style), want);
}

// The position is a percentage of the play area, clamped to 0-100 and rounded to whole units:
// 33.3% of 720 is 239.76 and gives 240. Only a pair of zeros means centred.
TEST(Ass, PositionTag) {
  struct Case {
    int64_t w, h;
    double x, y;
    std::string want;
  } cases[] = {
      {720, 1280, 0, 0, "{\\an5\\pos(360,640)}"},     // both zero: centred
      {720, 1280, 50, 85, "{\\an5\\pos(360,1088)}"},
      {720, 1280, -10, 120, "{\\an5\\pos(0,1280)}"},  // clamped
      {720, 1280, 0, 10, "{\\an5\\pos(0,128)}"},      // one zero is a real position
      {1280, 720, 12.5, 33.3, "{\\an5\\pos(160,240)}"},
      {1001, 1001, 50, 50, "{\\an5\\pos(501,501)}"},  // 500.5 rounds away from zero
      {0, 0, 0, 0, "{\\an5\\pos(360,640)}"},          // default play area
  };
  for (const auto& c : cases) {
    model::Clip clip;
    clip.EndMs = 1000;
    clip.Segments = {cue(0, 1000, "x")};
    model::SubtitleStyle style;
    style.XPct = c.x;
    style.YPct = c.y;
    std::string script = buildAss(c.w, c.h, clip, style);
    // The empty effect field gives the two commas before the tag, and the cue text follows it
    // directly, so the match covers the whole override block.
    EXPECT_NE(script.find(",," + c.want + "x\n"), std::string::npos) << c.x << "," << c.y << "\n" << script;
  }
}

// Cues are clipped to the range from 5 to 8 s and then shifted by the clip start. Touching a
// boundary is not enough to be kept: something longer than zero must remain.
TEST(Ass, CueTimesAreClipRelativeAndCut) {
  model::Clip clip;
  clip.StartMs = 5000;
  clip.EndMs = 8000;
  clip.Segments = {cue(1000, 5000, "before"),   // ends at the clip start: dropped
                   cue(4000, 6000, "straddle"),  // start raised to 0
                   cue(7999, 9000, "tail"),      // end cut to the clip end
                   cue(8000, 9000, "after"),     // starts at the clip end: dropped
                   cue(6000, 6000, "empty")};    // zero length: dropped
  std::string script = buildAss(720, 1280, clip, {});
  // The two lines are matched as one piece, so no other cue can stand between them. The tail
  // starts at 7999 - 5000 = 2999 ms, which is shown as 2.99 because the last digit is cut, not
  // rounded.
  EXPECT_NE(script.find("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,640)}straddle\n"
                        "Dialogue: 0,0:00:02.99,0:00:03.00,Default,,0,0,0,,{\\an5\\pos(360,640)}tail\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("before"), std::string::npos);
  EXPECT_EQ(script.find("after"), std::string::npos);
  EXPECT_EQ(script.find("empty"), std::string::npos);
}

// Milliseconds are cut down to hundredths: 3723456 ms is 1 h 2 min 3.456 s and prints as
// 1:02:03.45. Rounding would carry 59999 ms over to a full minute. Negative times print as zero,
// and hours grow beyond two digits when needed.
TEST(Ass, Time) {
  std::pair<int64_t, std::string> cases[] = {
      {3723456, "1:02:03.45"}, {-5, "0:00:00.00"},      {0, "0:00:00.00"},       {9, "0:00:00.00"},
      {10, "0:00:00.01"},      {59999, "0:00:59.99"},   {60000, "0:01:00.00"},   {3599990, "0:59:59.99"},
      {36000000, "10:00:00.00"}, {123 * 3600000LL, "123:00:00.00"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(assTime(ms), want) << ms;
}

// Surrounding blanks and one "#" are removed, then exactly six hex digits are required in either
// case. "#12aBcD" has red 12, green AB and blue CD, so it prints as CDAB12. If the value fails,
// the fallback is parsed by the same rules.
TEST(Ass, Colours) {
  struct Case {
    std::string hex, fallback, want;
  } cases[] = {
      {"ff8800", "#FFFFFF", "&H000088FF"},
      {"  #12aBcD\t", "#FFFFFF", "&H00CDAB12"},
      {"#FFF", "#FFFFFF", "&H00FFFFFF"},
      {"", "#000000", "&H00000000"},
      {"#FF000080", "#000000", "&H00000000"},  // alpha forms fail
      {"red", "#000000", "&H00000000"},
      {"##112233", "#000000", "&H00000000"},  // only one "#" is removed
      {"bad", "also bad", "&H00FFFFFF"},      // both fail: white
  };
  for (const auto& c : cases) EXPECT_EQ(assColor(c.hex, c.fallback), c.want) << c.hex;

  Rgb rgb;
  ASSERT_TRUE(parseHexColor("#0a0B0c", &rgb));
  EXPECT_EQ(rgb.R, 10);
  EXPECT_EQ(rgb.G, 11);
  EXPECT_EQ(rgb.B, 12);
  // A single bad digit at the very end is enough to refuse the whole colour.
  EXPECT_FALSE(parseHexColor("0a0B0g", &rgb));
  auto bad = hexNibble('g');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid hex digit 'g'");
}

TEST(Ass, Escaping) {
  // Texts containing a NUL are built with an explicit length, since a plain literal would stop
  // there: "first", the NUL and "hidden" make 12 bytes. A CR followed by CRLF counts as two line
  // breaks, and escaped braces make a typed override tag show as text.
  std::pair<std::string, std::string> cases[] = {
      {"Hello\r\n{World}\n!", "Hello\\N\\{World\\}\\N!"},
      {"a\rb\r\r\nc", "a\\Nb\\N\\Nc"},
      {"keep \\N and \\h", "keep \\N and \\h"},
      {"{\\b1}bold", "\\{\\b1\\}bold"},
      {"", ""},
      // No control character reaches the script; line breaks stay \N.
      {std::string("first\0hidden", 12), "firsthidden"},
      {"tab\there", "tab here"},
      {"\x01\x1f\x7fx\x1b[2J", "x[2J"},
      {"c1\u0085\u009b!", "c1!"},
      {"\u00a0é\u2028", "\u00a0é\u2028"},  // printable text is kept as it is
      {std::string("a\0\nb", 4), "a\\Nb"},
      // A dropped byte never joins its neighbours into a C1 character;
      // a byte that starts no UTF-8 sequence is shown as U+FFFD.
      {"\xc2\x01\x85", "\uFFFD\uFFFD"},
      {"x\xc2\x7f\x98y", "x\uFFFD\uFFFDy"},
      {"\xc0\x80\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong NUL, surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAssText(in), want) << in;
}

TEST(Ass, FontNameNeverGainsAControlCharacter) {
  // Removing line breaks and commas from the name must not join 0xc2 and
  // 0x85 into U+0085 either.
  std::pair<std::string, std::string> cases[] = {
      {"A\xc2,\x85" "B", "A\uFFFD\uFFFD" "B"},
      {"A\xc2\n\x98" "B", "A\uFFFD\uFFFD" "B"},
      {"A\xc2\x01\x85" "B", "A\uFFFD\uFFFD" "B"},
      {"Noto Sans", "Noto Sans"},
  };
  // The cases are split into adjacent literals because a hex escape takes every hex digit after
  // it, so \x85 followed directly by B would be read as one number.
  for (const auto& [in, want] : cases) {
    model::SubtitleStyle style;
    style.FontFamily = in;
    EXPECT_EQ(styleFont(style), want) << in;
  }
}

TEST(Ass, ControlCharactersNeverReachTheScript) {
  model::Clip clip;
  clip.StartMs = 0;
  clip.EndMs = 2000;
  clip.Segments = {{"a", 0, 1000, std::string("first\0hidden", 12)}, {"b", 1000, 2000, "SECOND CUE"}};
  model::SubtitleStyle style;
  // The name tries to end the Style line and add a cue. Without its line break and commas, the
  // rest is harmless text inside the font field.
  style.FontFamily = "Inter\nDialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,injected";
  const std::string script = buildAss(720, 1280, clip, style);
  for (char c : script) {
    // char may be signed, and bytes of UTF-8 text would then compare as negative; the cast keeps
    // them above 0x20.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "control byte " << int(u);
  }
  EXPECT_NE(script.find("}firsthidden\n"), std::string::npos) << script;
  EXPECT_NE(script.find("}SECOND CUE\n"), std::string::npos) << script;
  // The font stays one field of one line.
  EXPECT_NE(script.find("Style: Default,InterDialogue: 00:00:00.000:00:09.00Default000injected,48,"),
            std::string::npos)
      << script;
  size_t dialogues = 0;
  // Searches with the preceding line break, so only real event lines count and not the word inside
  // the font name.
  for (size_t at = script.find("\nDialogue: "); at != std::string::npos; at = script.find("\nDialogue: ", at + 1))
    ++dialogues;
  EXPECT_EQ(dialogues, 2u);

  // Extreme times from a project file neither overflow nor escape the clip.
  model::Clip wild;
  // The length of this range does not fit in int64, so a plain subtraction of start from end would
  // overflow.
  wild.StartMs = INT64_MIN;
  wild.EndMs = INT64_MAX;
  wild.Segments = {{"w", INT64_MIN, INT64_MAX, "wide"}};
  EXPECT_NE(buildAss(720, 1280, wild, {}).find("}wide\n"), std::string::npos);
}

TEST(Ass, WriteReplacesFileWithMode0644AndWrapsFailures) {
  std::string dir = testing::makeTempDir("render-ass");
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/clip_001.ass";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(std::string(5000, 'z').c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0600);
  }
  model::Clip clip;
  clip.EndMs = 2000;
  clip.Segments = {cue(0, 1000, "hi")};
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_TRUE(writeAss(path, 720, 1280, clip, {}));
  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, buildAss(720, 1280, clip, {}));
  // An existing file keeps its mode; a new one gets 0644.
  std::string fresh = dir + "/preview.ass";
  ASSERT_TRUE(writeAss(fresh, 720, 1280, clip, {}));
#ifndef _WIN32  // Windows keeps no such modes
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  std::string bad = dir + "/missing/x.ass";
  auto r = writeAss(bad, 720, 1280, clip, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "renderer: writing ass " + bad + ": open " + bad + ": no such file or directory");
  (void)fs::removeAll(dir);
}

// Every translation target's own name (the page's list) and so text in
// that script is drawn from an installed font: no character of a label is
// left without one, Chinese and Japanese included.
TEST(Fonts, InstalledFontsCoverEveryTranslationTargetName) {
  TAVREL_POSIX_ONLY("fc-list; the Windows build draws with its fonts folder");
  for (const auto& t : model::TranslateTargets()) {
    SCOPED_TRACE(t.Code);
    const std::string& s = t.Label;
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      if (cp == ' ') continue;
      std::string out;
      auto ex = process::RunCollect(Context::Background(),
                                    {{"fc-list", fmt::format(":charset={:x}", cp), "family"}, ""}, &out);
      ASSERT_TRUE(ex.ok()) << ex.stderrTail;
      EXPECT_FALSE(out.empty()) << fmt::format("no installed font has U+{:04X} of {:?}", cp, s);
    }
  }
}

}  // namespace
}  // namespace tavrel::render
