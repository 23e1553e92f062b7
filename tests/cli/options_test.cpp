// The command line: what each command accepts, what it refuses and why,
// and the project settings the batch options make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "cli/options.hpp"
#include "support/support.hpp"

namespace tavrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lets a test write the command line as a braced list. The first word is the command; no program
// name comes before it.
Result<Options> parse(std::vector<std::string> args) { return ParseOptions(args); }

void writeFile(const std::string& path, const std::string& body) { std::ofstream(path, std::ios::binary) << body; }

// UTF-8 text of a path, and a path of UTF-8 text, whatever the system's
// narrow form.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
std::filesystem::path pathOf(std::string_view s) { return std::u8string(s.begin(), s.end()); }

TEST(Options, BatchTakesVideosOptionsAndTheOutputFolderInAnyOrder) {
  // Values come both as a separate word and after an equals sign. The blanks in " ann " and "40,
  // 85" must not reach the results, and after the bare -- a word that starts with dashes is a
  // video, not an option.
  auto o = parse({"batch", "--json", "a.mp4", "--target", "12.5", "b.mp4", "--out=clips", "--user", " ann ",
                  "--translate", "de", "--position", "40, 85", "--size", "52", "--font", "DejaVu Sans",
                  "--fail-fast", "--", "--odd-name.mp4"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->command, "batch");
  EXPECT_EQ(o->videos, (std::vector<std::string>{"a.mp4", "b.mp4", "--odd-name.mp4"}));
  EXPECT_EQ(o->out, "clips");
  EXPECT_EQ(o->user, "ann");
  EXPECT_EQ(o->translate, "de");
  EXPECT_EQ(o->target, 12.5);
  EXPECT_EQ(o->position, (std::pair<double, double>{40, 85}));
  EXPECT_EQ(o->size, 52);
  EXPECT_EQ(o->font, "DejaVu Sans");
  EXPECT_TRUE(o->failFast);
  EXPECT_EQ(o->output, Output::JSON);
}

TEST(Options, RefusalsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"batch", "a.mp4"}, "batch needs --out DIR"},
      {{"batch", "--out", "x"}, "batch needs at least one video"},
      {{"batch", "a.mp4", "--out"}, "--out needs a value"},
      {{"batch", "a.mp4", "--out", "x", "--password", "hunter2"}, "a password is never given as an argument"},
      {{"batch", "a.mp4", "--out", "x", "--password=hunter2"}, "a password is never given as an argument"},
      {{"batch", "a.mp4", "--out", "x", "--user", "ann", "-p", "hunter2"}, "a password is never given"},
      {{"batch", "a.mp4", "--out", "x", "--target", "0"}, "--target needs a length in seconds above 0"},
      {{"batch", "a.mp4", "--out", "x", "--target", "ten"}, "--target needs a number, not \"ten\""},
      {{"batch", "a.mp4", "--out", "x", "--translate", "xx"}, "--translate: unknown language \"xx\""},
      {{"batch", "a.mp4", "--out", "x", "--size", "12.5"}, "--size needs whole pixels"},
      {{"batch", "a.mp4", "--out", "x", "--position", "50"}, "--position needs X,Y"},
      {{"batch", "a.mp4", "--out", "x", "--position", "50,101"}, "--position needs X and Y from 0 to 100"},
      {{"batch", "a.mp4", "--out", "x", "--json=yes"}, "--json takes no value"},
      {{"batch", "a.mp4", "--out", "x", "--bogus"}, "unknown option --bogus"},
      // A value glued to an unknown or mistyped option is never echoed.
      {{"batch", "a.mp4", "--out", "x", "-phunter2"}, "a password is never given as an argument"},
      {{"batch", "a.mp4", "--out", "x", "--pasword=hunter2"}, "--pasword"},
      {{"batch", "a.mp4", "--out", "x", "-uhunter2"}, "unknown option -u"},
      {{"render"}, "render needs exactly one project folder"},
      {{"render", "a", "b"}, "render needs exactly one project folder"},
      {{"render", "a", "--target", "5"}, "--target is an option of tavrel batch"},
      {{"render", "a", "--srt"}, "unknown option --srt"},
      {{"export", "a"}, "export needs one of --srt, --vtt or --txt"},
      {{"export", "a", "--srt", "--vtt"}, "export needs one of --srt, --vtt or --txt"},
      {{"export", "a", "--txt", "--target", "5"}, "--target is an option of tavrel batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = parse(c.args);
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().message(), HasSubstr(c.message));
    EXPECT_EQ(o.error().message().rfind("tavrel: ", 0), 0u);
    EXPECT_THAT(o.error().message(), Not(HasSubstr("hunter2")));
  }
}

TEST(Options, RenderAndExportTakeOneFolder) {
  auto r = parse({"render", "--user", "ann", "proj", "--log", "x.log"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dir, "proj");
  EXPECT_EQ(r->user, "ann");
  EXPECT_EQ(r->logFile, "x.log");
  auto e = parse({"export", "proj", "--vtt"});
  ASSERT_TRUE(e) << e.error().message();
  // One format is chosen and the others stay off; the refusals above cover none and two.
  EXPECT_TRUE(e->vtt);
  EXPECT_FALSE(e->srt);
  auto t = parse({"export", "proj", "--txt", "--out", "notes.txt"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->txt);
  EXPECT_EQ(t->out, "notes.txt");
  // Asking for help lifts the other demands: batch without a video or --out is refused elsewhere,
  // yet parses here.
  EXPECT_TRUE(parse({"batch", "--help"})->help);
  EXPECT_TRUE(IsCommand("batch") && IsCommand("render") && IsCommand("export"));
  // An option of the window program is not a command, which keeps the two ways of starting apart.
  EXPECT_FALSE(IsCommand("--headless"));
}

TEST(Options, ProjectSettingsNameTheProjectAfterTheVideoAndApplyTheStyle) {
  testsupport::TempDir dir;
  const std::string style = dir.file("style.json");
  // A partial style: keys it leaves out keep the blank project's values.
  writeFile(style, R"({"fontFamily":"Serif","colorHex":"#ffee00","yPct":80})");
  const std::string banner = dir.file("banner.png");
  writeFile(banner, "png");

  auto o = parse({"batch", "v.mp4", "--out", "o", "--style", style, "--size", "30", "--target", "7",
                  "--banner", banner, "--translate", "fr"});
  ASSERT_TRUE(o);
  auto p = ProjectSettings(*o, "talks/Monday talk.mp4", "/out/Monday talk");
  ASSERT_TRUE(p) << p.error().message();
  const model::ProjectData blank = model::DefaultProject("/out/Monday talk");
  EXPECT_EQ(p->Name, "Monday talk");
  EXPECT_EQ(p->VideoPath, (std::filesystem::current_path() / "talks/Monday talk.mp4").lexically_normal().string());
  EXPECT_EQ(p->OutputDir, "/out/Monday talk");
  EXPECT_EQ(p->TargetTimeSec, 7);
  EXPECT_EQ(p->TranslateTo, "fr");
  EXPECT_EQ(p->Banner.ImagePath, std::filesystem::path(banner).lexically_normal().string());
  EXPECT_EQ(p->Banner.WidthPct, blank.Banner.WidthPct);
  EXPECT_EQ(p->Subtitle.FontFamily, "Serif");
  EXPECT_EQ(p->Subtitle.ColorHex, "#ffee00");
  EXPECT_EQ(p->Subtitle.YPct, 80);
  EXPECT_EQ(p->Subtitle.FontSizePx, 30) << "--size wins over the style file";
  EXPECT_EQ(p->Subtitle.OutlineHex, blank.Subtitle.OutlineHex);
  EXPECT_EQ(p->Subtitle.XPct, blank.Subtitle.XPct);
  EXPECT_EQ(p->Aspect, blank.Aspect);

  // Without options: the blank project's settings.
#ifdef _WIN32
  const std::string video = "C:\\v\\a.mp4";
#else
  const std::string video = "/v/a.mp4";
#endif
  auto plain = ProjectSettings(*parse({"batch", video, "--out", "o"}), video, "/o/a");
  ASSERT_TRUE(plain);
  model::ProjectData want = blank;
  want.OutputDir = "/o/a";
  want.Name = "a";
  want.VideoPath = video;
  EXPECT_EQ(*plain, want);
}

// Names outside any one code page stay whole when made absolute and when
// the project is named after the video (Windows' narrow file-system text
// is its ANSI code page, not UTF-8).
TEST(Options, ProjectSettingsKeepNonASCIINamesWhole) {
  const std::string video = "Møte i går/Видео «клип».mp4";
  auto p = ProjectSettings(*parse({"batch", video, "--out", "o"}), video, "/o/v");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "Видео «клип»");
  EXPECT_EQ(p->VideoPath, utf8((std::filesystem::current_path() / pathOf(video)).lexically_normal()));
  EXPECT_EQ(Stem(p->VideoPath), "Видео «клип»");
  EXPECT_EQ(AbsolutePath(p->VideoPath).value(), p->VideoPath);
}

TEST(Options, ProjectSettingsRefuseAMissingBannerAndABrokenStyle) {
  testsupport::TempDir dir;
  writeFile(dir.file("bad.json"), R"({"fontSizePx":"big"})");
  writeFile(dir.file("list.json"), R"([1])");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"batch", "v.mp4", "--out", "o", "--banner", dir.file("none.png")}, "--banner: no image file at"},
      {{"batch", "v.mp4", "--out", "o", "--style", dir.file("none.json")}, "--style:"},
      {{"batch", "v.mp4", "--out", "o", "--style", dir.file("bad.json")}, "bad.json"},
      {{"batch", "v.mp4", "--out", "o", "--style", dir.file("list.json")}, "list.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = parse(c.args);
    ASSERT_TRUE(o) << o.error().message();
    auto p = ProjectSettings(*o, "v.mp4", "/o/v");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tavrel::cli
