#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fixture.hpp"

namespace tavrel::render {
namespace {

using namespace tavrel::render::testing;

// Times are positions in the source video, not in the clip.
model::SubtitleSegment cue(int64_t start, int64_t end, std::string text) {
  return model::SubtitleSegment{"", start, end, std::move(text)};
}

// A pending clip at output version 4, so that a successful render shows as 5 and a failed one
// stays at 4.
model::Clip makeClip(int64_t index, int64_t start, int64_t end, std::vector<model::SubtitleSegment> cues = {}) {
  model::Clip c;
  c.Index = index;
  c.StartMs = start;
  c.EndMs = end;
  c.Segments = std::move(cues);
  c.Status = std::string(model::ClipPending);
  c.OutputVersion = 4;
  return c;
}

// Collects log lines while alive.
struct LogCapture {
  // Takes over the log output of the whole process, so only one may be alive at a time. The lock
  // is there because render threads may log too.
  LogCapture() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  // The callback points to this object, so it must be taken out before the members are gone.
  ~LogCapture() { log::SetOutput({}); }
  bool has(std::string_view needle) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Real ffmpeg, with hooks to act around the real render.
class HookedFFmpeg : public FFmpeg {
 public:
  explicit HookedFFmpeg(MP4Tools& real) : real_(real) {}
  // Order of a call: record it, run `before`, render, run `after`. The hooks are called without
  // the lock and possibly from several threads at once, so they must be set before the run starts
  // and guard what they share. What `after` returns replaces the real result.
  Result<std::string> CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                   const media::ProgressFunc& onProgress) override {
    {
      std::lock_guard lock(mu);
      ++calls;
      specs.push_back(spec);
    }
    if (before) before();
    const int now = ++running;
    // Raises `most` to `now` without a lock. If another thread changed it meanwhile, the failed
    // exchange reloads `seen` and the loop tries again, or stops once `seen` is at least `now`:
    // with 2 and 3 arriving together, 3 remains.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    auto out = real_.CutAndRender(ctx, spec, onProgress);
    --running;
    if (after) return after(spec, std::move(out));
    return out;
  }
  // Guards `specs` and `calls`.
  std::mutex mu;
  std::atomic<int> running{0}, most{0};  // renders at once: now and at most
  std::function<void()> before;
  std::function<Result<std::string>(const media::CutRenderSpec&, Result<std::string>)> after;
  std::vector<media::CutRenderSpec> specs;
  int calls = 0;

 private:
  MP4Tools& real_;
};

class Renderer : public ::testing::Test {
 protected:
  void SetUp() override {
    const Media& m = sharedMedia();
    out_ = makeTempDir("render-out");
    project_.VideoPath = m.video;
    project_.OutputDir = out_;
    project_.Aspect = {9, 16};
    project_.Banner.ImagePath = m.banner;
    project_.Banner.WidthPct = 50;
    project_.Banner.XPct = 50;
    project_.Banner.YPct = 10;
    project_.Subtitle.FontFamily = "Inter";
    project_.Subtitle.FontSizePx = 56;
  }
  void TearDown() override { (void)fs::removeAll(out_); }
  // As the renderer joins them (a "\\" on Windows).
  std::string rendered(const std::string& name = "") const {
    const std::string dir = fs::join(out_, "rendered");
    return name.empty() ? dir : fs::join(dir, name);
  }
  void expectNoWorkFolders() { EXPECT_EQ(entriesWithPrefix(rendered(), ".render-"), std::vector<std::string>{}); }
  void writeFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(fs::mkdirAll(fs::dirName(path)));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  MP4Tools tools_{media::NewForPaths(ffmpegPath(), ffprobePath())};
  model::ProjectData project_;
  std::string out_;
};

// The frame of a rendered clip at `seconds`, as RGB pixels.
Pixels frameOf(const std::string& mp4, double seconds) {
  // The size is fixed to the 9:16 canvas, so this suits only clips of that aspect. With -ss before
  // -i, ffmpeg seeks in the input and then writes a single frame of 720 * 1280 * 3 bytes.
  Pixels p{720, 1280,
           run({ffmpegPath(), "-v", "error", "-ss", fmt::format("{:.3f}", seconds), "-i", mp4, "-frames:v", "1", "-f",
                "rawvideo", "-pix_fmt", "rgb24", "pipe:1"})};
  EXPECT_EQ(p.rgb.size(), size_t(720 * 1280 * 3)) << mp4;
  return p;
}

// Numbers are padded to three digits but not cut, so 1000 keeps its four.
TEST(ClipFileName, ThreeDigitsAtLeast) {
  EXPECT_EQ(clipFileName(7), "clip_007");
  EXPECT_EQ(clipFileName(123), "clip_123");
  EXPECT_EQ(clipFileName(1000), "clip_1000");
  EXPECT_EQ(clipFileName(0), "clip_000");
}

// Renders three clips per aspect and checks the files with ffprobe.
TEST_F(Renderer, RenderAllWritesH264AacClipsAtTheCanvasOfTheAspect) {
  struct Want {
    model::Aspect aspect;
    int64_t w, h;
  } aspects[] = {{{9, 16}, 720, 1280}, {{16, 9}, 1280, 720}};
  for (const auto& a : aspects) {
    project_.Aspect = a.aspect;
    // Built anew for each aspect, so the version starts at 4 again although the second round
    // replaces the files of the first. The clips have one, two and no cues.
    std::vector<model::Clip> clips = {makeClip(1, 0, 1000, {cue(200, 900, "first")}),
                                      makeClip(2, 1000, 2200, {cue(900, 1500, "second"), cue(1500, 2100, "more")}),
                                      makeClip(3, 2200, 3000)};
    // Both callbacks may be null.
    auto res = RenderAll(Context::Background(), tools_, clips, project_, nullptr, nullptr);
    ASSERT_FALSE(res.Err) << res.Err->message();
    ASSERT_EQ(res.Clips.size(), 3u);
    for (const auto& c : res.Clips) {
      SCOPED_TRACE(c.Index);
      EXPECT_EQ(c.Status, "done") << c.Error;
      const std::string name = clipFileName(c.Index);
      EXPECT_EQ(c.OutputPath, rendered(name + ".mp4"));
      EXPECT_EQ(c.OutputVersion, 5u);
      auto streams = probeStreams(c.OutputPath);
      ASSERT_EQ(streams.size(), 2u);
      // Takes the streams by type, so their order in the file does not matter.
      const StreamInfo& v = streams[0].type == "video" ? streams[0] : streams[1];
      const StreamInfo& au = streams[0].type == "video" ? streams[1] : streams[0];
      EXPECT_EQ(v.codec, "h264");
      EXPECT_EQ(au.codec, "aac");
      EXPECT_EQ(v.width, a.w);
      EXPECT_EQ(v.height, a.h);
      EXPECT_NEAR(v.duration, static_cast<double>(c.DurationMs()) / 1000.0, 0.040 + 1e-6);  // one frame at 25 fps
      auto script = fs::readFile(rendered(name + ".ass"));
      ASSERT_TRUE(script);
      // The script kept beside the video is the one built for this canvas with the resolved font,
      // also for the clip without cues.
      EXPECT_EQ(*script, buildAss(a.w, a.h, c, resolveStyle(Context::Background(), project_.Subtitle).Style));
    }
    expectNoWorkFolders();
  }
}

TEST_F(Renderer, SecondOfThreeFailsOthersRenderAndCallbacksTellTheStory) {
  // 1000..1000 is refused by the cut-and-render step before ffmpeg starts.
  std::vector<model::Clip> clips = {makeClip(1, 0, 500), makeClip(2, 1000, 1000), makeClip(3, 500, 1000)};
  std::vector<std::string> statuses;
  std::vector<model::JobProgress> progress;
  // With one worker the clips run in list order and one at a time, which makes the exact status
  // list below predictable.
  auto res = RenderAll(
      Context::Background(), tools_, clips, project_, [&](const model::JobProgress& p) { progress.push_back(p); },
      [&](const model::Clip& c) { statuses.push_back(fmt::format("{}:{}", c.Index, c.Status)); }, 1);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(statuses, (std::vector<std::string>{"1:rendering", "1:done", "2:rendering", "2:failed", "3:rendering",
                                                "3:done"}));
  EXPECT_EQ(res.Clips[1].Status, "failed");
  EXPECT_EQ(res.Clips[1].Error,
            "renderer: clip 2: ffmpeg: cut spec requires video path, output path and a positive duration");
  // Only a successful render raises the version.
  EXPECT_EQ(res.Clips[1].OutputVersion, 4u);
  EXPECT_EQ(res.Clips[0].OutputVersion, 5u);
  EXPECT_EQ(res.Clips[2].OutputVersion, 5u);
  EXPECT_EQ(clips[0].Status, "pending");  // the caller's list is untouched

  // Progress: each clip opens at i/n with ClipPct 0 and closes at (i+1)/n
  // with ClipPct 1; in between values only grow and stay inside the clip.
  std::vector<double> closes;
  // Below any real value, so the first report passes the check.
  double last = -1;
  for (const auto& p : progress) {
    EXPECT_EQ(p.Stage, "rendering");
    EXPECT_TRUE(p.JobID.empty() && p.RunID.empty() && p.Message.empty());
    // The small tolerance allows for rounding when the fractions are summed.
    EXPECT_GE(p.Pct, last - 1e-12);
    last = p.Pct;
    EXPECT_NEAR(p.Pct, (static_cast<double>(p.ClipIndex) + p.ClipPct) / 3.0, 1e-9);
    // The clips' own indices are 1, 2, 3 at positions 0, 1, 2.
    EXPECT_EQ(p.RenderedClip, p.ClipIndex + 1);
    // More than one report of a clip may carry ClipPct 1, so the checks below ask for at least
    // three and search for 1/3 and 2/3 instead of counting on positions.
    if (p.ClipPct == 1) closes.push_back(p.Pct);
  }
  ASSERT_GE(closes.size(), 3u);
  EXPECT_NEAR(closes[closes.size() - 1], 1.0, 1e-12);
  EXPECT_EQ(progress.front().ClipIndex, 0);
  EXPECT_EQ(progress.front().Pct, 0);
  bool sawTwoThirds = false, sawOneThird = false;
  for (double c : closes) {
    sawOneThird |= std::fabs(c - 1.0 / 3) < 1e-12;
    sawTwoThirds |= std::fabs(c - 2.0 / 3) < 1e-12;
  }
  // The report at 2/3 belongs to the failed clip: failure also moves the overall progress on.
  EXPECT_TRUE(sawOneThird && sawTwoThirds);
  expectNoWorkFolders();
}

TEST_F(Renderer, CuesAreBurnedInWhereTheySitEvenAfterAControlCharacter) {
  project_.Subtitle.FontSizePx = 72;
  project_.Subtitle.XPct = 50;
  project_.Subtitle.YPct = 75;  // centre at y = 960
  const Rect band{0, 960 - 110, 720, 960 + 110};
  // The same range twice: with two cues (the first holding a NUL) and bare.
  auto withCues = RenderClip(Context::Background(), tools_,
                             makeClip(1, 1000, 3000,
                                      {cue(1000, 2000, std::string("first\0hidden", 12)), cue(2000, 3000, "SECOND CUE")}),
                             project_, nullptr);
  auto bare = RenderClip(Context::Background(), tools_, makeClip(2, 1000, 3000), project_, nullptr);
  ASSERT_TRUE(withCues) << withCues.error().message();
  ASSERT_TRUE(bare) << bare.error().message();
  for (double at : {0.5, 1.5}) {  // one frame per cue
    SCOPED_TRACE(at);
    Diff d = compare(frameOf(*withCues, at), frameOf(*bare, at), band);
    EXPECT_GT(d.maxInside, 30.0);
    // Outside the band only the encoder's noise: the text changes how the
    // rate control spends bits on the whole frame (measured up to 7 with
    // the Windows build's x264 on two cores).
    EXPECT_LE(d.maxOutside, 10.0);
  }
}

TEST_F(Renderer, FailedClipRenderedAgainEndsDoneWithoutError) {
  model::Clip failed = makeClip(1, 0, 500);
  // The state in which an earlier failed run leaves a clip.
  failed.Status = std::string(model::ClipFailed);
  failed.Error = "renderer: clip 1: an earlier failure";
  std::vector<model::Clip> seen;
  auto res = RenderAll(Context::Background(), tools_, {failed}, project_, nullptr,
                       [&](const model::Clip& c) { seen.push_back(c); });
  ASSERT_FALSE(res.Err);
  ASSERT_EQ(res.Clips.size(), 1u);
  EXPECT_EQ(res.Clips[0].Status, "done");
  EXPECT_EQ(res.Clips[0].Error, "");
  ASSERT_EQ(seen.size(), 2u);
  // The old error is gone with the first event already, while the clip is still rendering.
  for (const auto& c : seen) EXPECT_EQ(c.Error, "") << c.Status;
  EXPECT_EQ(seen.back().Status, "done");
}

TEST_F(Renderer, ClipPastTheLastFrameFailsAndKeepsEarlierFiles) {
  // The shared source has four seconds of video.
  auto first = RenderClip(Context::Background(), tools_, makeClip(5, 0, 500), project_, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  // Kept in memory to compare with the file after the failed render of the same clip number.
  const std::string before = fs::readFile(*first).value();
  // From 5 s to 6 s the source has no picture. A render without a frame counts as failed, so it
  // must not replace the good clip.
  auto res = RenderAll(Context::Background(), tools_, {makeClip(5, 5000, 6000)}, project_, nullptr, nullptr);
  // Err concerns the run as a whole; a single failed clip shows only in its own entry.
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Clips[0].Status, "failed");
  EXPECT_EQ(res.Clips[0].Error, "renderer: clip 5: ffmpeg: render produced no video frame");
  EXPECT_EQ(fs::readFile(*first).value(), before);
  expectNoWorkFolders();
}

TEST_F(Renderer, EmptyListNoCallbacksNoError) {
  int calls = 0;
  auto res = RenderAll(
      Context::Background(), tools_, {}, project_, [&](const model::JobProgress&) { ++calls; },
      [&](const model::Clip&) { ++calls; });
  EXPECT_TRUE(res.Clips.empty());
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(calls, 0);
}

// The common form into which the ASS, SRT and WebVTT files are brought so that they can be
// compared cue by cue.
struct ParsedCue {
  int64_t start = 0, end = 0;  // ms (ASS: centiseconds x 10)
  std::string text;            // lines joined with "\N", as ASS writes them
};

// Reads four groups from `at` on: hours, minutes, seconds and a last field that is added as plain
// milliseconds. For centiseconds the caller adds nine times that field again: 1.50 s gives 1000 +
// 50, and 50 * 9 more makes 1500.
int64_t clockMs(const std::smatch& m, size_t at) {
  return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) * 1000 + std::stoll(m[at + 3]);
}

// Goes on behind each replacement, so text just put in is not replaced again. `from` must not be
// empty, since it would match everywhere and the loop would not end.
void replaceAllIn(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The Dialogue lines of our ASS script: times and text without the
// position override and brace escapes.
std::vector<ParsedCue> assDialogues(const std::string& text) {
  // Groups 1 to 4 are the start time, 5 to 8 the end time and 9 the text. The position override
  // has to be there but is not captured. The expression is static, so it is compiled once.
  static const std::regex line(R"(Dialogue: 0,(\d+):(\d\d):(\d\d)\.(\d\d),(\d+):(\d\d):(\d\d)\.(\d\d),Default,,0,0,0,,\{\\an5\\pos\(\d+,\d+\)\}(.*))");
  std::vector<ParsedCue> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // Headers and style lines do not match and are skipped.
    if (!std::regex_match(l, m, line)) continue;
    // Centiseconds: the clock's last field counts tens of milliseconds.
    ParsedCue c{clockMs(m, 1) + std::stoll(m[4]) * 9, clockMs(m, 5) + std::stoll(m[8]) * 9, m[9]};
    replaceAllIn(c.text, "\\{", "{");
    replaceAllIn(c.text, "\\}", "}");
    out.push_back(c);
  }
  return out;
}

// SRT or WebVTT blocks: a timing line, then text lines up to a blank line.
std::vector<ParsedCue> blockCues(const std::string& text, char sep) {
  // `sep` stands between seconds and milliseconds: a comma in SRT, a dot in WebVTT.
  const std::string t = std::string(R"((\d\d+):(\d\d):(\d\d))") + sep + R"((\d\d\d))";
  const std::regex timing(t + " --> " + t);
  std::vector<ParsedCue> out;
  std::istringstream in(text);
  // The cue being filled, or null between blocks. It points into `out`, which could move its
  // elements when it grows; that does no harm because a cue is added only while this is null, and
  // it is set again right after.
  ParsedCue* cur = nullptr;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // A blank line ends the block. Lines outside a block that are no timing, such as the WEBVTT
    // header or SRT numbers, match no branch and are dropped.
    if (l.empty()) {
      cur = nullptr;
    } else if (!cur && std::regex_match(l, m, timing)) {
      out.push_back({clockMs(m, 1), clockMs(m, 5), ""});
      cur = &out.back();
    } else if (cur) {
      // Inside a block each line counts as text, even one that contains "-->". Lines are joined
      // with \N to match the ASS form.
      cur->text += (cur->text.empty() ? "" : "\\N") + l;
    }
  }
  return out;
}

TEST_F(Renderer, SubtitleFilesHoldTheBurnedInCuesCueForCue) {
  const std::vector<model::SubtitleSegment> cues = {
      cue(0, 900, "cut at the start"),         cue(1000, 1800, "<b>not bold</b> & {braces}"),
      cue(1800, 2600, "two\nlines --> here"),  cue(2600, 2607, "seven ms"),
      cue(3000, 4000, "cut at the end"),       cue(4000, 5000, "outside")};
  auto path = RenderClip(Context::Background(), tools_, makeClip(9, 500, 3500, cues), project_, nullptr);
  ASSERT_TRUE(path) << path.error().message();
  const auto ass = assDialogues(*fs::readFile(rendered("clip_009.ass")));
  ASSERT_EQ(ass.size(), 5u);
  const std::string srtText = *fs::readFile(rendered("clip_009.srt"));
  const std::string vttText = *fs::readFile(rendered("clip_009.vtt"));
  ASSERT_TRUE(vttText.starts_with("WEBVTT\n\n"));
  auto srt = blockCues(srtText, ',');
  auto vtt = blockCues(vttText, '.');
  for (auto& c : srt) replaceAllIn(c.text, "\xE2\x81\xA0", "");
  for (auto& c : vtt) {
    replaceAllIn(c.text, "&lt;", "<");
    replaceAllIn(c.text, "&gt;", ">");
    replaceAllIn(c.text, "&amp;", "&");
  }
  for (const auto* side : {&srt, &vtt}) {
    ASSERT_EQ(side->size(), ass.size());
    for (size_t i = 0; i < ass.size(); ++i) {
      SCOPED_TRACE(i);
      // ASS keeps centiseconds (truncated); the files keep milliseconds.
      EXPECT_EQ((*side)[i].start / 10 * 10, ass[i].start);
      EXPECT_EQ((*side)[i].end / 10 * 10, ass[i].end);
      EXPECT_EQ((*side)[i].text, ass[i].text);
    }
  }
  EXPECT_EQ(srt[0].start, 0);
  EXPECT_EQ(srt[0].end, 400);
  EXPECT_EQ(srt[3].end, 2107);
  EXPECT_EQ(srt[4].end, 3000);
#ifndef _WIN32  // the Windows ffmpeg.exe has no SubRip or WebVTT demuxer
  // Real readers take them as they are, with the same cue count.
  for (const auto& f : {rendered("clip_009.srt"), rendered("clip_009.vtt")}) {
    SCOPED_TRACE(f);
    auto ok = media::ExecRunner()->Output(Context::Background(), "test", "",
                                          {ffmpegPath(), "-v", "error", "-i", f, "-map", "0", "-c:s", "ass", "-f", "null", "-"});
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    EXPECT_EQ(decodedCueCount(f), 5);
  }
#endif

  expectNoWorkFolders();
}

TEST_F(Renderer, ClipWithoutCuesBurnsNothingButKeepsHeaderOnlyScript) {
  HookedFFmpeg hooked(tools_);
  auto path = RenderClip(Context::Background(), hooked, makeClip(7, 0, 400), project_, nullptr);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, rendered("clip_007.mp4"));
  ASSERT_EQ(hooked.specs.size(), 1u);
  const auto& spec = hooked.specs[0];
  EXPECT_EQ(spec.AssPath, "");
  EXPECT_EQ(spec.Crf, 0);
  EXPECT_EQ(spec.CanvasWidth, 720);
  EXPECT_EQ(spec.CanvasHeight, 1280);
  EXPECT_EQ(spec.Subtitle.FontSizePx, 56);
  EXPECT_EQ(spec.Banner, project_.Banner);
  // ffmpeg runs in the work folder, reached through this process's descriptor.
#ifdef _WIN32  // by its own path there
  EXPECT_EQ(spec.OutPath, spec.WorkDir + "\\clip_007.mp4");
#else
  EXPECT_TRUE(spec.WorkDir.starts_with("/proc/self/fd/")) << spec.WorkDir;
  EXPECT_EQ(spec.OutPath, spec.WorkDir + "/clip_007.mp4");
#endif
  auto script = fs::readFile(rendered("clip_007.ass"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->find("Dialogue:"), std::string::npos);
  EXPECT_TRUE(script->ends_with("Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"));
  expectNoWorkFolders();
}

TEST_F(Renderer, RequiredSettingsAndFolderErrors) {
  model::ProjectData p = project_;
  p.OutputDir.clear();
  p.VideoPath.clear();
  auto r = RenderClip(Context::Background(), tools_, makeClip(1, 0, 500), p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrOutputDirRequired));
  EXPECT_EQ(r.error().message(), "renderer: OutputDir is required");
  p.OutputDir = out_;
  r = RenderClip(Context::Background(), tools_, makeClip(1, 0, 500), p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "renderer: VideoPath is required");
  EXPECT_FALSE(fs::exists(rendered()));  // nothing written

  p = project_;
  writeFile(out_ + "/file", "x");
  p.OutputDir = out_ + "/file";
  r = RenderClip(Context::Background(), tools_, makeClip(1, 0, 500), p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "renderer: creating " + fs::join(out_ + "/file", "rendered") + ": mkdir " + out_ + "/file: not a directory");
}

TEST_F(Renderer, FailedRenderKeepsEarlierFinalFilesAndRemovesPartialWork) {
  // Known contents for all four final files, so that any replacement shows. The first call also
  // creates `rendered`.
  writeFile(rendered("clip_002.mp4"), "OLD VIDEO");
  writeFile(rendered("clip_002.ass"), "OLD SCRIPT");
  writeFile(rendered("clip_002.srt"), "OLD SRT");
  writeFile(rendered("clip_002.vtt"), "OLD VTT");

  // ffmpeg itself fails: the source is not a video.
  writeFile(out_ + "/broken.mp4", "not a video");
  model::ProjectData p = project_;
  p.VideoPath = out_ + "/broken.mp4";
  LogCapture logs;
  auto r = RenderClip(Context::Background(), tools_, makeClip(2, 0, 500, {cue(0, 400, "x")}), p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("renderer: clip 2: ffmpeg render failed (exit ")) << r.error().message();
  // The cause can still be reached through the "renderer: clip 2:" prefix.
  EXPECT_NE(errors::As<media::RunError>(r.error()), nullptr);

  // ffmpeg wrote the whole output, then the step reports a failure: the
  // written work video must not survive either.
  HookedFFmpeg hooked(tools_);
  std::string workVideo;
  // ffmpeg has succeeded here and the work video exists; returning an error turns that into a late
  // failure.
  hooked.after = [&](const media::CutRenderSpec& spec, Result<std::string> out) -> Result<std::string> {
    EXPECT_TRUE(out);
    workVideo = spec.OutPath;
    EXPECT_TRUE(fs::exists(workVideo));
    return Fail(errors::New("late failure"));
  };
  r = RenderClip(Context::Background(), hooked, makeClip(2, 0, 500, {cue(0, 400, "x")}), project_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "renderer: clip 2: late failure");
  // The removal is logged with the path of the work video.
  EXPECT_TRUE(logs.has("renderer: removed partial output\" path=" + workVideo)) << workVideo;
  EXPECT_FALSE(fs::exists(workVideo));

  EXPECT_EQ(*fs::readFile(rendered("clip_002.mp4")), "OLD VIDEO");
  EXPECT_EQ(*fs::readFile(rendered("clip_002.ass")), "OLD SCRIPT");
  EXPECT_EQ(*fs::readFile(rendered("clip_002.srt")), "OLD SRT");
  EXPECT_EQ(*fs::readFile(rendered("clip_002.vtt")), "OLD VTT");
  expectNoWorkFolders();
}

// The cancel falls between the end of ffmpeg and the move to the final names. The render must
// notice it there, or a cancelled job would still replace the old clip.
TEST_F(Renderer, CancelAfterFfmpegFinishedPromotesNothing) {
  writeFile(rendered("clip_003.mp4"), "OLD VIDEO");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  HookedFFmpeg hooked(tools_);
  hooked.after = [&, c = cancel](const media::CutRenderSpec&, Result<std::string> out) {
    EXPECT_TRUE(out);
    c();
    return out;
  };
  auto r = RenderClip(ctx, hooked, makeClip(3, 0, 500, {cue(0, 400, "x")}), project_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  // The late check returns the bare error, without the clip prefix.
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(*fs::readFile(rendered("clip_003.mp4")), "OLD VIDEO");
  // The clip had no subtitle files before, and none may appear.
  EXPECT_FALSE(fs::exists(rendered("clip_003.ass")));
  EXPECT_FALSE(fs::exists(rendered("clip_003.srt")));
  EXPECT_FALSE(fs::exists(rendered("clip_003.vtt")));
  expectNoWorkFolders();
}

TEST_F(Renderer, CancelDuringSecondOfThreeStopsTheRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The second render is cancelled 200 ms after ffmpeg started on it.
  HookedFFmpeg hooked(tools_);
  std::thread canceller;
  hooked.before = [&, c = cancel] {
    // `calls` is read without the lock, which is fine here because the run has one worker. The
    // test owns the thread and must join it, since destroying a joinable std::thread ends the
    // program.
    if (hooked.calls == 2) canceller = std::thread([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c();
      });
  };
  hooked.after = [&](const media::CutRenderSpec&, Result<std::string> out) {
    // Waits for the cancel before the result goes back. Even if ffmpeg finishes within 200 ms, the
    // context is therefore cancelled by the time the renderer looks at it.
    if (canceller.joinable()) canceller.join();
    return out;
  };
  std::vector<model::Clip> clips = {makeClip(1, 0, 400), makeClip(2, 0, 4000), makeClip(3, 0, 400)};
  // Marks on the third clip that a render would overwrite; they must come back unchanged because
  // its turn never comes.
  clips[2].Status = "done";
  clips[2].Error = "kept";
  std::vector<std::string> statuses;
  auto res = RenderAll(ctx, hooked, clips, project_, nullptr,
                       [&](const model::Clip& c) { statuses.push_back(fmt::format("{}:{}", c.Index, c.Status)); }, 1);
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(errors::Is(*res.Err, ErrCanceled));
  EXPECT_EQ(hooked.calls, 2);
  EXPECT_EQ(res.Clips[0].Status, "done");
  EXPECT_EQ(res.Clips[1].Status, "failed");
  // Killed mid-render: "renderer: clip 2: context canceled" (or, on a
  // machine that rendered 4 s in 200 ms, the bare error of the late check).
  EXPECT_TRUE(res.Clips[1].Error.ends_with("context canceled")) << res.Clips[1].Error;
  EXPECT_EQ(res.Clips[2].Status, "done");
  EXPECT_EQ(res.Clips[2].Error, "kept");
  // No event for the third clip.
  EXPECT_EQ(statuses, (std::vector<std::string>{"1:rendering", "1:done", "2:rendering", "2:failed"}));
  EXPECT_FALSE(fs::exists(rendered("clip_002.mp4")));
  expectNoWorkFolders();
}

TEST_F(Renderer, ClipsRenderSideBySideWithTheSameBytesAsOneAfterAnother) {
  std::vector<model::Clip> clips;
  // Five clips of 600 ms each, one after another, each with a cue over its whole length.
  for (int64_t i = 1; i <= 5; ++i) clips.push_back(makeClip(i, (i - 1) * 600, i * 600, {cue((i - 1) * 600, i * 600, "cue")}));
  clips[2].StartMs = clips[2].EndMs;  // refused before ffmpeg starts: fails alone

  // Renders the same list into a folder of its own, so that the files of both runs can be
  // compared. The callbacks may come from several worker threads, hence the lock around the lists.
  auto renderInto = [&](const std::string& dir, size_t workers, HookedFFmpeg& ffmpeg, std::vector<std::string>* events,
                        std::vector<model::JobProgress>* progress) {
    model::ProjectData p = project_;
    p.OutputDir = dir;
    std::mutex mu;
    return RenderAll(
        Context::Background(), ffmpeg, clips, p,
        [&](const model::JobProgress& q) {
          std::lock_guard lock(mu);
          progress->push_back(q);
        },
        [&](const model::Clip& c) {
          std::lock_guard lock(mu);
          events->push_back(fmt::format("{}:{}", c.Index, c.Status));
        },
        workers);
  };
  const std::string one = out_ + "/one", three = out_ + "/three";
  HookedFFmpeg seq(tools_), par(tools_);
  std::vector<std::string> seqEvents, parEvents;
  std::vector<model::JobProgress> seqProgress, parProgress;
  auto a = renderInto(one, 1, seq, &seqEvents, &seqProgress);
  auto b = renderInto(three, 3, par, &parEvents, &parProgress);
  ASSERT_FALSE(a.Err);
  ASSERT_FALSE(b.Err);
  // The first run proves that the counter shows 1 without parallel work; the second has to overlap
  // at least once and stay within its three workers.
  EXPECT_EQ(seq.most.load(), 1);
  EXPECT_GE(par.most.load(), 2);
  EXPECT_LE(par.most.load(), 3);

  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.Clips[i].Status, b.Clips[i].Status);
    EXPECT_EQ(b.Clips[i].Status, i == 2 ? "failed" : "done");
    // Each clip's own events in order: rendering, then its end.
    const std::string idx = std::to_string(clips[i].Index) + ":";
    // Events of different clips may mix in any order, so only the order within one clip is
    // checked.
    std::vector<std::string> mine;
    for (const auto& e : parEvents)
      if (e.starts_with(idx)) mine.push_back(e);
    EXPECT_EQ(mine, (std::vector<std::string>{idx + "rendering", idx + b.Clips[i].Status}));
    // The refused clip has no video to compare.
    if (i == 2) continue;
    const std::string name = "/rendered/" + clipFileName(clips[i].Index) + ".mp4";
    // Byte for byte: the number of workers must not influence the encoded file.
    EXPECT_EQ(fs::readFile(three + name).value(), fs::readFile(one + name).value());
  }
  // The overall fraction never goes back and ends at 1.
  for (const auto* progress : {&seqProgress, &parProgress}) {
    ASSERT_FALSE(progress->empty());
    double last = -1;
    // Holds across clips too: reports from parallel renders are combined into one fraction that
    // only grows.
    for (const auto& q : *progress) {
      EXPECT_GE(q.Pct, last - 1e-12);
      last = q.Pct;
    }
    EXPECT_NEAR(progress->back().Pct, 1.0, 1e-12);
  }
  EXPECT_EQ(entriesWithPrefix(one + "/rendered", ".render-"), std::vector<std::string>{});
  EXPECT_EQ(entriesWithPrefix(three + "/rendered", ".render-"), std::vector<std::string>{});
}

TEST_F(Renderer, CancelStopsEveryRenderAtOnceAndStartsNoOther) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  HookedFFmpeg hooked(tools_);
  std::atomic<int> started{0};
  hooked.before = [&, c = cancel] {
    if (++started == 2) std::thread([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c();
      }).detach();
  };
  std::vector<model::Clip> clips;
  for (int64_t i = 1; i <= 6; ++i) clips.push_back(makeClip(i, 0, 4000));
  std::mutex mu;
  std::vector<std::string> events;
  auto res = RenderAll(ctx, hooked, clips, project_, nullptr,
                       [&](const model::Clip& c) {
                         std::lock_guard lock(mu);
                         events.push_back(fmt::format("{}:{}", c.Index, c.Status));
                       },
                       2);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(errors::Is(*res.Err, ErrCanceled));
  EXPECT_EQ(hooked.calls, 2);  // the two that ran; none started after the cancel
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(res.Clips[i].Status, i < 2 ? "failed" : "pending");
    EXPECT_FALSE(fs::exists(rendered(clipFileName(clips[i].Index) + ".mp4")));
  }
  EXPECT_EQ(events.size(), 4u);
  expectNoWorkFolders();
}

#ifndef _WIN32  // processor affinity is sched_setaffinity's
TEST(RenderWorkers, SettingAndBounds) {
  const char* saved = std::getenv("TAVREL_RENDER_JOBS");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* set;
    size_t clips, want;
  } cases[] = {{"3", 8, 3}, {"3", 2, 2}, {"1", 8, 1}, {"64", 100, 64}};
  for (const auto& c : cases) {
    ::setenv("TAVREL_RENDER_JOBS", c.set, 1);
    EXPECT_EQ(RenderWorkers(c.clips), c.want) << c.set << " " << c.clips;
  }
  // Unusable settings fall back to the machine's own figure.
  ::unsetenv("TAVREL_RENDER_JOBS");
  const size_t machine = RenderWorkers(1000);
  EXPECT_GE(machine, 1u);
  EXPECT_LE(machine, std::max(1u, std::thread::hardware_concurrency()));
  // Bound to one core (as a cluster task may be), one clip at a time.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(RenderWorkers(1000), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  for (const char* bad : {"0", "-2", "65", "2x", ""}) {
    ::setenv("TAVREL_RENDER_JOBS", bad, 1);
    EXPECT_EQ(RenderWorkers(1000), machine) << bad;
  }
  EXPECT_EQ(RenderWorkers(0), 1u);
  if (saved)
    ::setenv("TAVREL_RENDER_JOBS", keep.c_str(), 1);
  else
    ::unsetenv("TAVREL_RENDER_JOBS");
}
#endif

TEST_F(Renderer, PromotionFailures) {
  // The script and the SRT file cannot replace a non-empty folder: only a
  // warning, and the WebVTT file still arrives.
  ASSERT_TRUE(fs::mkdirAll(rendered("clip_004.ass/inner")));
  // A rename cannot replace a folder that has something in it, which makes the move fail reliably
  // without touching permissions.
  ASSERT_TRUE(fs::mkdirAll(rendered("clip_004.srt/inner")));
  LogCapture logs;
  auto r = RenderClip(Context::Background(), tools_, makeClip(4, 0, 400), project_, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(probeStreams(*r).size(), 0u);
  // A subtitle file that cannot be put in place does not make the clip fail.
  EXPECT_TRUE(logs.has("renderer: sidecar promotion failed"));
  EXPECT_TRUE(fs::isDir(rendered("clip_004.ass")));
  EXPECT_TRUE(fs::isDir(rendered("clip_004.srt")));
  // For a clip without cues the file holds the header alone.
  EXPECT_EQ(*fs::readFile(rendered("clip_004.vtt")), "WEBVTT\n");

  // The video cannot: the render fails and leaves no work folder.
  ASSERT_TRUE(fs::mkdirAll(rendered("clip_005.mp4/inner")));
  r = RenderClip(Context::Background(), tools_, makeClip(5, 0, 400), project_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("renderer: promoting video: rename ")) << r.error().message();
  // The video is moved first, so when that fails no subtitle files appear without their video.
  EXPECT_FALSE(fs::exists(rendered("clip_005.ass")));
  EXPECT_FALSE(fs::exists(rendered("clip_005.srt")));
  EXPECT_FALSE(fs::exists(rendered("clip_005.vtt")));
  expectNoWorkFolders();
}

}  // namespace
}  // namespace tavrel::render
