// Subtitles on Windows: the fonts folder shipped beside the executable,
// the families resolved against it, and text that really is burned in by
// the real ffmpeg.exe when every path lies in folders whose names hold the
// filter graph's own characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/fs.hpp"
#include "fixture.hpp"
#include "media/media.hpp"
#include "os/system.hpp"
#include "render/ass.hpp"
#include "render/workdir.hpp"

namespace tavrel::render {
namespace {

std::filesystem::path u8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

// Preview work folders lie in the user's temporary folder, not in "\\tmp"
// of whatever drive the program was started from.
TEST(WindowsPreview, WorkFoldersLieInTheUsersTemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  unsetenv("TMPDIR");
  EXPECT_EQ(tempDir(), os::TempFolder());
  EXPECT_NE(tempDir(), "/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST(WindowsFonts, ShippedFolderAndItsStandIns) {
  const std::string dir = subtitleFontsDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.find('\\'), std::string::npos) << dir;
  for (const char* f : {"Inter-Regular.otf", "LiberationSans-Regular.ttf", "DejaVuSerif.ttf", "DejaVuSansMono.ttf"})
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;

  struct Case {
    std::string asked, used;
    bool fallback;
  } cases[] = {
      {"Inter", "Inter", false},           {"inter", "Inter", false},
      {"Arial", "Liberation Sans", true},  {"Helvetica", "Liberation Sans", true},
      {"Georgia", "DejaVu Serif", true},   {"Menlo", "DejaVu Sans Mono", true},
      {"", "Liberation Sans", true},  // the default family, Arial
      {"Segoe UI", "Segoe UI", false},     // left to the system's fonts
  };
  for (const auto& c : cases) {
    model::SubtitleStyle style;
    style.FontFamily = c.asked;
    const ResolvedStyle r = resolveStyle(Context::Background(), style);
    EXPECT_EQ(r.Style.FontFamily, c.used) << c.asked;
    EXPECT_EQ(r.FontFallback, c.fallback) << c.asked;
  }
}

// A copy of a shipped font whose family is renamed in place (a name of the
// same length, in the name table's ASCII and UTF-16BE records): no font of
// the system has that family, so only the folder given to ffmpeg holds it.
void copyRenamed(const std::string& from, const std::string& to, std::string_view oldName, std::string_view newName) {
  ASSERT_EQ(oldName.size(), newName.size());
  std::string bytes = fs::readFile(from).value_or("");
  ASSERT_FALSE(bytes.empty());
  auto replaceAll = [&](const std::string& a, const std::string& b) {
    int n = 0;
    for (size_t at = bytes.find(a); at != std::string::npos; at = bytes.find(a, at + b.size()), ++n)
      bytes.replace(at, a.size(), b);
    return n;
  };
  auto utf16be = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  const int renamed = replaceAll(std::string(oldName), std::string(newName)) +
                      replaceAll(utf16be(oldName), utf16be(newName));
  ASSERT_GT(renamed, 0);
  std::FILE* f = _wfopen(u8(to).c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(WindowsSubtitles, TextIsBurnedInFromFoldersNamedWithTheGraphsCharacters) {
  const std::string base = testing::makeTempDir("render-win");
  ASSERT_FALSE(base.empty());
  const std::string folder = base + "/a b'c%d,e;f[g]h \xC3\xB8 \xD0\x96";
  const std::string fonts = folder + "/fonts ,;['x]%\xC3\xA6";
  std::filesystem::create_directories(u8(fonts));
  copyRenamed(subtitleFontsDir() + "/LiberationSans-Regular.ttf", fonts + "/test.ttf", "Liberation Sans",
              "Tavrel Test Fnt");
  const std::string video = folder + "/source's clip.mp4";
  testing::run({testing::ffmpegPath(), "-v", "error", "-y", "-f", "lavfi", "-i",
                "color=c=0x204060:size=320x240:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", video});

  model::SubtitleStyle style;
  style.FontFamily = "Tavrel Test Fnt";
  style.FontSizePx = 64;
  model::Clip clip;
  clip.StartMs = 0;
  clip.EndMs = 2000;
  clip.Segments.push_back({"s1", 0, 2000, "HELLO WORLD"});
  const std::string script = folder + "/clip_001.ass";
  ASSERT_TRUE(writeAss(script, 360, 640, clip, style));

  const media::MP4 mp4 = media::NewForPaths(testing::ffmpegPath(), testing::ffprobePath());
  auto frameOf = [&](const std::string& name, const std::string& ass, const std::string& fontsDir) {
    media::CutRenderSpec spec;
    spec.VideoPath = video;
    spec.OutPath = folder + "/" + name;
    spec.StartMs = 0;
    spec.EndMs = 1000;
    spec.AssPath = ass;
    spec.FontsDir = fontsDir;
    spec.CanvasWidth = 360;
    spec.CanvasHeight = 640;
    auto out = mp4.CutAndRender(Context::Background(), spec, nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    auto jpeg = mp4.GrabFrame(Context::Background(), spec.OutPath, 500);
    EXPECT_TRUE(jpeg) << (jpeg ? "" : jpeg.error().message());
    return testing::decodeJpeg(jpeg ? *jpeg : std::string(), 360, 640, base);
  };
  const testing::Pixels plain = frameOf("plain.mp4", "", "");
  const testing::Pixels burned = frameOf("burned [1].mp4", script, fonts);
  // Without the folder no font of that family is found: no text at all.
  const testing::Pixels fontless = frameOf("fontless.mp4", script, "");

  const testing::Rect all{0, 0, 360, 640};
  EXPECT_GT(testing::compare(plain, burned, all).maxInside, 40) << "no burned text";
  EXPECT_LT(testing::compare(plain, fontless, all).maxInside, 8);

  // The preview frame goes through the same graph.
  media::CutRenderSpec spec;
  spec.VideoPath = video;
  spec.AssPath = script;
  spec.FontsDir = fonts;
  spec.CanvasWidth = 360;
  spec.CanvasHeight = 640;
  auto preview = mp4.RenderFrame(Context::Background(), spec, 500);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_GT(testing::compare(plain, testing::decodeJpeg(*preview, 360, 640, base), all).maxInside, 40);
  (void)fs::removeAll(base);
}

}  // namespace
}  // namespace tavrel::render
