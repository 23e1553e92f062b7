// The three forms of the commands' progress output, fed one scripted run
// with a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/json.hpp"
#include "cli/progress.hpp"

namespace tavrel::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both clip arguments may be left out, which leaves ClipIndex at 0, the same value a report about
// clip 0 carries. The reporter therefore has to tell the two apart by something other than this
// field.
model::JobProgress progress(std::string stage, double pct, std::string message, double clipPct = 0,
                            int64_t clipIndex = 0) {
  model::JobProgress p;
  p.Stage = std::move(stage);
  p.Pct = pct;
  p.Message = std::move(message);
  p.ClipPct = clipPct;
  p.ClipIndex = clipIndex;
  return p;
}

model::Clip clip(int64_t index, std::string status, std::string output = "", std::string error = "") {
  model::Clip c;
  c.Index = index;
  c.Status = std::move(status);
  c.OutputPath = std::move(output);
  c.Error = std::move(error);
  return c;
}

// The totals are set by hand, not counted from the scripted calls, so a change to the script has
// to be matched here. With 2 videos, 1 failed and 1 skipped, the text form reports 0 of 2 done.
Summary summary() {
  Summary s;
  s.videos = 2;
  s.failed = 1;
  s.skipped = 1;
  s.clips = 2;
  s.rendered = 1;
  s.interrupted = true;
  s.exitStatus = 130;
  return s;
}

// Reads the whole stream from its start and stops at end of file. The position is then back at the
// end, so the reporter can go on writing and a later call returns the old text plus the new.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct Scripted {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::chrono::steady_clock::time_point t{};
  Reporter rep;
  // The clock lambda holds a pointer to this object and reads t on each call, so advancing t is
  // all a test does to pass time. A copied or moved Scripted would still read the original's t.
  explicit Scripted(Form form) : rep(form, out, err, [this] { return t; }) {}
  ~Scripted() {
    std::fclose(out);
    std::fclose(err);
  }

  // One video: extraction, then two clips of which the second fails.
  void script() {
    rep.VideoStarted(1, 2, "/v/talk.mp4", "/o/talk");
    rep.StageStarted("extraction", 0);
    t += 10s;
    rep.Progress(progress("extraction", 0.25, "transcribing"));
    t += 10s;
    rep.StageEnded("extraction", "done", "");
    rep.StageStarted("rendering", 2);
    rep.ClipChanged(clip(0, "rendering"));
    t += 2s;
    // A quarter done 2 s into the stage gives 2 * 0.75 / 0.25 = 6 s left, counted from the start
    // of rendering and not from the start of the video.
    rep.Progress(progress("rendering", 0.25, "", 0.5, 0));
    rep.LogLine("time=x level=WARN msg=\"renderer: something\"");
    t += 2s;
    rep.ClipChanged(clip(0, "done", "/o/talk/rendered/clip-1.mp4"));
    rep.ClipChanged(clip(0, "done", "/o/talk/rendered/clip-1.mp4"));  // no change
    rep.ClipChanged(clip(1, "rendering"));
    rep.ClipChanged(clip(1, "failed", "", "renderer: clip 1: ffmpeg: exit status 1"));
    rep.StageEnded("rendering", "done", "");
    rep.VideoEnded(false, "1 of 2 clips failed", 2, 1);
    // This video is skipped without a VideoStarted call, so its text line carries no [n/m] prefix.
    rep.VideoSkipped("/v/other.mp4", "interrupted");
    rep.Finish(summary());
  }
};

TEST(Progress, JSONIsOneParsableObjectPerEventEndingWithTheSummary) {
  Scripted r(Form::JSON);
  r.script();
  std::istringstream lines(contents(r.out));
  std::vector<json::Value> events;
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->isObject()) << line;
    events.push_back(*v);
  }
  auto field = [](const json::Value& v, std::string_view key) -> json::Value {
    for (const auto& [k, val] : v.asObject())
      if (k == key) return val;
    return {};
  };
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(field(e, "event").asString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"video", "stage", "progress", "stage", "stage", "clip", "progress",
                                             "clip", "clip", "clip", "stage", "videoDone", "videoSkipped",
                                             "summary"}));
  // The first progress: 25 % after 10 s, but a report of extraction without
  // an estimate of its own tells nothing of the time left (its steps do not
  // share one pace).
  EXPECT_EQ(field(events[2], "elapsedSec").asNumber(), 10);
  EXPECT_TRUE(field(events[2], "etaSec").isNull());
  EXPECT_EQ(field(events[2], "message").asString(), "transcribing");
  EXPECT_EQ(field(events[2], "clip").asNumber(), -1);
  EXPECT_EQ(field(events[4], "clips").asNumber(), 2);
  EXPECT_EQ(field(events[6], "clip").asNumber(), 0);
  EXPECT_EQ(field(events[6], "clipPct").asNumber(), 0.5);
  EXPECT_EQ(field(events[7], "output").asString(), "/o/talk/rendered/clip-1.mp4");
  EXPECT_EQ(field(events[9], "error").asString(), "renderer: clip 1: ffmpeg: exit status 1");
  EXPECT_FALSE(field(events[11], "ok").asBool());
  EXPECT_EQ(field(events[11], "error").asString(), "1 of 2 clips failed");
  EXPECT_EQ(field(events.back(), "exitStatus").asNumber(), 130);
  EXPECT_TRUE(field(events.back(), "interrupted").asBool());
  EXPECT_EQ(field(events.back(), "elapsedSec").asNumber(), 24);
  // The log stays off the event stream.
  EXPECT_EQ(contents(r.out).find("level=WARN"), std::string::npos);
  EXPECT_THAT(contents(r.err), HasSubstr("level=WARN"));
}

TEST(Progress, LinesArePlainTextOnePerEvent) {
  Scripted r(Form::Lines);
  r.script();
  const std::string out = contents(r.out);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\033'), std::string::npos);
  EXPECT_EQ(out,
            "[1/2] talk.mp4: project folder /o/talk\n"
            "[1/2] talk.mp4: extraction started\n"
            "[1/2] talk.mp4: extraction: transcribing\n"
            "[1/2] talk.mp4: extraction done in 0:20\n"
            "[1/2] talk.mp4: rendering started (2 clips)\n"
            "[1/2] talk.mp4: clip 1 (1/2) rendering\n"
            "[1/2] talk.mp4: rendering 25% (0:02 ~0:06 left)\n"
            "[1/2] talk.mp4: clip 1 rendered in 0:04: /o/talk/rendered/clip-1.mp4\n"
            "[1/2] talk.mp4: clip 2 (2/2) rendering\n"
            "[1/2] talk.mp4: clip 2 failed: ffmpeg: exit status 1\n"
            "[1/2] talk.mp4: rendering done in 0:04\n"
            "[1/2] talk.mp4: FAILED: 1 of 2 clips failed\n"
            "other.mp4: skipped: interrupted\n"
            "0 of 2 videos done, 1 failed, 1 skipped; 1 of 2 clips rendered in 0:24\n");
}

// Clips render several at once: each line counts the clip from 1 and gives
// that clip's own time, in both text forms; the JSON keeps the Index.
TEST(Progress, ParallelClipsAreNumberedFromOneWithTheirOwnTimes) {
  struct Case {
    Form form;
    std::vector<std::string> want;  // the finished lines, in order
  };
  const std::vector<Case> cases = {
      {Form::Lines,
       {"talk.mp4: clip 1 (1/3) rendering", "talk.mp4: clip 2 (2/3) rendering", "talk.mp4: clip 3 (3/3) rendering",
        "talk.mp4: clip 1 rendered in 0:05: /o/clip_000.mp4", "talk.mp4: clip 3 failed: ffmpeg: exit status 1",
        "talk.mp4: clip 2 rendered in 0:08: /o/clip_001.mp4"}},
      {Form::Terminal,
       {"talk.mp4: clip 1 rendered in 0:05: /o/clip_000.mp4", "talk.mp4: clip 3 failed: ffmpeg: exit status 1",
        "talk.mp4: clip 2 rendered in 0:08: /o/clip_001.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form == Form::Lines ? "lines" : "terminal");
    Scripted r(c.form);
    r.rep.VideoStarted(1, 1, "/v/talk.mp4", "/o");
    r.rep.StageStarted("rendering", 3);
    r.rep.ClipChanged(clip(0, "rendering"));
    r.t += 1s;
    r.rep.ClipChanged(clip(1, "rendering"));
    r.t += 1s;
    r.rep.ClipChanged(clip(2, "rendering"));
    r.t += 3s;
    r.rep.ClipChanged(clip(0, "done", "/o/clip_000.mp4"));
    r.t += 1s;
    r.rep.ClipChanged(clip(2, "failed", "", "renderer: clip 2: ffmpeg: exit status 1"));
    r.t += 3s;
    r.rep.ClipChanged(clip(1, "done", "/o/clip_001.mp4"));
    std::vector<std::string> lines;
    std::istringstream in(contents(r.out));
    for (std::string line; std::getline(in, line);) {
      // A terminal's finished line follows the erased status line.
      if (auto at = line.rfind("\r\033[K"); at != std::string::npos) line = line.substr(at + 4);
      if (line.find("clip ") == 0 || line.find(": clip ") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.want);
  }

  Scripted j(Form::JSON);
  j.rep.VideoStarted(1, 1, "/v/talk.mp4", "/o");
  j.rep.StageStarted("rendering", 1);
  j.rep.ClipChanged(clip(0, "done", "/o/clip_000.mp4"));
  EXPECT_THAT(contents(j.out), HasSubstr(R"("index":0)"));
}

TEST(Progress, TerminalRedrawsBarsForTheStageAndTheClip) {
  Scripted r(Form::Terminal);
  r.rep.VideoStarted(1, 1, "/v/talk.mp4", "/o/talk");
  r.rep.StageStarted("rendering", 4);
  r.rep.ClipChanged(clip(2, "rendering"));
  r.t += 30s;
  // The stage estimate is 30 * 0.375 / 0.625 = 18 s, and 0.625 of 20 cells is 12.5, drawn as 13.
  // The clip has index 2 but shows as 1/4, being the first one started.
  r.rep.Progress(progress("rendering", 0.625, "", 0.5, 2));
  const std::string out = contents(r.out);
  // The last status line: both bars, their times and estimates.
  const std::string last = out.substr(out.rfind("\r\033[K") + 4);
  EXPECT_EQ(last,
            "talk.mp4 rendering [#############-------]  62% 0:30 ~0:18 left | clip 1/4 [#####-----]  50% 0:30 "
            "~0:30 left");
  // A log line clears the status line first and draws it again after.
  r.rep.LogLine("time=x level=ERROR msg=boom");
  // Dropping the length read earlier leaves just what LogLine added.
  const std::string after = contents(r.out).substr(out.size());
  EXPECT_EQ(after.rfind("\r\033[K", 0), 0u);
  EXPECT_THAT(after, HasSubstr("| clip 1/4"));
  EXPECT_EQ(FormatDuration(3725), "1:02:05");
  // Fractions of a second are cut off; rounding would give 1:00.
  EXPECT_EQ(FormatDuration(59.9), "0:59");
}

TEST(Progress, ExtractionTellsTheEstimateItIsGivenOrHowLongItHasWaited) {
  model::JobProgress counting = progress("extraction", 0.65, "transcribing");
  counting.StepMs = 100000;
  counting.LeftMs = 40000;
  model::JobProgress stalled = progress("extraction", 0.85, "transcribing");
  stalled.StepMs = 250000;
  stalled.Waiting = true;
  const model::JobProgress plain = progress("extraction", 0.85, "cleaning script");
  struct Case {
    const char* name;
    model::JobProgress report;
    std::string terminal;  // the status line after the report, 250 s in
    std::optional<double> eta, waiting;
  };
  const Case cases[] = {
      {"an estimate from earlier runs", counting,
       "talk.mp4 extraction [#############-------]  65% 4:10 ~0:40 left transcribing", 40, std::nullopt},
      {"waiting past it", stalled,
       "talk.mp4 extraction [#################---]  85% 4:10 waiting for the speech service… 4:10 transcribing",
       std::nullopt, 250},
      {"no estimate: no count-down made up from the bar", plain,
       "talk.mp4 extraction [#################---]  85% 4:10 cleaning script", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted term(Form::Terminal);
    term.rep.VideoStarted(1, 1, "/v/talk.mp4", "/o/talk");
    term.rep.StageStarted("extraction", 0);
    term.t += 250s;
    term.rep.Progress(c.report);
    const std::string out = contents(term.out);
    EXPECT_EQ(out.substr(out.rfind("\r\033[K") + 4), c.terminal);

    Scripted js(Form::JSON);
    js.rep.VideoStarted(1, 1, "/v/talk.mp4", "/o/talk");
    js.rep.StageStarted("extraction", 0);
    js.t += 250s;
    js.rep.Progress(c.report);
    std::string text = contents(js.out);
    text.pop_back();
    auto ev = json::Parse(text.substr(text.rfind('\n') + 1));
    ASSERT_TRUE(ev && ev->isObject()) << text;
    const json::Value* eta = ev->find("etaSec");
    const json::Value* waiting = ev->find("waitingSec");
    EXPECT_EQ(eta ? std::optional<double>(eta->asNumber()) : std::nullopt, c.eta) << text;
    EXPECT_EQ(waiting ? std::optional<double>(waiting->asNumber()) : std::nullopt, c.waiting) << text;
  }
}

}  // namespace
}  // namespace tavrel::cli
