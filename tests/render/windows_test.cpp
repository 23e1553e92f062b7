// Subtitles on Windows: the fonts folder shipped beside the executable,
// the families resolved against it, and text that really is burned in by
// the real ffmpeg.exe when every path lies in folders whose names hold the
// filter graph's own characters.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.hpp"
#include "fixture.hpp"
#include "media/media.hpp"
#include "render/ass.hpp"

namespace tavrel::render {
namespace {

std::filesystem::path u8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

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

TEST(WindowsSubtitles, TextIsBurnedInFromFoldersNamedWithTheGraphsCharacters) {
  const std::string base = testing::makeTempDir("render-win");
  ASSERT_FALSE(base.empty());
  const std::string folder = base + "/a b'c%d,e;f[g]h \xC3\xB8 \xD0\x96";
  const std::string fonts = folder + "/fonts ,;['x]%";
  std::filesystem::create_directories(u8(fonts));
  for (const auto& e : std::filesystem::directory_iterator(u8(subtitleFontsDir())))
    std::filesystem::copy_file(e.path(), u8(fonts) / e.path().filename());
  const std::string video = folder + "/source's clip.mp4";
  testing::run({testing::ffmpegPath(), "-v", "error", "-y", "-f", "lavfi", "-i",
                "color=c=0x204060:size=320x240:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", video});

  model::SubtitleStyle asked;  // the default family: Arial, drawn with its stand-in
  const ResolvedStyle style = resolveStyle(Context::Background(), asked);
  model::Clip clip;
  clip.StartMs = 0;
  clip.EndMs = 2000;
  clip.Segments.push_back({"s1", 0, 2000, "HELLO WORLD"});
  const std::string script = folder + "/clip_001.ass";
  ASSERT_TRUE(writeAss(script, 360, 640, clip, style.Style));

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
  // Without the folder, Wine's DirectWrite finds no font: no text at all.
  const testing::Pixels fontless = frameOf("fontless.mp4", script, "");

  const testing::Rect all{0, 0, 360, 640};
  EXPECT_GT(testing::compare(plain, burned, all).maxInside, 40) << "no burned text";
  EXPECT_LT(testing::compare(plain, fontless, all).maxInside, 8);
}

}  // namespace
}  // namespace tavrel::render
