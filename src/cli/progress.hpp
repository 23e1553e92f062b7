// What the windowless commands tell the user as they go, in one of three
// forms chosen once per process:
// - Terminal: a status line redrawn in place with a bar for the running
//   stage and one for the clip being rendered, each with its elapsed time
//   and an estimate of what is left; finished stages, clips and videos stay
//   as plain lines above it.
// - Lines: one plain line per event (standard output is not a terminal).
// - JSON: one JSON object per line and event ("event" says which), and a
//   "summary" object at the end.
//
// Thread safety: every member may be called from any thread (the store's
// job task reports progress while the driver reports stage ends); one
// mutex orders the output.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "model/model.hpp"

namespace tavrel::cli {

enum class Form { Terminal, Lines, JSON };

struct Summary {
  int64_t videos = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t clips = 0;
  int64_t rendered = 0;
  bool interrupted = false;
  int exitStatus = 0;
};

class Reporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `out` receives the events, `err` the log lines; `now` is the clock of
  // elapsed times and estimates (empty: the steady clock).
  Reporter(Form form, std::FILE* out, std::FILE* err, Clock now = {});

  // A project begins: video `position` (from 1) of `count`.
  void VideoStarted(int64_t position, int64_t count, const std::string& video, const std::string& dir);
  // A stage's job has started; `clips` is the number of clips it renders
  // (rendering only, else 0).
  void StageStarted(const std::string& stage, int64_t clips);
  void Progress(const model::JobProgress& p);
  // A clip's stored state changed (rendering, done or failed).
  void ClipChanged(const model::Clip& clip);
  // outcome: "done", "failed" or "cancelled".
  void StageEnded(const std::string& stage, const std::string& outcome, const std::string& error);
  // ok: every clip of the project rendered.
  void VideoEnded(bool ok, const std::string& error, int64_t clips, int64_t rendered);
  void VideoSkipped(const std::string& video, const std::string& reason);
  // A note about the whole run ("nothing to render", "signed in as …").
  void Note(const std::string& text);
  void Finish(const Summary& s);
  // A line of the program log, shown on `err` without breaking the status line.
  void LogLine(std::string_view line);

 private:
  struct Bar {
    std::chrono::steady_clock::time_point started;
    double pct = 0;
  };
  void clearLocked();
  void drawLocked();
  void lineLocked(const std::string& text);
  void jsonLocked(const std::string& object);
  double sinceLocked(std::chrono::steady_clock::time_point t) const;
  std::string stageTimingLocked(double elapsed) const;
  std::optional<double> stageEtaLocked(double elapsed) const;

  std::mutex mu_;
  Form form_;
  std::FILE* out_;
  std::FILE* err_;
  Clock now_;
  std::chrono::steady_clock::time_point runStarted_;

  // The current video, stage and clip.
  std::string video_, label_, dir_;
  std::chrono::steady_clock::time_point videoStarted_;
  std::string stage_, message_;
  std::optional<Bar> stageBar_;
  int64_t stageClips_ = 0;
  int64_t clipIndex_ = -1;     // the clip's Index while one renders
  int64_t clipPosition_ = 0;   // its position in this stage's renders (from 1)
  std::optional<Bar> clipBar_;
  std::map<int64_t, std::string> clipStatus_;
  std::map<int64_t, std::chrono::steady_clock::time_point> clipStarted_;  // by Index, while rendering
  // The running stage's own estimate, when its reports carry one (a step
  // that waits on the speech service).
  int64_t leftMs_ = 0;
  int64_t stepMs_ = 0;
  bool waiting_ = false;
  bool drawn_ = false;         // a status line is on the terminal
  int lastLinePct_ = -1;       // Lines: the last percentage step printed
};

// "1:05" / "1:02:03" for a number of seconds.
std::string FormatDuration(double seconds);

}  // namespace tavrel::cli
