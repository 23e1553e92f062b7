// Subtitle files: the three formats cue by cue, the cues a clip or script
// gives, real ffmpeg reading what we write, and the atomic export.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "fixture.hpp"
#include "render/ass.hpp"
#include "render/subfiles.hpp"

namespace tavrel::render {
namespace {

using namespace tavrel::render::testing;

// SRT has no escape syntax, so the SRT rows expect this invisible character in the middle of
// anything a player could take for syntax: before the > of an arrow, after a < that opens a tag,
// and after an & that starts an entity. A lone & followed by a space stays as it is.
const std::string WJ = "\xE2\x81\xA0";  // U+2060 WORD JOINER

// The expected srt leaves out the cue number and vtt leaves out the file header, since the loop
// adds both; txt is the whole output.
struct FormatCase {
  std::string name;
  SubtitleCue cue;
  // The one cue as each format writes it: times line and text lines.
  std::string srt, vtt, txt;
};

// Every format over one cue per row; "" means the cue is left out.
TEST(SubtitleFormats, OneCuePerFormat) {
  const std::string rtl = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // Hebrew, Arabic
  const std::string emoji = "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD hi \xF0\x9F\x8E\xAC";
  // Times split into hours, minutes, seconds and milliseconds: 37230007 is 36000000 + 1200000 +
  // 30000 + 7, so 10:20:30,007, and hours grow to three digits at 360000000. Texts holding a NUL
  // are built with an explicit length, because a plain C string would end there; in the controls
  // row the tenth byte is the literal's own terminator, one more NUL to drop.
  const std::vector<FormatCase> cases = {
      {"starts at zero", {0, 1, "x"}, "00:00:00,000 --> 00:00:00,001\nx\n", "00:00:00.000 --> 00:00:00.001\nx\n",
       "00:00:00.000 - 00:00:00.001\nx\n"},
      {"just under a minute", {59999, 60000, "x"}, "00:00:59,999 --> 00:01:00,000\nx\n",
       "00:00:59.999 --> 00:01:00.000\nx\n", "00:00:59.999 - 00:01:00.000\nx\n"},
      {"an hour and a millisecond", {3600001, 3600999, "x"}, "01:00:00,001 --> 01:00:00,999\nx\n",
       "01:00:00.001 --> 01:00:00.999\nx\n", "01:00:00.001 - 01:00:00.999\nx\n"},
      {"past ten hours and past a hundred", {37230007, 360000000, "x"}, "10:20:30,007 --> 100:00:00,000\nx\n",
       "10:20:30.007 --> 100:00:00.000\nx\n", "10:20:30.007 - 100:00:00.000\nx\n"},
      {"an arrow in the text", {0, 1000, "a --> b ---> c"}, "00:00:00,000 --> 00:00:01,000\na --" + WJ + "> b ---" + WJ + "> c\n",
       "00:00:00.000 --> 00:00:01.000\na --&gt; b ---&gt; c\n", "00:00:00.000 - 00:00:01.000\na --> b ---> c\n"},
      {"markup", {0, 1000, "<b>bold</b> <i"}, "00:00:00,000 --> 00:00:01,000\n<" + WJ + "b>bold<" + WJ + "/b> <" + WJ + "i\n",
       "00:00:00.000 --> 00:00:01.000\n&lt;b&gt;bold&lt;/b&gt; &lt;i\n", "00:00:00.000 - 00:00:01.000\n<b>bold</b> <i\n"},
      {"ampersands", {0, 1000, "Tom & Jerry &amp; &#38; &"},
       "00:00:00,000 --> 00:00:01,000\nTom & Jerry &" + WJ + "amp; &" + WJ + "#38; &\n",
       "00:00:00.000 --> 00:00:01.000\nTom &amp; Jerry &amp;amp; &amp;#38; &amp;\n",
       "00:00:00.000 - 00:00:01.000\nTom & Jerry &amp; &#38; &\n"},
      {"line breaks kept, blank lines dropped", {0, 1000, "\none\r\ntwo\rthree\n\n \t \nfour\n"},
       "00:00:00,000 --> 00:00:01,000\none\ntwo\nthree\nfour\n", "00:00:00.000 --> 00:00:01.000\none\ntwo\nthree\nfour\n",
       "00:00:00.000 - 00:00:01.000\none\ntwo\nthree\nfour\n"},
      {"NUL and other controls dropped, tab a space", {0, 1000, std::string("a\0b\x01\x7f\tc\xC2\x85", 10) + "d"},
       "00:00:00,000 --> 00:00:01,000\nab c" "d\n", "00:00:00.000 --> 00:00:01.000\nab c" "d\n",
       "00:00:00.000 - 00:00:01.000\nab c" "d\n"},
      {"emoji", {0, 1000, emoji}, "00:00:00,000 --> 00:00:01,000\n" + emoji + "\n",
       "00:00:00.000 --> 00:00:01.000\n" + emoji + "\n", "00:00:00.000 - 00:00:01.000\n" + emoji + "\n"},
      {"right-to-left", {0, 1000, rtl}, "00:00:00,000 --> 00:00:01,000\n" + rtl + "\n",
       "00:00:00.000 --> 00:00:01.000\n" + rtl + "\n", "00:00:00.000 - 00:00:01.000\n" + rtl + "\n"},
      {"no text left", {0, 1000, std::string(" \n\0\r\n", 5)}, "", "", ""},
      {"zero length", {500, 500, "x"}, "", "", ""},
      {"negative length", {500, 400, "x"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SubtitleCue> one = {c.cue};
    // A cue that is left out takes its number with it, so the SRT output is then completely empty.
    EXPECT_EQ(BuildSRT(one), c.srt.empty() ? "" : "1\n" + c.srt);
    // The WebVTT header is written even without cues, but the blank line after it comes only with
    // a first cue.
    EXPECT_EQ(BuildWebVTT(one), c.vtt.empty() ? "WEBVTT\n" : "WEBVTT\n\n" + c.vtt);
    EXPECT_EQ(BuildTimedText(one), c.txt);
  }
}

// Numbers count the cues written, not the cues given: the second has no length and the third no
// text, so "two" becomes number 2. The blank line separates cues and does not follow the last one.
TEST(SubtitleFormats, CuesAreNumberedFromOneWithOneBlankLineBetween) {
  const std::vector<SubtitleCue> cues = {{0, 1000, "one"}, {1000, 1000, "skipped"}, {1500, 2000, "\n"},
                                         {2000, 3000, "two\nlines"}, {3000, 4000, "three"}};
  EXPECT_EQ(BuildSRT(cues),
            "1\n00:00:00,000 --> 00:00:01,000\none\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\ntwo\nlines\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\nthree\n");
  EXPECT_EQ(BuildWebVTT(cues),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:01.000\none\n\n"
            "00:00:02.000 --> 00:00:03.000\ntwo\nlines\n\n"
            "00:00:03.000 --> 00:00:04.000\nthree\n");
  EXPECT_EQ(BuildSubtitles(cues, SubtitleFormat::Text), BuildTimedText(cues));
  EXPECT_EQ(BuildSRT({}), "");
}

TEST(SubtitleCues, ClipCuesAreClipRelativeAndCutToTheClip) {
  model::Clip clip;
  clip.StartMs = 10000;
  clip.EndMs = 14000;
  // Times are cut to the clip and then counted from its start: "before" runs 9000 to 10500, is cut
  // to 10000 to 10500 and becomes 0 to 500, while "after" loses everything past 14000 and ends at
  // 4000. A segment that only touches the start has no length left and is dropped like the
  // reversed one.
  clip.Segments = {{"a", 9000, 10500, "before"},  {"b", 11000, 12000, "inside"}, {"c", 13500, 15000, "after"},
                   {"d", 15000, 16000, "outside"}, {"e", 9000, 10000, "ends at start"}, {"f", 12000, 11000, "reversed"}};
  EXPECT_EQ(ClipCues(clip), (std::vector<SubtitleCue>{{0, 500, "before"}, {1000, 2000, "inside"}, {3500, 4000, "after"}}));

  model::Script script;
  // A script has no start to subtract, so late times stay as they are; only the negative start is
  // raised to 0.
  script.Segments = {{"a", -200, 300, "early"}, {"b", 400, 400, "empty"}, {"c", 36000000, 36000500, "late"}};
  EXPECT_EQ(ScriptCues(script), (std::vector<SubtitleCue>{{0, 300, "early"}, {36000000, 36000500, "late"}}));
}

// A clip whose cues are out of time order (as a widened clip was stored by
// earlier versions, its newly covered cues last) is written in time order in
// every file: numbered from its first cue in time, the dialogue likewise.
TEST(SubtitleCues, ClipFilesAreInTimeOrder) {
  model::Clip clip;
  clip.StartMs = 20000;
  clip.EndMs = 40000;
  clip.Segments = {{"s6", 26200, 30000, "old first"}, {"s7", 30000, 34000, "old second"},
                   {"s4", 20000, 23000, "from zero"}, {"s5", 23000, 26200, "then"},
                   {"x", 23000, 24000, "same start, after"}};
  const std::vector<SubtitleCue> ordered = {{0, 3000, "from zero"},        {3000, 6200, "then"},
                                            {3000, 4000, "same start, after"}, {6200, 10000, "old first"},
                                            {10000, 14000, "old second"}};
  EXPECT_EQ(ClipCues(clip), ordered);
  const std::string srt = BuildSRT(ClipCues(clip));
  EXPECT_EQ(srt.rfind("1\n00:00:00,000 --> 00:00:03,000\nfrom zero\n\n2\n00:00:03,000 --> 00:00:06,200\nthen\n", 0), 0u) << srt;
  EXPECT_NE(srt.find("5\n00:00:10,000 --> 00:00:14,000\nold second\n"), std::string::npos) << srt;
  const std::string vtt = BuildWebVTT(ClipCues(clip));
  EXPECT_EQ(vtt.rfind("WEBVTT\n\n00:00:00.000 --> 00:00:03.000\nfrom zero\n", 0), 0u) << vtt;
  const std::string ass = buildAss(720, 1280, clip, model::DefaultProject("/x").Subtitle);
  size_t last = 0;
  for (const char* text : {"from zero", "then", "same start, after", "old first", "old second"}) {
    const size_t at = ass.find(std::string("}") + text + "\n");
    ASSERT_NE(at, std::string::npos) << text << "\n" << ass;
    EXPECT_GT(at, last) << text;
    last = at;
  }
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:03.00,"), std::string::npos) << ass;
}

TEST(SubtitleFormats, NamesAndExtensions) {
  EXPECT_EQ(ParseSubtitleFormat("srt"), SubtitleFormat::SRT);
  // Upper case is accepted too, while an unknown or empty name gives no value instead of falling
  // back to a default format.
  EXPECT_EQ(ParseSubtitleFormat("VTT"), SubtitleFormat::WebVTT);
  EXPECT_EQ(ParseSubtitleFormat("txt"), SubtitleFormat::Text);
  EXPECT_EQ(ParseSubtitleFormat("ass"), std::nullopt);
  EXPECT_EQ(ParseSubtitleFormat(""), std::nullopt);
  // The extension carries its dot, so the export test below can append it directly to a base name.
  EXPECT_EQ(SubtitleExtension(SubtitleFormat::SRT), ".srt");
  EXPECT_EQ(SubtitleExtension(SubtitleFormat::WebVTT), ".vtt");
  EXPECT_EQ(SubtitleExtension(SubtitleFormat::Text), ".txt");
}

// ffmpeg's subtitles as it decoded them, turned into ASS dialogue texts.
std::vector<std::string> ffmpegTexts(const std::string& path, const std::string& dir) {
  const std::string out = dir + "/read.ass";
  // Every call writes the same read.ass, so -y is needed for the second call in one folder to
  // overwrite it without asking.
  run({ffmpegPath(), "-v", "error", "-y", "-i", path, out});
  auto text = fs::readFile(out);
  // ASSERT_TRUE works only in functions returning void, so a failed read is recorded here and
  // parsing goes on with empty text, giving an empty list.
  EXPECT_TRUE(text);
  std::vector<std::string> texts;
  // Nine comma-terminated fields come before the text of a dialogue line. The last group takes the
  // rest, so commas within the text survive.
  static const std::regex dialogue(R"(^Dialogue: [^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(.*)$)");
  std::smatch m;
  std::istringstream in(text ? *text : "");
  for (std::string line; std::getline(in, line);) {
    // The dot in the pattern does not match a carriage return, so a line that kept one would fail
    // the full match and its cue would be lost.
    if (line.ends_with('\r')) line.pop_back();  // ffmpeg writes CR LF
    if (std::regex_match(line, m, dialogue)) texts.push_back(m[1]);
  }
  return texts;
}

// ffmpeg reads every cue, and reads the text as text: no tag becomes
// markup, no arrow a timing line, no entity a character it did not say.
TEST(SubtitleFormats, FfmpegReadsEveryCueAsText) {
  TAVREL_POSIX_ONLY("the Windows ffmpeg.exe has no SubRip or WebVTT demuxer");
  const std::string dir = makeTempDir("subfiles-read");
  const std::vector<SubtitleCue> cues = {{0, 1000, "a --> b"},
                                         {1000, 2000, "<b>not bold</b> & &amp;"},
                                         {2000, 3000, std::string("x\0y", 3)},
                                         {3000, 4000, "two\nlines"},
                                         {4000, 5000, "\xF0\x9F\x91\x8B \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
                                         {37230007, 37231000, "late"}};
  const std::string srt = dir + "/cues.srt", vtt = dir + "/cues.vtt";
  ASSERT_TRUE(WriteSubtitleFile(srt, BuildSRT(cues)));
  ASSERT_TRUE(WriteSubtitleFile(vtt, BuildWebVTT(cues)));
  for (const auto& path : {srt, vtt}) {
    SCOPED_TRACE(path);
    auto ok = media::ExecRunner()->Output(Context::Background(), "test", "",
                                          {ffmpegPath(), "-v", "error", "-i", path, "-map", "0", "-c:s", "ass", "-f", "null", "-"});
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    EXPECT_EQ(decodedCueCount(path), 6);
  }
  auto stripWJ = [](std::string s) {
    for (size_t p; (p = s.find(WJ)) != std::string::npos;) s.erase(p, WJ.size());
    return s;
  };
  const std::vector<std::string> want = {"a --> b", "<b>not bold</b> & &amp;", "xy", "two\\Nlines",
                                         "\xF0\x9F\x91\x8B \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "late"};
  std::vector<std::string> fromSrt;
  for (auto& t : ffmpegTexts(srt, dir)) fromSrt.push_back(stripWJ(t));
  EXPECT_EQ(fromSrt, want);
  EXPECT_EQ(ffmpegTexts(vtt, dir), want);
  (void)fs::removeAll(dir);
}

// Gives each test its own empty folder and a script of three segments, the middle one without
// length, so exports hold two cues. The tests compare the folder's full listing, which is how a
// leftover temporary file would show up.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("subfiles-export");
    script_.Segments = {{"1", 0, 1500, "Hello <world>"}, {"2", 1500, 1500, "gone"}, {"3", 3600001, 3602000, "later"}};
    script_.Language = "en";
  }
  // Runs even after a failed ASSERT, so the folder is removed in either case.
  void TearDown() override { (void)fs::removeAll(dir_); }
  std::vector<std::string> names() const { return entriesWithPrefix(dir_, ""); }

  std::string dir_;
  model::Script script_;
};

TEST_F(Export, WritesTheWholeScriptInSourceTimesInEachFormat) {
  for (auto f : {SubtitleFormat::SRT, SubtitleFormat::WebVTT, SubtitleFormat::Text}) {
    const std::string path = dir_ + "/script" + std::string(SubtitleExtension(f));
    ASSERT_TRUE(ExportScript(script_, f, path));
    EXPECT_EQ(*fs::readFile(path), BuildSubtitles(ScriptCues(script_), f));
  }
  // The loop compares the export with the builders' own output; this literal pins the actual
  // bytes, with the dropped segment using up no number and the last cue keeping its source time.
  EXPECT_EQ(*fs::readFile(dir_ + "/script.srt"),
            "1\n00:00:00,000 --> 00:00:01,500\nHello <" + WJ + "world>\n\n2\n01:00:00,001 --> 01:00:02,000\nlater\n");
  // An existing file is replaced whole; nothing but the targets is left.
  ASSERT_TRUE(WriteSubtitleFile(dir_ + "/old.vtt", std::string(100000, 'x')));
  // The old content is far longer than the export, so writing over it without truncating would
  // leave a tail of x characters.
  ASSERT_TRUE(ExportScript(script_, SubtitleFormat::WebVTT, dir_ + "/old.vtt"));
  EXPECT_EQ(*fs::readFile(dir_ + "/old.vtt"), *fs::readFile(dir_ + "/script.vtt"));
  auto n = names();
  // The order of the listing is not relied on, so it is sorted before the comparison.
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"old.vtt", "script.srt", "script.txt", "script.vtt"}));
}

TEST_F(Export, FailureLeavesTheEarlierFileAndNoTemporaryFile) {
  // The target is a folder that cannot be replaced: it stays as it was.
  ASSERT_TRUE(fs::mkdirAll(dir_ + "/taken.srt/inner"));
  // A rename cannot put a file over a directory, so this export fails at its last step, when the
  // new content has already been written under another name. The listing afterwards shows that
  // this file was removed again.
  auto r = ExportScript(script_, SubtitleFormat::SRT, dir_ + "/taken.srt");
  ASSERT_FALSE(r);
  // Only the target path and the failing step are compared; the system's own error text after them
  // is left open.
  EXPECT_TRUE(r.error().message().starts_with("renderer: exporting " + dir_ + "/taken.srt: rename ")) << r.error().message();
  EXPECT_TRUE(fs::isDir(dir_ + "/taken.srt/inner"));
  EXPECT_EQ(names(), std::vector<std::string>{"taken.srt"});

  // Here the failure comes earlier, at open, because the parent folder does not exist. The export
  // must not create it, so the listing stays the same.
  r = ExportScript(script_, SubtitleFormat::SRT, dir_ + "/missing/x.srt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("renderer: exporting " + dir_ + "/missing/x.srt: open ")) << r.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"taken.srt"});
}

}  // namespace
}  // namespace tavrel::render
