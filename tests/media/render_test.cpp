#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "fixture.hpp"
#include "media/internal.hpp"

using namespace std::chrono_literals;

namespace tavrel::media {
namespace {

using testing::RecordingRunner;
using testing::TempDir;
using V = std::vector<std::string>;

// The returned pointer does not own the runner, as its deleter does nothing. The runner must
// outlive the MP4 that gets it, so tests declare the runner first.
std::shared_ptr<const ProcessRunner> borrow(const RecordingRunner& r) {
  return std::shared_ptr<const ProcessRunner>(&r, [](const ProcessRunner*) {});
}

// Gives the value after the first occurrence of a flag; for -i, which is repeated when there is a
// banner, that is the source. A flag that is absent or last yields a text naming it, so the
// failing comparison explains itself and nothing past the end is read.
std::string argAfter(const V& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "<missing " + flag + ">" : *(it + 1);
}

// The ffmpeg runs among the calls: the source probe that precedes each one
// and the check of the rendered file that follows it are left out (see
// PixelShapeIsProbedUnlessGiven).
std::vector<RecordingRunner::Call> rendersOf(const RecordingRunner& fake) {
  // Order is kept, so index 0 is the first render or preview that was asked for.
  std::vector<RecordingRunner::Call> out;
  for (auto& c : fake.calls())
    if (c.stage != "probe" && c.stage != "verify") out.push_back(std::move(c));
  return out;
}

// A render description built field by field over defaults: the first
// second of "/src/in.mp4" onto the 9:16 canvas, into "/out/clip_001.mp4",
// with no banner, no script and the default quality. A test sets only the
// fields it is about.
class Spec {
 public:
  Spec() {
    s_.VideoPath = "/src/in.mp4";
    s_.OutPath = "/out/clip_001.mp4";
    s_.StartMs = 0;
    s_.EndMs = 1000;
    s_.Aspect = {9, 16};
  }
  Spec& video(std::string path) { return set(s_.VideoPath, std::move(path)); }
  Spec& out(std::string path) { return set(s_.OutPath, std::move(path)); }
  Spec& range(int64_t startMs, int64_t endMs) {
    s_.StartMs = startMs;
    return set(s_.EndMs, endMs);
  }
  Spec& aspect(int64_t w, int64_t h) { return set(s_.Aspect, model::Aspect{w, h}); }
  Spec& canvas(int64_t w, int64_t h) {
    s_.CanvasWidth = w;
    return set(s_.CanvasHeight, h);
  }
  // A banner `widthPct` of the canvas wide, centred at (xPct, yPct).
  Spec& banner(std::string path, int64_t widthPct = 50, double xPct = 50, double yPct = 10) {
    return set(s_.Banner, model::BannerConfig{std::move(path), widthPct, xPct, yPct, "", 0});
  }
  Spec& bannerAnchor(std::string anchor, int64_t marginPx) {
    s_.Banner.Anchor = std::move(anchor);
    return set(s_.Banner.MarginPx, marginPx);
  }
  Spec& script(std::string assPath) { return set(s_.AssPath, std::move(assPath)); }
  Spec& crf(int64_t crf) { return set(s_.Crf, crf); }
  Spec& pixelShape(std::string sampleAspect) { return set(s_.SampleAspect, std::move(sampleAspect)); }

  operator CutRenderSpec() const { return s_; }

 private:
  template <class T, class V>
  Spec& set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }
  CutRenderSpec s_;
};

TEST(CutRender, CanvasBannerCrfAndTimesTable) {
  struct Case {
    std::string name;
    CutRenderSpec spec;
    CanvasSize canvas;            // expected canvas
    std::string graphHas;         // expected piece of the filter graph, if any
    std::vector<std::pair<std::string, std::string>> argPairs;  // flag -> value
  };
  auto banner = [](int64_t widthPct, double x, double y) { return Spec().banner("/b/banner.png", widthPct, x, y); };
  std::vector<Case> cases = {
      {"explicit odd canvas", Spec().canvas(721, 1281), {722, 1282}, "crop=722:1282", {}},
      {"explicit tiny canvas", Spec().canvas(1, 1), {2, 2}, "crop=2:2", {}},
      {"explicit width only falls back", Spec().canvas(500, 0).aspect(16, 9), {1280, 720}, "", {}},
      {"aspect 0x0 is 9:16", Spec().aspect(0, 0), {720, 1280}, "scale=720:1280:force", {}},
      {"aspect negative is 9:16", Spec().aspect(-4, 3), {720, 1280}, "", {}},
      {"aspect 1920x1080", Spec().aspect(1920, 1080), {1280, 720}, "", {}},
      {"aspect 1:1", Spec().aspect(1, 1), {720, 720}, "", {}},
      {"aspect 4:5", Spec().aspect(4, 5), {720, 900}, "", {}},
      {"aspect 4:3", Spec().aspect(4, 3), {960, 720}, "", {}},
      {"aspect 11:7 made even", Spec().aspect(11, 7), {1132, 720}, "crop=1132:720", {}},
      {"extreme aspect clamped", Spec().aspect(INT64_MAX, 1), {16384, 720}, "", {}},
      {"extreme portrait clamped", Spec().aspect(1, INT64_MAX), {720, 16384}, "", {}},
      {"huge explicit canvas clamped", Spec().canvas(INT64_MAX, INT64_MAX), {16384, 16384}, "", {}},
      {"huge banner width clamped", banner(INT64_MAX, 50, 10), {720, 1280}, "[1:v]scale=7200:-2[bn]", {}},
      {"banner 150% kept", banner(150, 50, 10), {720, 1280}, "[1:v]scale=1080:-2[bn]", {}},
      {"banner 33% of 720", banner(33, 50, 10), {720, 1280}, "[1:v]scale=237:-2[bn]", {{"-i", "/src/in.mp4"}}},
      {"banner 0% is full width", banner(0, 50, 10), {720, 1280}, "[1:v]scale=720:-2[bn]", {}},
      {"banner at 0,0 is centred", banner(50, 0, 0), {720, 1280}, "overlay=W*50/100-w/2:H*50/100-h/2[preb]", {}},
      {"banner x 0 kept when y set", banner(50, 0, 10), {720, 1280}, "overlay=W*0/100-w/2:H*10/100-h/2[preb]", {}},
      {"banner x clamped", banner(50, 150, 20), {720, 1280}, "overlay=W*100/100-w/2:H*20/100-h/2", {}},
      {"banner y clamped below", banner(50, 30, -5), {720, 1280}, "overlay=W*30/100-w/2:H*0/100-h/2", {}},
      {"banner fractional x", banner(50, 12.5, 40), {720, 1280}, "overlay=W*12.5/100-w/2:H*40/100-h/2", {}},
      {"crf 0 means 20", Spec().crf(0), {720, 1280}, "", {{"-crf", "20"}}},
      {"crf negative means 20", Spec().crf(-3), {720, 1280}, "", {{"-crf", "20"}}},
      {"crf 18 kept", Spec().crf(18), {720, 1280}, "", {{"-crf", "18"}}},
      {"seek and duration", Spec().range(5000, 12500), {720, 1280}, "", {{"-ss", "5.000"}, {"-t", "7.500"}}},
      {"sub-second range", Spec().range(1999, 2000), {720, 1280}, "", {{"-ss", "1.999"}, {"-t", "0.001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CutRenderSpec& spec = c.spec;
    auto canvas = canvasFor(spec.Aspect, spec.CanvasWidth, spec.CanvasHeight);
    ASSERT_TRUE(canvas.has_value());
    EXPECT_EQ(*canvas, c.canvas);

    RecordingRunner fake;
    MP4 mp4("ffmpeg", "ffprobe", borrow(fake));
    ASSERT_TRUE(mp4.CutAndRender(Context::Background(), spec, nullptr).has_value());
    ASSERT_EQ(rendersOf(fake).size(), 1u);
    const V args = rendersOf(fake)[0].args;
    std::string graph = argAfter(args, "-filter_complex");
    EXPECT_NE(graph.find(fmt::format("crop={}:{}", c.canvas.Width, c.canvas.Height)), std::string::npos) << graph;
    if (!c.graphHas.empty()) {
      EXPECT_NE(graph.find(c.graphHas), std::string::npos) << graph;
    }
    for (const auto& [flag, value] : c.argPairs) EXPECT_EQ(argAfter(args, flag), value) << flag;
  }
  EXPECT_EQ(CanvasDimensions({9, 16}), (CanvasSize{720, 1280}));
  EXPECT_EQ(CanvasDimensions({16, 9}), (CanvasSize{1280, 720}));
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{{-3, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 4}, {720, 720}})
    EXPECT_EQ(even(in), want) << in;
}

TEST(CutRender, WorkedFilterGraph) {
  const CutRenderSpec spec =
      Spec().banner("/b/banner.png", 80, 50, 10).bannerAnchor("top", 12).script("/work/rendered/.render-1/clip_003.ass");
  EXPECT_EQ(*buildFilterGraph(720, 1280, spec),
            "[0:v]split=2[bg][fg];[bg]scale=720:1280:force_original_aspect_ratio=increase,crop=720:1280,"
            "boxblur=33:2[bgv];[fg]scale=720:1280:force_original_aspect_ratio=decrease[fgs];"
            "[bgv][fgs]overlay=(W-w)/2:(H-h)/2[base];[1:v]scale=576:-2[bn];"
            "[base][bn]overlay=W*50/100-w/2:H*10/100-h/2[preb];[preb]ass=filename='clip_003.ass'[vout]");

  EXPECT_EQ(*buildFilterGraph(1280, 720, Spec()),
            "[0:v]split=2[bg][fg];[bg]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,"
            "boxblur=33:2[bgv];[fg]scale=1280:720:force_original_aspect_ratio=decrease[fgs];"
            "[bgv][fgs]overlay=(W-w)/2:(H-h)/2[base];[base]null[vout]");

  EXPECT_TRUE(buildFilterGraph(720, 1280, Spec().banner("/b/banner.png", 25, 0, 0))->ends_with("[1:v]scale=180:-2[bn];[base][bn]overlay=W*50/100-w/2:H*50/100-h/2[preb];[preb]null[vout]"));
  EXPECT_EQ(formatPercent(50), "50");
  EXPECT_EQ(formatPercent(12.5), "12.5");
  EXPECT_EQ(formatPercent(0.1), "0.1");
  EXPECT_EQ(formatPercent(0.00001), "0.00001");
}

TEST(CutRender, FullArgumentListsAndProgress) {
  const CutRenderSpec spec = Spec().range(2000, 3000).banner("/b/banner.png", 80).crf(23);
  RecordingRunner fake;
  fake.lines = {"frame=10", "out_time_us=250000", "out_time_ms=250000", "out_time_us=750000", "progress=continue",
                "out_time_us=1000000", "progress=end"};
  MP4 mp4("/ff/ffmpeg", "/ff/ffprobe", borrow(fake));
  std::vector<double> progress;
  auto out = mp4.CutAndRender(Context::Background(), spec, [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "/out/clip_001.mp4");
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.25, 0.75, 1, 1}));

  auto graph = *buildFilterGraph(720, 1280, spec);
  auto calls = rendersOf(fake);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stage, "render");
  EXPECT_EQ(calls[0].dir, "");
  EXPECT_EQ(calls[0].args,
            (V{"/ff/ffmpeg", "-v", "error", "-y", "-ss", "2.000", "-i", "/src/in.mp4", "-i", "/b/banner.png", "-t",
               "1.000", "-filter_complex", graph, "-map", "[vout]", "-map", "0:a?", "-c:v", "libx264", "-preset",
               "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
               "+faststart", "-progress", "pipe:1", "-nostats", "/out/clip_001.mp4"}));

  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 2500).has_value());
  calls = rendersOf(fake);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].stage, "preview");
  EXPECT_EQ(calls[1].args, (V{"/ff/ffmpeg", "-v", "error", "-ss", "2.500", "-i", "/src/in.mp4", "-i", "/b/banner.png",
                              "-filter_complex", graph, "-map", "[vout]", "-frames:v", "1", "-an", "-f",
                              "image2pipe", "-c:v", "mjpeg", "pipe:1"}));
}

TEST(CutRender, PixelShapeIsProbedUnlessGiven) {
  struct Case {
    std::string text, want;
  } shapes[] = {{"32:27", "32:27"}, {"64:54", "32:27"}, {"8/9", "8:9"}, {"1:1", ""}, {"0:1", ""},
                {"N/A", ""},        {"", ""},           {"-32:27", ""}, {"32:0", ""}, {"4:3x", ""}};
  for (const auto& c : shapes) EXPECT_EQ(nonSquareAspect(c.text), c.want) << c.text;

  RecordingRunner fake;
  fake.output = R"({"programs":[],"streams":[{"sample_aspect_ratio":"32:27"}]})";
  MP4 mp4("/ff/ffmpeg", "/ff/ffprobe", borrow(fake));
  ASSERT_TRUE(mp4.CutAndRender(Context::Background(), Spec(), nullptr));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].stage, "probe");
  EXPECT_EQ(calls[0].args, (V{"/ff/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=sample_aspect_ratio:format=duration", "-print_format", "json", "/src/in.mp4"}));
  EXPECT_EQ(calls[2].stage, "verify");
  EXPECT_EQ(calls[2].args, (V{"/ff/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_type,nb_frames,nb_read_packets,duration:format=duration",
                              "-print_format", "json", "/out/clip_001.mp4"}));
  // Non-square pixels are made square first; everything after is as usual.
  std::string square = *buildFilterGraph(720, 1280, Spec());
  std::string graph = argAfter(calls[1].args, "-filter_complex");
  EXPECT_EQ(graph, "[0:v]scale=trunc(iw*sar/2)*2:ih,setsar=1," + square.substr(5));

  // Square, unknown or unreadable shapes keep the plain graph; a known
  // shape is not asked again.
  for (const char* answer : {R"({"streams":[{"sample_aspect_ratio":"1:1"}]})", R"({"streams":[]})", "garbage"}) {
    RecordingRunner f;
    f.output = answer;
    MP4 m("ffmpeg", "ffprobe", borrow(f));
    ASSERT_TRUE(m.RenderFrame(Context::Background(), Spec(), 0));
    EXPECT_EQ(argAfter(f.calls().back().args, "-filter_complex"), square) << answer;
  }
  // An existing source is probed once while it stays the same file.
  TempDir dir;
  testing::writeFile(dir.file("in.mp4"), "video");
  const CutRenderSpec real = Spec().video(dir.file("in.mp4"));
  RecordingRunner cached;
  cached.output = R"({"streams":[{"sample_aspect_ratio":"8:9"}]})";
  MP4 c("ffmpeg", "ffprobe", borrow(cached));
  auto probes = [&] {
    size_t n = 0;
    for (const auto& call : cached.calls()) n += call.stage == "probe";
    return n;
  };
  ASSERT_TRUE(c.RenderFrame(Context::Background(), real, 0));
  ASSERT_TRUE(c.RenderFrame(Context::Background(), real, 40));
  EXPECT_EQ(probes(), 1u);
  EXPECT_TRUE(argAfter(cached.calls().back().args, "-filter_complex").starts_with("[0:v]scale=trunc(iw*sar/2)*2"));
  testing::writeFile(real.VideoPath, "another video");
  ASSERT_TRUE(c.RenderFrame(Context::Background(), real, 0));
  EXPECT_EQ(probes(), 2u);

  RecordingRunner given;
  MP4 g("ffmpeg", "ffprobe", borrow(given));
  ASSERT_TRUE(g.CutAndRender(Context::Background(), Spec().pixelShape("1:1"), nullptr));
  ASSERT_EQ(given.calls().size(), 2u);
  EXPECT_EQ(given.calls()[0].stage, "render");
  EXPECT_EQ(given.calls()[1].stage, "verify");
}

TEST(CutRender, BannerNamesAreTakenLiterally) {
  struct Case {
    std::string path;
    V before;  // what precedes "-i" banner
  } cases[] = {
      {"/b/logo%03d.png", {"-f", "image2", "-pattern_type", "none"}},
      {"/b/100%wool/logo.png", {"-f", "image2", "-pattern_type", "none"}},
      {"/b/logo%d.GIF", {}},  // GIFs have their own demuxer, which reads names literally
      {"/b/plain.png", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CutRenderSpec spec = Spec().banner(c.path).pixelShape("1:1");
    RecordingRunner fake;
    MP4 mp4("ffmpeg", "ffprobe", borrow(fake));
    ASSERT_TRUE(mp4.CutAndRender(Context::Background(), spec, nullptr));
    ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 0));
    for (const auto& call : rendersOf(fake)) {
      auto at = std::find(call.args.begin(), call.args.end(), c.path);
      ASSERT_NE(at, call.args.end());
      V want = c.before;
      want.push_back("-i");
      auto from = at - static_cast<std::ptrdiff_t>(want.size());
      EXPECT_EQ(V(from, at), want);
      EXPECT_EQ(*(from - 1), "/src/in.mp4");  // right after the source input
    }
  }
}

TEST(CutRender, NoVideoFrameIsAFailure) {
  RecordingRunner fake;
  fake.lines = {"frame=0", "out_time_us=500000", "progress=continue", "frame=0", "progress=end"};
  MP4 mp4("ffmpeg", "ffprobe", borrow(fake));
  auto out = mp4.CutAndRender(Context::Background(), Spec(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrNoVideoFrame));
  EXPECT_EQ(out.error().message(), "ffmpeg: render produced no video frame");

  fake.lines = {"frame=0", "progress=continue", "frame=3", "progress=end"};
  EXPECT_TRUE(mp4.CutAndRender(Context::Background(), Spec(), nullptr));
}

TEST(CutRender, InvalidSpecStartsNothing) {
  struct Case {
    std::string name;
    CutRenderSpec spec;
  };
  std::vector<Case> cases = {
      {"no video", Spec().video("")},
      {"no output", Spec().out("")},
      {"empty range", Spec().range(4000, 4000)},
      {"negative range", Spec().range(5000, 4000)},
      {"negative start", Spec().range(-1, 4000)},
      {"start far below zero", Spec().range(INT64_MIN, INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner fake;
    MP4 mp4("ffmpeg", "ffprobe", borrow(fake));
    auto res = mp4.CutAndRender(Context::Background(), c.spec, nullptr);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), ErrInvalidCutSpec));
    EXPECT_EQ(res.error().message(), "ffmpeg: cut spec requires video path, output path and a positive duration");
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(CutRender, ScriptFolderBecomesTheWorkingFolder) {
  char cwdBuf[PATH_MAX];
  ASSERT_NE(::getcwd(cwdBuf, sizeof cwdBuf), nullptr);
  std::string cwd = cwdBuf;
  // A path under the current folder as the platform writes it.
  auto under = [&](std::string rel) {
#ifdef _WIN32
    std::replace(rel.begin(), rel.end(), '/', '\\');
    return cwd + "\\" + rel;
#else
    return cwd + "/" + rel;
#endif
  };
#ifdef _WIN32
  const std::string tmpX = cwd.substr(0, 2) + "\\tmp\\x";  // the current drive's
#else
  const std::string tmpX = "/tmp/x";
#endif
  EXPECT_EQ(assWorkDir(""), "");
  EXPECT_EQ(assWorkDir("clip_001.ass"), "");
  EXPECT_EQ(assWorkDir("./clip_001.ass"), "");
  EXPECT_EQ(assWorkDir("/tmp/x/clip_001.ass"), tmpX);
  EXPECT_EQ(assWorkDir("subs/clip_001.ass"), under("subs"));
  EXPECT_EQ(assFilterArg("/tmp/x/preview.ass"), "preview.ass");

  const CutRenderSpec spec =
      Spec().video("media/in.mp4").out("out/clip_001.mp4").banner("art/banner.png").script("subs/clip_001.ass");
  RecordingRunner fake;
  MP4 mp4("ffmpeg", "ffprobe", borrow(fake));
  auto out = mp4.CutAndRender(Context::Background(), spec, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, under("out/clip_001.mp4"));
  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 0).has_value());
  for (const auto& call : rendersOf(fake)) {
    EXPECT_EQ(call.dir, under("subs"));
    EXPECT_EQ(argAfter(call.args, "-ss"), "0.000");
    auto firstInput = std::find(call.args.begin(), call.args.end(), "-i");
    ASSERT_NE(firstInput, call.args.end());
    EXPECT_EQ(*(firstInput + 1), under("media/in.mp4"));
    EXPECT_EQ(*(firstInput + 3), under("art/banner.png"));
    EXPECT_TRUE(argAfter(call.args, "-filter_complex").ends_with("[preb]ass=filename='clip_001.ass'[vout]"));
  }

  // Without a script folder, relative paths are passed as they are.
  const CutRenderSpec bare = Spec().video("media/in.mp4").script("clip_001.ass");
  RecordingRunner fake2;
  MP4 mp42("ffmpeg", "ffprobe", borrow(fake2));
  ASSERT_TRUE(mp42.CutAndRender(Context::Background(), bare, nullptr).has_value());
  EXPECT_EQ(rendersOf(fake2)[0].dir, "");
  EXPECT_EQ(argAfter(rendersOf(fake2)[0].args, "-i"), "media/in.mp4");
}

// --- real ffmpeg -------------------------------------------------------------

// An ASS script for a canvas with one cue drawn as a large block of text
// around (360, 1000).
std::string cueScript(int w, int h) {
  // The script's resolution equals the canvas, so positions in it are canvas pixels. Doubled
  // braces come out as single ones. The position tag is 14 characters long, a number that the
  // tests which move the cue rely on. The cue lasts 30 seconds, longer than the sources made here.
  return fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nWrapStyle: 0\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,Inter,110,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,6,0,5,0,0,0,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:00.00,0:00:30.00,Default,,0,0,0,,{{\\pos(360,1000)}}WWWW\n",
      w, h);
}

// Each test gets a new fixture object and so a temporary folder of its own. Its mp4_ starts real
// processes; tests that need to count or replace them build a second MP4.
class RealRender : public ::testing::Test {
 protected:
  TempDir dir_;
  MP4 mp4_ = NewForPaths("ffmpeg", "ffprobe");
};

// ffmpeg's exit status is not trusted: a stand-in that exits 0 after
// writing what a failing ffmpeg leaves behind gets no clip from the check
// with the real ffprobe.
TEST_F(RealRender, WrittenFileIsCheckedBeforeItCounts) {
  TAVREL_POSIX_ONLY("a shell script stands in for ffmpeg");
  const std::string good = testing::makeSource(dir_, "good.mp4", 1, 160, 120, true);
  const std::string shortOne = testing::makeSource(dir_, "short.mp4", 0.2, 160, 120, false);
  // A full disk while ffmpeg writes the index at the end: data, no "moov".
  const std::string noIndex = dir_.file("noindex.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", noIndex});
  {
    auto bytes = fs::readFile(noIndex);
    ASSERT_TRUE(bytes);
    const size_t moov = bytes->find("moov");
    ASSERT_NE(moov, std::string::npos);
    testing::writeFile(noIndex, bytes->substr(0, moov - 4));
  }
  const std::string audioOnly = dir_.file("audio.m4a");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                    "aac", audioOnly});
  testing::writeFile(dir_.file("junk.bin"), std::string(4096, 'j'));

  struct Case {
    std::string name;
    std::string copy;   // what the stand-in leaves at the output path ("" for nothing)
    bool frameLine;     // whether it reports a frame on its progress pipe
    std::string error;  // expected message prefix; "" for success
  };
  const std::string bad = "ffmpeg: rendered file is unreadable: ";
  std::vector<Case> cases = {
      {"a real clip of the range", good, true, ""},
      {"junk bytes", dir_.file("junk.bin"), true, bad},
      {"nothing written", "", true, bad},
      {"no index (full disk at the trailer)", noIndex, true,
       bad + "moov atom not found; Invalid data found when processing input"},
      {"no video stream", audioOnly, true, bad + "no video stream"},
      {"far shorter than the range", shortOne, true, bad + "it lasts 0.200 s instead of 1.000 s"},
      {"no frame line seen", good, false, "ffmpeg: render produced no video frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string standIn = dir_.file("ffmpeg-standin");
    std::string body = "for a; do out=\"$a\"; done\nrm -f \"$out\"\n";
    if (!c.copy.empty()) body += "cp '" + c.copy + "' \"$out\"\n";
    if (c.frameLine) body += "echo frame=25\necho progress=end\n";
    body += "exit 0\n";
    testing::writeScript(standIn, body);
    MP4 mp4(standIn, "ffprobe", ExecRunner());
    auto out = mp4.CutAndRender(Context::Background(), Spec().video(good).out(dir_.file("out.mp4")).pixelShape("1:1"),
                                nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.error)) << out.error().message();
    EXPECT_TRUE(errors::Is(out.error(), c.frameLine ? ErrUnreadableRender : ErrNoVideoFrame));
  }
}

TEST_F(RealRender, ClipsAreH264AacOnTheCanvasWithTheirDuration) {
  std::string withAudio = testing::makeSource(dir_, "a.mp4", 3, 320, 240, true);
  std::string silent = testing::makeSource(dir_, "s.mp4", 2, 320, 240, false);
  std::string banner = testing::makePNG(dir_, "banner.png", 200, 50, "red");
  ASSERT_TRUE(fs::mkdirAll(dir_.file("subs")));
  testing::writeFile(dir_.file("subs/clip_001.ass"), cueScript(720, 1280));

  struct Case {
    std::string name;
    CutRenderSpec spec;
    int width, height;
    bool audio;
  };
  std::vector<Case> cases = {
      {"portrait with banner and script",
       Spec().video(withAudio).out(dir_.file("clip_001.mp4")).range(500, 2000).script(dir_.file("subs/clip_001.ass"))
           .banner(banner, 60),
       720, 1280, true},
      {"landscape, silent source",
       Spec().video(silent).out(dir_.file("clip_002.mp4")).range(0, 1200).aspect(16, 9).crf(30), 1280, 720, false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> progress;
    auto out = mp4_.CutAndRender(Context::Background(), c.spec, [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.spec.OutPath);
    json::Value info = testing::probeJSON(*out);
    bool video = false, audio = false;
    for (const auto& s : info.find("streams")->asArray()) {
      std::string type = s.find("codec_type")->asString();
      if (type == "video") {
        video = true;
        EXPECT_EQ(s.find("codec_name")->asString(), "h264");
        EXPECT_EQ(s.find("width")->asNumber(), c.width);
        EXPECT_EQ(s.find("height")->asNumber(), c.height);
        EXPECT_EQ(s.find("pix_fmt")->asString(), "yuv420p");
        double dur = std::stod(s.find("duration")->asString());
        EXPECT_NEAR(dur * 1000, double(c.spec.EndMs - c.spec.StartMs), 40.0);  // one frame at 25 fps
      } else if (type == "audio") {
        audio = true;
        EXPECT_EQ(s.find("codec_name")->asString(), "aac");
      }
    }
    EXPECT_TRUE(video);
    EXPECT_EQ(audio, c.audio);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
  }
}

TEST_F(RealRender, FailedAndCancelledRenders) {
  testing::writeFile(dir_.file("broken.mp4"), "not a video at all");
  CutRenderSpec spec = Spec().video(dir_.file("broken.mp4")).out(dir_.file("out.mp4"));
  auto bad = mp4_.CutAndRender(Context::Background(), spec, nullptr);
  ASSERT_FALSE(bad.has_value());
  const RunError* r = errors::As<RunError>(bad.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Stage, "render");
  EXPECT_GT(r->ExitCode, 0);
  EXPECT_FALSE(r->Stderr.empty());
  EXPECT_TRUE(bad.error().message().starts_with(fmt::format("ffmpeg render failed (exit {}): ", r->ExitCode)));

  // A render long enough to be interrupted: ten seconds onto a large canvas.
  spec.VideoPath = testing::makeSource(dir_, "long.mp4", 10, 320, 240, true);
  spec.EndMs = 10000;
  spec.CanvasWidth = 1080;
  spec.CanvasHeight = 1920;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 400ms);
  auto began = std::chrono::steady_clock::now();
  auto cancelled = mp4_.CutAndRender(ctx, spec, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrDeadlineExceeded));
  EXPECT_EQ(errors::As<RunError>(cancelled.error()), nullptr);
  cancel();
}

TEST_F(RealRender, PreviewFramesBurnInBannerAndCue) {
  std::string src = testing::makeSource(dir_, "a.mp4", 2, 320, 240, false);
  std::string banner = testing::makePNG(dir_, "banner.png", 200, 50, "white");
  ASSERT_TRUE(fs::mkdirAll(dir_.file("subs")));
  testing::writeFile(dir_.file("subs/preview.ass"), cueScript(720, 1280));

  const CutRenderSpec plain = Spec().video(src);
  const CutRenderSpec withBanner = Spec().video(src).banner(banner);  // 360x90 centred at (360, 128)
  const CutRenderSpec withCue = Spec().video(src).script(dir_.file("subs/preview.ass"));

  auto frame = [&](const CutRenderSpec& s) {
    auto jpeg = mp4_.RenderFrame(Context::Background(), s, 1000);
    EXPECT_TRUE(jpeg.has_value()) << (jpeg ? "" : jpeg.error().message());
    return testing::decodeJPEG(dir_, jpeg ? *jpeg : "");
  };
  testing::Gray base = frame(plain), b = frame(withBanner), q = frame(withCue);
  for (const auto* g : {&base, &b, &q}) {
    ASSERT_EQ(g->width, 720);
    ASSERT_EQ(g->height, 1280);
  }
  // The banner region changes; the bottom half does not.
  EXPECT_GT(base.diff(b, 190, 90, 530, 166), 40);
  EXPECT_LT(base.diff(b, 0, 640, 720, 1280), 1.5);
  // The cue region changes; the top third does not.
  EXPECT_GT(base.diff(q, 160, 950, 560, 1050), 25);
  EXPECT_LT(base.diff(q, 0, 0, 720, 420), 1.5);

  // A banner whose name looks like an image-sequence pattern.
  std::string odd = dir_.file("logo%03d.png");
  ASSERT_EQ(std::rename(banner.c_str(), odd.c_str()), 0);
  CutRenderSpec oddBanner = withBanner;
  oddBanner.Banner.ImagePath = odd;
  testing::Gray o = frame(oddBanner);
  EXPECT_LT(b.diff(o, 0, 0, 720, 1280), 0.5);

  auto past = mp4_.RenderFrame(Context::Background(), plain, 60000);
  ASSERT_TRUE(past.has_value());  // no frame past the end is not an error here
  EXPECT_TRUE(past->empty());
}

// The same pattern stored two ways: 720x480 with 32:27 pixels, and 852x480
// with square ones. Both are displayed 16:9.
class Anamorphic : public RealRender {
 protected:
  // The pattern is squeezed from 852 to 720 columns and marked with 32:27 pixels, which tells a
  // player to widen it again to 853.3. Both files therefore show the same picture, and a correct
  // composition must not depend on which one is used.
  void SetUp() override {
    const std::string pattern = "testsrc2=size=852x480:rate=25:duration=2";
    testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", pattern, "-vf", "scale=720:480,setsar=32/27",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", ana_});
    testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", pattern, "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", square_});
  }
  // These initialisers use dir_, which is ready by then because the base class is constructed
  // first. SetUp runs later still, so both paths are set when the files are made.
  std::string ana_ = dir_.file("ana.mp4"), square_ = dir_.file("square.mp4");
};

TEST_F(Anamorphic, SourcesAreComposedAsDisplayed) {
  ASSERT_EQ(mp4_.SampleAspect(Context::Background(), ana_).value(), "32:27");
  ASSERT_EQ(mp4_.SampleAspect(Context::Background(), square_).value(), "1:1");

  const CutRenderSpec spec = Spec().video(ana_).out(dir_.file("clip.mp4"));
  ASSERT_TRUE(mp4_.CutAndRender(Context::Background(), spec, nullptr));
  const json::Value probed = testing::probeJSON(spec.OutPath);  // outlives the loop over its streams
  for (const auto& st : probed.find("streams")->asArray()) {
    if (st.find("codec_type")->asString() != "video") continue;
    EXPECT_EQ(st.find("width")->asNumber(), 720);
    EXPECT_EQ(st.find("height")->asNumber(), 1280);
    const json::Value* sar = st.find("sample_aspect_ratio");
    EXPECT_TRUE(!sar || sar->asString() == "1:1") << (sar ? sar->asString() : "");
    const json::Value* dar = st.find("display_aspect_ratio");
    EXPECT_TRUE(!dar || dar->asString() == "9:16") << (dar ? dar->asString() : "");
  }

  // The preview of the anamorphic source matches the square one; read as
  // square pixels (the old way) it would not.
  auto frame = [&](const std::string& src, const std::string& shape) {
    auto jpeg = mp4_.RenderFrame(Context::Background(), Spec().video(src).pixelShape(shape), 500);
    EXPECT_TRUE(jpeg && !jpeg->empty());
    return testing::decodeJPEG(dir_, jpeg ? *jpeg : "");
  };
  testing::Gray ref = frame(square_, ""), asDisplayed = frame(ana_, ""), stretched = frame(ana_, "1:1");
  ASSERT_EQ(asDisplayed.width, 720);
  ASSERT_EQ(asDisplayed.height, 1280);
  const double good = ref.diff(asDisplayed, 0, 0, 720, 1280), bad = ref.diff(stretched, 0, 0, 720, 1280);
  EXPECT_LT(good * 3, bad) << good << " vs " << bad;
}

// Real processes, with every command line kept.
class CountingRunner : public ProcessRunner {
 public:
  Result<void> Run(const Context& ctx, std::string_view stage, const std::string& dir, const V& args,
                   const LineFunc& onLine) const override {
    // Recorded before the process starts, so commands that fail are counted as well.
    keep(args);
    return ExecRunner()->Run(ctx, stage, dir, args, onLine);
  }
  Result<std::string> Output(const Context& ctx, std::string_view stage, const std::string& dir,
                             const V& args) const override {
    keep(args);
    auto out = ExecRunner()->Output(ctx, stage, dir, args);
    // The hook runs after the process has ended but before the MP4 gets the result, so a test can
    // change the files a command wrote before they are read. It is skipped when the command fails.
    if (out && afterOutput) afterOutput(args);
    return out;
  }
  // Whether the last command read `path`.
  bool lastRead(const std::string& path) const {
    std::lock_guard lock(mu_);
    // Matches a complete argument, so a path inside a longer argument, such as a filter graph, is
    // not found. Before the first command the answer is false.
    return !calls_.empty() && std::find(calls_.back().begin(), calls_.back().end(), path) != calls_.back().end();
  }
  // How many commands ran.
  size_t runs() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Called after each successful Output, with its arguments.
  std::function<void(const V&)> afterOutput;

 private:
  void keep(const V& args) const {
    std::lock_guard lock(mu_);
    calls_.push_back(args);
  }
  // The runner's methods are const, so the list and its lock have to be mutable. The lock lets
  // commands be recorded from several threads.
  mutable std::mutex mu_;
  mutable std::vector<V> calls_;
};

TEST_F(RealRender, PreviewAtAKeptPositionComposesWithoutDecodingTheSource) {
  TAVREL_POSIX_ONLY("the in-process composition is not in the Windows build");
  std::string square = testing::makeSource(dir_, "a.mp4", 3, 320, 240, false);
  std::string ana = dir_.file("ana.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=852x480:rate=25:duration=2",
                    "-vf", "scale=720:480,setsar=32/27", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                    "yuv420p", ana});
  std::string banner = testing::makePNG(dir_, "banner.png", 200, 50, "white");
  ASSERT_TRUE(fs::mkdirAll(dir_.file("subs")));
  const std::string script = dir_.file("subs/preview.ass");
  auto counting = std::make_shared<CountingRunner>();
  MP4 mp4("ffmpeg", "ffprobe", counting);
  auto noPassFiles = [&] {
    for (const char* f : {"subs/source-frame.nut", "subs/banner.nut"})
      EXPECT_FALSE(fs::exists(dir_.file(f))) << f;
  };

  for (const std::string& src : {square, ana}) {
    SCOPED_TRACE(src);
    forgetSourceFrames();
    const CutRenderSpec spec = Spec().video(src).script(script);
    auto frame = [&](const CutRenderSpec& s, int64_t ms) {
      auto jpeg = mp4.RenderFrame(Context::Background(), s, ms);
      EXPECT_TRUE(jpeg.has_value()) << (jpeg ? "" : jpeg.error().message());
      return jpeg ? *jpeg : std::string();
    };

    testing::writeFile(script, cueScript(720, 1280));
    const std::string first = frame(spec, 1000);
    EXPECT_TRUE(counting->lastRead(src));
    noPassFiles();

    // Another style, another banner: the same position is composed from
    // the kept background; only the new banner is decoded, by ffmpeg.
    std::string moved = cueScript(720, 1280);
    moved.replace(moved.find("\\pos(360,1000)"), 14, "\\pos(360,300)");
    testing::writeFile(script, moved);
    CutRenderSpec restyled = Spec().video(src).script(script).banner(banner);
    size_t before = counting->runs();
    const std::string kept = frame(restyled, 1000);
    EXPECT_EQ(counting->runs(), before + 1);
    EXPECT_TRUE(counting->lastRead(banner));
    EXPECT_FALSE(counting->lastRead(src));
    noPassFiles();
    // Then a drag with that banner starts no process at all.
    restyled.Banner.YPct = 70;
    before = counting->runs();
    const std::string dragged = frame(restyled, 1000);
    EXPECT_EQ(counting->runs(), before);
    EXPECT_NE(dragged, kept);
    restyled.Banner.YPct = 10;
    EXPECT_EQ(frame(restyled, 1000), kept);

    forgetSourceFrames();
    const std::string fresh = frame(restyled, 1000);
    EXPECT_TRUE(counting->lastRead(src));
    EXPECT_EQ(kept, fresh);  // the same bytes
    EXPECT_NE(kept, first);

    // A new position decodes the source once.
    (void)frame(spec, 1400);
    EXPECT_TRUE(counting->lastRead(src));
    before = counting->runs();
    (void)frame(spec, 1400);
    EXPECT_EQ(counting->runs(), before);
  }
  // The square source at 1000 ms is kept; made again at the same path, it
  // is another file.
  const CutRenderSpec spec = Spec().video(square).script(script);
  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 1000));
  size_t before = counting->runs();
  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 1000));
  EXPECT_EQ(counting->runs(), before);
  (void)fs::removeAll(square);
  testing::makeSource(dir_, "a.mp4", 3, 160, 120, false);
  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 1000));
  EXPECT_TRUE(counting->lastRead(square));

  // Past the end nothing is kept and nothing is drawn.
  auto past = mp4.RenderFrame(Context::Background(), spec, 60000);
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->empty());
  before = counting->runs();
  auto pastAgain = mp4.RenderFrame(Context::Background(), spec, 60000);
  ASSERT_TRUE(pastAgain.has_value());
  EXPECT_TRUE(pastAgain->empty());
  EXPECT_GT(counting->runs(), before);
  EXPECT_TRUE(counting->lastRead(square));
  noPassFiles();
}

// The in-process tail (banner overlay, subtitles, JPEG) over the kept
// background gives the bytes ffmpeg's whole graph gives from the source:
// square, anamorphic and 10-bit 4:4:4 sources, without a banner, with a PNG
// and with an animated GIF one, at new and at kept positions.
TEST_F(RealRender, InProcessCompositionGivesTheBytesOfTheWholeGraph) {
  TAVREL_POSIX_ONLY("the in-process composition is not in the Windows build");
  std::string square = testing::makeSource(dir_, "a.mp4", 3, 320, 240, false);
  std::string ana = dir_.file("ana.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=852x480:rate=25:duration=2",
                    "-vf", "scale=720:480,setsar=32/27", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                    "yuv420p", ana});
  std::string deep = dir_.file("deep.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p10le", deep});
  std::string png = testing::makePNG(dir_, "banner.png", 200, 50, "white");
  std::string gif = dir_.file("banner.gif");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=120x60:rate=10:duration=1",
                    gif});
  ASSERT_TRUE(fs::mkdirAll(dir_.file("subs")));
  const std::string script = dir_.file("subs/preview.ass");
  const std::string subs = std::filesystem::path(dir_.file("subs")).lexically_normal().string();
  auto counting = std::make_shared<CountingRunner>();
  MP4 mp4("ffmpeg", "ffprobe", counting);
  auto frame = [&](const CutRenderSpec& s, int64_t ms) {
    auto jpeg = mp4.RenderFrame(Context::Background(), s, ms);
    EXPECT_TRUE(jpeg.has_value()) << (jpeg ? "" : jpeg.error().message());
    return jpeg ? *jpeg : std::string();
  };
  // The one ffmpeg command of the whole graph, from the source.
  auto whole = [&](CutRenderSpec s, int64_t ms) {
    s.SampleAspect = *mp4_.SampleAspect(Context::Background(), s.VideoPath);
    CanvasSize c = *canvasFor(s.Aspect, 0, 0);
    auto out = ExecRunner()->Output(Context::Background(), StagePreview, subs,
                                    renderFrameArgs("ffmpeg", *buildFilterGraph(c.Width, c.Height, s), s, ms));
    EXPECT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->empty());
    return out ? *out : std::string();
  };
  auto at = [&](const char* pos) {
    std::string moved = cueScript(720, 1280);
    moved.replace(moved.find("\\pos(360,1000)"), 14, pos);
    testing::writeFile(script, moved);
  };

  struct Case {
    const char* name;
    const char* pos;
    model::BannerConfig banner;
  };
  const Case cases[] = {
      {"subtitle only", "\\pos(200,900)", {}},
      {"PNG banner", "\\pos(500,400)", {png, 40, 20, 80, "", 0}},
      {"GIF banner", "\\pos(360,640)", {gif, 60, 70, 30, "", 0}},
  };
  for (const std::string& src : {square, ana, deep}) {
    SCOPED_TRACE(src);
    forgetSourceFrames();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      CutRenderSpec s = Spec().video(src).script(script);
      s.Banner = c.banner;
      at(c.pos);
      const std::string want = whole(s, 1000);
      EXPECT_TRUE(frame(s, 1000) == want) << "not the bytes of the whole graph";
    }
    // Another canvas is another background: composed from the kept source
    // frame, without starting ffmpeg.
    const CutRenderSpec wide = Spec().video(src).script(script).aspect(16, 9);
    const size_t before = counting->runs();
    const std::string composed = frame(wide, 1000);
    EXPECT_EQ(counting->runs(), before);
    EXPECT_TRUE(composed == whole(wide, 1000)) << "not the bytes of the whole graph";
  }
}

// When the in-process graph cannot run on what ffmpeg wrote, the preview
// is the whole graph's, and nothing unusable is kept.
TEST_F(RealRender, UnusablePicturesFallBackToTheWholeGraph) {
  TAVREL_POSIX_ONLY("the in-process composition is not in the Windows build");
  std::string src = testing::makeSource(dir_, "a.mp4", 2, 320, 240, false);
  ASSERT_TRUE(fs::mkdirAll(dir_.file("subs")));
  const std::string script = dir_.file("subs/preview.ass");
  testing::writeFile(script, cueScript(720, 1280));
  auto counting = std::make_shared<CountingRunner>();
  counting->afterOutput = [](const V& args) {
    for (const auto& a : args)
      if (a.ends_with("/source-frame.nut")) testing::writeFile(a, "nut junk");
  };
  MP4 mp4("ffmpeg", "ffprobe", counting);
  const CutRenderSpec spec = Spec().video(src).script(script);
  forgetSourceFrames();
  auto jpeg = mp4.RenderFrame(Context::Background(), spec, 500);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  CutRenderSpec resolved = spec;
  resolved.SampleAspect = "1:1";
  const std::string subs = std::filesystem::path(dir_.file("subs")).lexically_normal().string();
  auto want = ExecRunner()->Output(Context::Background(), StagePreview, subs,
                                   renderFrameArgs("ffmpeg", *buildFilterGraph(720, 1280, resolved), resolved, 500));
  ASSERT_TRUE(want);
  EXPECT_TRUE(*jpeg == *want);
  EXPECT_TRUE(counting->lastRead(src));  // the whole graph ran last
  const size_t before = counting->runs();
  ASSERT_TRUE(mp4.RenderFrame(Context::Background(), spec, 500));
  EXPECT_EQ(counting->runs(), before + 2);  // nothing was kept
}

// Previews asked from several threads at once, each with its own script
// folder and style, at one kept position and at new ones.
TEST_F(RealRender, PreviewsComposeInParallel) {
  std::string src = testing::makeSource(dir_, "a.mp4", 3, 320, 240, false);
  std::string banner = testing::makePNG(dir_, "banner.png", 200, 50, "white");
  forgetSourceFrames();
  constexpr int kThreads = 4;
  std::vector<std::string> got(kThreads * 2), want(kThreads * 2);
  std::vector<CutRenderSpec> specs;
  for (int i = 0; i < kThreads; ++i) {
    const std::string folder = dir_.file(fmt::format("subs{}", i));
    ASSERT_TRUE(fs::mkdirAll(folder));
    std::string text = cueScript(720, 1280);
    text.replace(text.find("\\pos(360,1000)"), 14, fmt::format("\\pos(360,{})", 300 + 100 * i));
    testing::writeFile(folder + "/preview.ass", text);
    Spec s = Spec().video(src).script(folder + "/preview.ass");
    if (i % 2) s.banner(banner, 30 + 10 * i, 50, 20);
    specs.push_back(s);
  }
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto a = mp4_.RenderFrame(Context::Background(), specs[i], 1000);
        auto b = mp4_.RenderFrame(Context::Background(), specs[i], 200 + 100 * i);
        got[2 * i] = a ? *a : "error: " + a.error().message();
        got[2 * i + 1] = b ? *b : "error: " + b.error().message();
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    CutRenderSpec s = specs[i];
    s.SampleAspect = "1:1";
    const std::string graph = *buildFilterGraph(720, 1280, s);
    for (int j = 0; j < 2; ++j) {
      auto out = ExecRunner()->Output(Context::Background(), StagePreview, fs::dirName(s.AssPath),
                                      renderFrameArgs("ffmpeg", graph, s, j == 0 ? 1000 : 200 + 100 * i));
      ASSERT_TRUE(out);
      EXPECT_TRUE(got[2 * i + j] == *out) << "thread " << i << " frame " << j << ": "
                                          << got[2 * i + j].substr(0, 100);
    }
  }
}

TEST_F(RealRender, RangePastTheLastVideoFrameFails) {
  // Four seconds of 29.97 fps video with sound that runs on to five.
  std::string src = dir_.file("short-video.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001:duration=4",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", src});
  for (auto [start, end] : {std::pair<int64_t, int64_t>{3990, 4500}, {5000, 6000}}) {
    SCOPED_TRACE(start);
    auto out = mp4_.CutAndRender(
        Context::Background(), Spec().video(src).out(dir_.file(fmt::format("past-{}.mp4", start))).range(start, end),
        nullptr);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errors::Is(out.error(), ErrNoVideoFrame)) << out.error().message();
  }
  // Runs past the end, but has frames.
  EXPECT_TRUE(
      mp4_.CutAndRender(Context::Background(), Spec().video(src).out(dir_.file("inside.mp4")).range(3000, 4500), nullptr));
}

// A value with every character either parser reads specially comes out of
// both as it went in: ffmpeg opens the file it names.
TEST(FilterGraphValue, SurvivesTheGraphAndTheOptionParser) {
  EXPECT_EQ(filterGraphValue("C:/Tavrel/fonts"), R"(\'C:/Tavrel/fonts\')");
  EXPECT_EQ(filterGraphValue("it's [a],b;c\\d"), R"(\'it\'\\\'\'s \[a\]\,b\;c\\d\')");
  EXPECT_EQ(filterGraphValue(""), R"(\'\')");

  // The graph with a fonts folder: the ass filter's options stay one filter.
  CutRenderSpec spec;
  spec.AssPath = "/x/clip_001.ass";
  spec.FontsDir = "C:/Program Files/Tavrel/fonts";
  auto graph = buildFilterGraph(720, 1280, spec);
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->ends_with(R"([base]ass=filename='clip_001.ass':fontsdir=\'C:/Program Files/Tavrel/fonts\'[vout])"))
      << *graph;
  spec.FontsDir.clear();
  EXPECT_TRUE(buildFilterGraph(720, 1280, spec)->ends_with("[base]ass=filename='clip_001.ass'[vout]"));

#ifndef _WIN32  // the movie filter reads the path; the Windows ffmpeg.exe has no movie filter
  TempDir dir;
  const std::string folder = dir.file(R"(a b'c:d\e,f;g[h]i%j ø Ж )");
  ASSERT_TRUE(fs::mkdirAll(folder));
  const std::string png = testing::makePNG(dir, "p.png", 8, 8, "red");
  std::filesystem::rename(png, folder + "/it's.png");
  const std::string graphText = "movie=filename=" + filterGraphValue(folder + "/it's.png") + ",scale=4:4[out]";
  testing::mustRun({"ffmpeg", "-v", "error", "-filter_complex", graphText, "-map", "[out]", "-frames:v", "1", "-f",
                    "null", "-"});
  // The escape is what makes it: the raw path in quotes does not parse.
  std::string out;
  process::Exit ex = process::RunCollect(
      Context::Background(),
      {{"ffmpeg", "-v", "error", "-filter_complex", "movie=filename='" + folder + "/it's.png',scale=4:4[out]", "-map",
        "[out]", "-frames:v", "1", "-f", "null", "-"},
       ""},
      &out);
  EXPECT_FALSE(ex.ok());
#endif
}

}  // namespace
}  // namespace tavrel::media
