#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "fixture.hpp"
#include "media/internal.hpp"

namespace tavrel::render {
namespace {

using namespace tavrel::render::testing;

// Real frames; keeps a copy of every script the preview hands to ffmpeg.
class RecordingFrames : public FrameRenderer {
 public:
  // Holds only a reference: the real tools must outlive the recorder.
  explicit RecordingFrames(MP4Tools& real) : real_(real) {}
  // Records first, then renders. The script is read here because the preview removes its work
  // folder before it returns, so a test could not open the file afterwards. The spec is copied
  // into the list before it is moved on to the real renderer.
  Result<std::string> RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) override {
    specs.push_back(spec);
    auto text = fs::readFile(spec.AssPath);
    scripts.push_back(text ? *text : std::string("<unreadable>"));
    return real_.RenderFrame(ctx, std::move(spec), ms);
  }
  std::vector<media::CutRenderSpec> specs;
  std::vector<std::string> scripts;

 private:
  MP4Tools& real_;
};

// PATH holds only a folder of fake programs; TMPDIR is a private folder.
class Env {
 public:
  // Environment variables belong to the whole process, so the old values are saved here and put
  // back by the destructor. PATH stays as it is until onlyFakes().
  Env() {
    dir = makeTempDir("render-env");
    tmp = dir + "/tmp";
    bin = dir + "/bin";
    (void)fs::mkdirAll(tmp);
    (void)fs::mkdirAll(bin);
    // Copied into a string at once, because a pointer from getenv may go stale after a later
    // setenv.
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
    const char* t = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one are restored differently, so a saved string alone is not
    // enough.
    hadTmp_ = t != nullptr;
    savedTmp_ = t ? t : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Env() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    if (hadTmp_)
      ::setenv("TMPDIR", savedTmp_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    (void)fs::removeAll(dir);
  }
  // From here on ffmpegPath() and ffprobePath() find nothing either, so frame() and decodeJpeg()
  // no longer work in that test; tools_ keeps the paths it was built with.
  void onlyFakes() { ::setenv("PATH", bin.c_str(), 1); }
  // Writes `body` as a shell script under the name fc-match and replaces an earlier fake. It is
  // found only by a lookup that reaches `bin`, so onlyFakes() has to be called too.
  void fakeFcMatch(const std::string& body) {
    std::string p = bin + "/fc-match";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
    std::fclose(f);
    ::chmod(p.c_str(), 0755);
    forgetFontAnswers();  // the same tool path now answers otherwise
  }
  std::string dir, tmp, bin;

 private:
  std::string savedPath_, savedTmp_;
  bool hadTmp_ = false;
};

class Preview : public ::testing::Test {
 protected:
  // A project on a 9:16 canvas, which is 720 x 1280. The banner has a place but no picture, so
  // nothing is drawn for it until a test sets ImagePath.
  void SetUp() override {
    const Media& m = sharedMedia();
    project_.VideoPath = m.video;
    project_.OutputDir = env_.dir;
    project_.Aspect = {9, 16};
    project_.Subtitle.FontFamily = "Inter";
    project_.Subtitle.FontSizePx = 72;
    project_.Subtitle.XPct = 50;
    project_.Subtitle.YPct = 75;  // centre at y = 960
    // Half of 720 is 360; the 200x60 picture keeps its shape, so its height is 360 * 60 / 200 =
    // 108. The centre is at 10 % of 1280 = 128.
    project_.Banner.WidthPct = 50;  // 360 x 108 centred at (360, 128)
    project_.Banner.XPct = 50;
    project_.Banner.YPct = 10;
  }
  // Renders one preview, checks the canvas size and decodes the JPEG to pixels. A failed preview
  // is recorded as a test failure and gives an empty Pixels, but the calling test goes on.
  Pixels frame(RecordingFrames& frames, int64_t ms, std::string_view fallback, const model::Script& script) {
    auto r = RenderPreview(Context::Background(), frames, ms, fallback, project_, script);
    EXPECT_TRUE(r.Jpeg) << r.Jpeg.error().message();
    EXPECT_EQ(r.Geometry.Width, 720);
    EXPECT_EQ(r.Geometry.Height, 1280);
    return r.Jpeg ? decodeJpeg(*r.Jpeg, 720, 1280, env_.dir) : Pixels{};
  }

  Env env_;
  MP4Tools tools_{media::NewForPaths(ffmpegPath(), ffprobePath())};
  model::ProjectData project_;
};

// Rows 850 to 1070 over the full width, since the width of the text depends on the font. compare()
// counts a 16x16 block as inside as soon as it touches the band, so in effect rows 848 to 1072 may
// differ.
const Rect kSubtitleBand{0, 960 - 110, 720, 960 + 110};
// The 360 x 108 banner widened by 24 pixels on each side: x from 156 to 564, y from 50 to 206.
const Rect kBannerBox{180 - 24, 128 - 54 - 24, 540 + 24, 128 + 54 + 24};

TEST_F(Preview, CueAndFallbackAreBurnedInOnlyWhereTheSubtitleSits) {
  RecordingFrames frames(tools_);
  model::Script script;
  script.Segments = {{"a", 1000, 3000, "Hello there"}, {"b", 2500, 4000, "late"}};
  Pixels withCue = frame(frames, 1500, "", script);
  Pixels plain = frame(frames, 1500, "", model::Script{});
  Pixels withFallback = frame(frames, 1500, "Sample text", model::Script{});
  ASSERT_EQ(frames.scripts.size(), 3u);

  for (const Pixels* p : {&withCue, &withFallback}) {
    Diff d = compare(*p, plain, kSubtitleBand);
    EXPECT_GT(d.maxInside, 30.0);
    EXPECT_LE(d.maxOutside, 3.0);
  }
  // The cue comes from the script, not from the fallback text.
  EXPECT_NE(frames.scripts[0].find("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,960)}Hello there\n"),
            std::string::npos)
      << frames.scripts[0];
  EXPECT_EQ(frames.scripts[0].find("late"), std::string::npos);
  EXPECT_EQ(frames.scripts[1].find("Dialogue:"), std::string::npos);
  EXPECT_NE(frames.scripts[2].find("}Sample text\n"), std::string::npos);
  for (const auto& s : frames.specs) {
    EXPECT_EQ(fs::baseName(s.AssPath), "preview.ass");
    EXPECT_TRUE(s.AssPath.starts_with(fs::join(env_.tmp, "tavrel-preview-"))) << s.AssPath;
    EXPECT_EQ(s.OutPath, "");
    EXPECT_EQ(s.StartMs, 0);
    EXPECT_EQ(s.EndMs, 0);
    EXPECT_EQ(s.Crf, 0);
  }
  EXPECT_EQ(entriesWithPrefix(env_.tmp, "tavrel-preview-"), std::vector<std::string>{});
}

TEST_F(Preview, OverlappingSegmentsGiveOneCueEach) {
  RecordingFrames frames(tools_);
  model::Script script;
  // At 1000 ms a segment counts when start <= 1000 < end: "one" and "two" (1000 to 1001) are in,
  // "not yet" starts 1 ms too late, and "ended" stops exactly at 1000 and is out.
  script.Segments = {{"a", 0, 2000, "one"}, {"b", 1000, 1001, "two"}, {"c", 1001, 3000, "not yet"},
                     {"d", 500, 1000, "ended"}};
  auto r = RenderPreview(Context::Background(), frames, 1000, "fallback", project_, script);
  ASSERT_TRUE(r.Jpeg);
  const std::string& s = frames.scripts.at(0);
  // The match runs over two neighbouring lines, so it also checks the order. Both cues get the
  // fixed time 0 to 1 s in place of their own segment times.
  EXPECT_NE(s.find("0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,960)}one\n"
                   "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,960)}two\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("not yet"), std::string::npos);
  EXPECT_EQ(s.find("ended"), std::string::npos);
  // One matching segment is enough to keep the fallback text out.
  EXPECT_EQ(s.find("fallback"), std::string::npos);
}

TEST_F(Preview, BannerIsBurnedInOnlyWhereItSits) {
  RecordingFrames frames(tools_);
  Pixels none = frame(frames, 2000, "", {});
  project_.Banner.ImagePath = sharedMedia().banner;
  Pixels banner = frame(frames, 2000, "", {});
  Diff d = compare(banner, none, kBannerBox);
  EXPECT_GT(d.maxInside, 30.0);
  EXPECT_LE(d.maxOutside, 3.0);
  // The banner is red: the centre of the box is red on the banner frame.
  EXPECT_GT(banner.at(360, 128, 0), 180);
  // The banner was generated as 0xE02020, which is 224, 32, 32; the limits 180 and 80 leave room
  // for the colour conversion and JPEG loss.
  EXPECT_LT(banner.at(360, 128, 1), 80);
}

// Previews asked from several threads at once (as the bridge's threads do)
// share the kept pictures of one position and each compose their own
// style: every one gives the bytes it gives alone from the source.
TEST_F(Preview, ConcurrentPreviewsAtOnePositionGiveTheirOwnFrames) {
  constexpr int kThreads = 6;
  std::vector<model::ProjectData> projects;
  for (int i = 0; i < kThreads; ++i) {
    model::ProjectData p = project_;
    // Each project has its own look: subtitles at 20 to 70 % of the height, banners at 10 to 35 %,
    // and a banner picture only for odd `i`. A frame mixed up between threads would therefore
    // differ in its bytes.
    p.Subtitle.YPct = 20 + 10 * i;
    if (i % 2) p.Banner.ImagePath = sharedMedia().banner;
    p.Banner.YPct = 10 + 5 * i;
    projects.push_back(p);
  }
  model::Script script;
  script.Segments.push_back({"s1", 0, 4000, "Side by side"});
  // Starts from an empty store, so that the next call is the one that fills it.
  media::forgetSourceFrames();
  ASSERT_TRUE(RenderPreview(Context::Background(), tools_, 1500, "", project_, script).Jpeg);  // keeps the position
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<std::string> together(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          auto r = RenderPreview(Context::Background(), tools_, 1500, "", projects[i], script);
          std::string got = r.Jpeg ? *r.Jpeg : "error: " + r.Jpeg.error().message();
          // A mismatch sticks: the marker text differs from the real bytes of the next round too,
          // so it is still there when the threads are joined.
          if (round > 0 && got != together[i]) got = "changed between rounds";
          together[i] = got;
        }
      });
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    // Dropping the kept pictures makes this render read the source again, which gives the
    // reference bytes.
    media::forgetSourceFrames();
    auto alone = RenderPreview(Context::Background(), tools_, 1500, "", projects[i], script);
    ASSERT_TRUE(alone.Jpeg) << alone.Jpeg.error().message();
    // Compared inside EXPECT_TRUE so that a failure prints 60 bytes, enough for an error text, and
    // not two whole JPEGs.
    EXPECT_TRUE(together[i] == *alone.Jpeg) << i << ": " << together[i].substr(0, 60);
  }
}

TEST_F(Preview, GeometryCarriesCanvasAndResolvedStyleEvenOnError) {
  RecordingFrames frames(tools_);
  project_.Aspect = {16, 9};
  project_.Subtitle.FontFamily = "inter";
  project_.Subtitle.FontSizePx = 0;
  project_.VideoPath = env_.dir + "/missing.mp4";
  auto r = RenderPreview(Context::Background(), frames, 0, "", project_, {});
  ASSERT_FALSE(r.Jpeg);
  EXPECT_NE(errors::As<media::RunError>(r.Jpeg.error()), nullptr);
  EXPECT_TRUE(r.Jpeg.error().message().starts_with("ffmpeg preview failed (exit ")) << r.Jpeg.error().message();
  EXPECT_EQ(r.Geometry.Width, 1280);
  EXPECT_EQ(r.Geometry.Height, 720);
  EXPECT_EQ(r.Geometry.Subtitle.FontFamily, "Inter");  // fc-match's spelling; same family
  EXPECT_EQ(r.Geometry.Subtitle.FontSizePx, 48);
  EXPECT_FALSE(r.Geometry.FontFallback);
  EXPECT_EQ(r.Geometry.Subtitle.YPct, 75);
  EXPECT_EQ(entriesWithPrefix(env_.tmp, "tavrel-preview-"), std::vector<std::string>{});

  // A temporary folder that cannot take the work folder.
  ::setenv("TMPDIR", (env_.dir + "/nowhere").c_str(), 1);
  r = RenderPreview(Context::Background(), frames, 0, "", project_, {});
  ASSERT_FALSE(r.Jpeg);
  EXPECT_EQ(r.Jpeg.error().message(),
            "mkdirtemp " + fs::join(env_.dir + "/nowhere", "tavrel-preview-*") + ": no such file or directory");
  EXPECT_EQ(r.Geometry.Width, 1280);
}

TEST_F(Preview, FontLookupThroughFcMatch) {
  TAVREL_POSIX_ONLY("fc-match; the Windows build resolves families against its fonts folder (windows_test.cpp)");
  const auto ctx = Context::Background();
  model::SubtitleStyle style;
  style.FontSizePx = 30;
  struct Case {
    std::string requested, want;
    bool fallback;
  } real[] = {
      {"Inter", "Inter", false},
      {"INTER", "Inter", false},
      {"", "", true},  // Arial is not installed here: fontconfig substitutes
      {"No Such Font Family 42", "", true},
      {"-h", "", true},  // a name, not an option
  };
  for (const auto& c : real) {
    style.FontFamily = c.requested;
    auto r = resolveStyle(ctx, style);
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(r.FontFallback, c.fallback) << r.Style.FontFamily;
    if (!c.want.empty()) {
      EXPECT_EQ(r.Style.FontFamily, c.want);
    }
    EXPECT_EQ(r.Style.FontFamily.find(','), std::string::npos);
    EXPECT_EQ(r.Style.FontFamily.find('\n'), std::string::npos);
    EXPECT_EQ(r.Style.FontSizePx, 30);
  }

  env_.onlyFakes();
  style.FontFamily = "Inter";
  EXPECT_EQ(resolveStyle(ctx, style).Style.FontFamily, "Inter");  // no fc-match at all
  EXPECT_FALSE(resolveStyle(ctx, style).FontFallback);

  struct Fake {
    std::string body, want;
    bool fallback;
  } fakes[] = {
      {"printf '  Fancy Sans ,Other Name'", "Fancy Sans", true},
      {"printf 'inter'", "inter", false},
      {"printf ' ,x'", "Inter", false},  // empty first part: unchanged
      {"printf 'Other'; exit 1", "Inter", false},
      {"[ \"$1\" = -f ] && [ \"$2\" = '%{family}' ] && [ \"$3\" = -- ] && printf \"got:$4\"", "got:Inter", true},
  };
  for (const auto& f : fakes) {
    env_.fakeFcMatch(f.body);
    auto r = resolveStyle(ctx, style);
    EXPECT_EQ(r.Style.FontFamily, f.want) << f.body;
    EXPECT_EQ(r.FontFallback, f.fallback) << f.body;
  }

  env_.fakeFcMatch("sleep 5; printf Other");
  auto [cancelled, cancel] = Context::WithCancel(ctx);
  cancel();
  auto r = resolveStyle(cancelled, style);
  EXPECT_EQ(r.Style.FontFamily, "Inter");
  EXPECT_FALSE(r.FontFallback);
}

TEST_F(Preview, FcMatchAnswersAreKeptPerFamilyButFailuresAreNot) {
  TAVREL_POSIX_ONLY("fc-match; the Windows build resolves families against its fonts folder (windows_test.cpp)");
  env_.onlyFakes();
  const std::string runs = env_.dir + "/runs";
  env_.fakeFcMatch("echo x >> '" + runs + "'; printf \"$4\"");
  auto count = [&] {
    auto text = fs::readFile(runs);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  model::SubtitleStyle style;
  style.FontFamily = "Inter";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolveStyle(Context::Background(), style).Style.FontFamily, "Inter");
  EXPECT_EQ(count(), 1);
  style.FontFamily = "Other";
  EXPECT_EQ(resolveStyle(Context::Background(), style).Style.FontFamily, "Other");
  EXPECT_EQ(count(), 2);

  env_.fakeFcMatch("echo x >> '" + runs + "'; exit 1");
  style.FontFamily = "Inter";
  (void)resolveStyle(Context::Background(), style);
  (void)resolveStyle(Context::Background(), style);
  EXPECT_EQ(count(), 4);
}

TEST_F(Preview, FallbackFontShowsInGeometry) {
  TAVREL_POSIX_ONLY("fc-match; the Windows build resolves families against its fonts folder (windows_test.cpp)");
  env_.onlyFakes();
  env_.fakeFcMatch("printf 'DejaVu Sans'");
  RecordingFrames frames(tools_);
  auto r = RenderPreview(Context::Background(), frames, 500, "Sample", project_, {});
  ASSERT_TRUE(r.Jpeg) << r.Jpeg.error().message();
  EXPECT_EQ(r.Geometry.Subtitle.FontFamily, "DejaVu Sans");
  EXPECT_TRUE(r.Geometry.FontFallback);
  EXPECT_EQ(frames.specs.at(0).Subtitle.FontFamily, "DejaVu Sans");
  EXPECT_NE(frames.scripts.at(0).find("Style: Default,DejaVu Sans,72,"), std::string::npos);
}

TEST_F(Preview, FrameServiceReturnsJpegDataURLOrTheError) {
  RecordingFrames frames(tools_);
  model::StateSnapshot snap;
  snap.HasProject = true;
  snap.Project = project_;
  snap.Script.Segments = {{"a", 0, 3000, "cue"}};
  // The callback captures `snap` by reference, so later changes to it are seen by the next call.
  auto pf = PreviewFrameFor(Context::Background(), frames, [&]() -> Result<model::StateSnapshot> { return snap; },
                            1200, "sample");
  ASSERT_TRUE(pf) << pf.error().message();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(pf->DataURL.starts_with(prefix));
  auto jpeg = Base64Decode(pf->DataURL.substr(prefix.size()));
  ASSERT_TRUE(jpeg);
  // The bytes with which a JPEG file starts.
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  EXPECT_EQ(pf->Geometry.Width, 720);
  EXPECT_EQ(pf->Geometry.Height, 1280);
  EXPECT_EQ(pf->Geometry.Subtitle.FontSizePx, 72);

  const Error noProject = errors::New("store: no project is open");
  auto failed = PreviewFrameFor(Context::Background(), frames,
                                [&]() -> Result<model::StateSnapshot> { return Fail(noProject); }, 0, "");
  ASSERT_FALSE(failed);
  // The caller gets the store's own error, still recognisable by errors::Is.
  EXPECT_TRUE(errors::Is(failed.error(), noProject));
  EXPECT_EQ(frames.specs.size(), 1u);  // no frame was asked for

  // Past the end of the source there is no frame: an error, not an empty
  // data URL.
  auto past = PreviewFrameFor(Context::Background(), frames, [&]() -> Result<model::StateSnapshot> { return snap; },
                              60000, "");
  ASSERT_FALSE(past);
  EXPECT_TRUE(errors::Is(past.error(), media::ErrNoFrame)) << past.error().message();
  // The largest possible position has to end in an error as well.
  auto far = RenderPreview(Context::Background(), frames, INT64_MAX, "x", project_, {});
  EXPECT_FALSE(far.Jpeg);

  snap.Project.VideoPath = env_.dir + "/missing.mp4";
  failed = PreviewFrameFor(Context::Background(), frames, [&]() -> Result<model::StateSnapshot> { return snap; }, 0, "");
  ASSERT_FALSE(failed);
  EXPECT_NE(errors::As<media::RunError>(failed.error()), nullptr);
}

}  // namespace
}  // namespace tavrel::render
