#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace tavrel::cli {
namespace {

// The JSON events. Every object starts with "event"; seconds are floats.
struct VideoEvent {
  std::string Event = "video";
  int64_t Position = 0, Count = 0;
  std::string Video, Dir;
  using JsonRecord = void;
  // Hands each key and its member to the visitor, so the JSON names are fixed here and renaming a
  // member does not change the output.
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("position", s.Position);
    v("count", s.Count);
    v("video", s.Video);
    v("dir", s.Dir);
  }
};

// Serves both ends of a stage: a start sets Clips and leaves ElapsedSec at 0, an end sets Error
// and ElapsedSec and leaves Clips at 0.
struct StageEvent {
  std::string Event = "stage";
  std::string Video, Stage, State;
  int64_t Clips = 0;
  std::string Error;
  double ElapsedSec = 0;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("video", s.Video);
    v("stage", s.Stage);
    v("state", s.State);
    v.omitEmpty("clips", s.Clips);
    v.omitEmpty("error", s.Error);
    v("elapsedSec", s.ElapsedSec);
  }
};

struct ProgressEvent {
  std::string Event = "progress";
  std::string Video, Stage, Message;
  double Pct = 0, ClipPct = 0;
  int64_t Clip = -1;  // the clip's Index while a clip renders, else -1
  double ElapsedSec = 0;
  std::optional<double> EtaSec;
  // How long a step with no estimate that holds has waited for the service.
  std::optional<double> WaitingSec;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("video", s.Video);
    v("stage", s.Stage);
    v("pct", s.Pct);
    v("clip", s.Clip);
    v("clipPct", s.ClipPct);
    v.omitEmpty("message", s.Message);
    v("elapsedSec", s.ElapsedSec);
    v.omitEmpty("etaSec", s.EtaSec);
    v.omitEmpty("waitingSec", s.WaitingSec);
  }
};

struct ClipEvent {
  std::string Event = "clip";
  std::string Video;
  int64_t Index = 0;
  std::string Status, Output, Error;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("video", s.Video);
    v("index", s.Index);
    v("status", s.Status);
    v.omitEmpty("output", s.Output);
    v.omitEmpty("error", s.Error);
  }
};

struct VideoEndEvent {
  std::string Event = "videoDone";
  std::string Video, Dir;
  bool OK = false;
  int64_t Clips = 0, Rendered = 0;
  std::string Error;
  double ElapsedSec = 0;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("video", s.Video);
    v("dir", s.Dir);
    v("ok", s.OK);
    v("clips", s.Clips);
    v("rendered", s.Rendered);
    v.omitEmpty("error", s.Error);
    v("elapsedSec", s.ElapsedSec);
  }
};

struct SkipEvent {
  std::string Event = "videoSkipped";
  std::string Video, Reason;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("video", s.Video);
    v("reason", s.Reason);
  }
};

struct NoteEvent {
  std::string Event = "note";
  std::string Text;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("text", s.Text);
  }
};

// The members of the nested Summary are written as keys of the event itself, not as an object
// inside it.
struct SummaryEvent {
  std::string Event = "summary";
  Summary S;
  double ElapsedSec = 0;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("event", s.Event);
    v("videos", s.S.videos);
    v("succeeded", s.S.succeeded);
    v("failed", s.S.failed);
    v("skipped", s.S.skipped);
    v("clips", s.S.clips);
    v("rendered", s.S.rendered);
    v("interrupted", s.S.interrupted);
    v("exitStatus", s.S.exitStatus);
    v("elapsedSec", s.ElapsedSec);
  }
};

// Seconds rounded to milliseconds, so that the events stay short.
double seconds(double s) { return std::round(s * 1000) / 1000; }

// Assumes that the rest goes at the average pace so far: 30 s at 0.25 gives 30 * 0.75 / 0.25 = 90
// s left. Up to 0.001 there is no estimate, which also keeps the division away from zero; from 1
// on it is 0.
std::optional<double> estimate(double elapsed, double pct) {
  if (pct <= 0.001 || pct >= 1) return pct >= 1 ? std::optional<double>(0) : std::nullopt;
  return seconds(elapsed * (1 - pct) / pct);
}

std::string bar(double pct, int width) {
  // The clamp keeps both string lengths from going negative, which would turn into huge sizes.
  // With a width of 20, 0.37 gives 7.4, so 7 '#' and 13 '-'.
  const int full = static_cast<int>(std::lround(std::clamp(pct, 0.0, 1.0) * width));
  return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

std::string timing(double elapsed, double pct) {
  std::string t = FormatDuration(elapsed);
  // At completion the estimate is 0 rather than empty, so the second test is what drops "0:00
  // left".
  if (auto eta = estimate(elapsed, pct); eta && pct < 1) t += " ~" + FormatDuration(*eta) + " left";
  return t;
}

}  // namespace

std::string FormatDuration(double seconds) {
  // Fractions are cut and negative values become 0: 3725.9 gives 3725, printed as "1:02:05", and
  // 65 gives "1:05".
  const auto s = static_cast<int64_t>(std::max(0.0, std::floor(seconds)));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

Reporter::Reporter(Form form, std::FILE* out, std::FILE* err, Clock now)
    : form_(form), out_(out), err_(err), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Finish measures the whole run from here, so time spent before the first video counts too.
  runStarted_ = now_();
}

double Reporter::sinceLocked(std::chrono::steady_clock::time_point t) const {
  return seconds(std::chrono::duration<double>(now_() - t).count());
}

// The time left of the running stage. Rendering is one kind of work
// throughout, so its pace so far tells; extraction's steps each have a pace
// of their own, so only the estimate its reports carry does.
std::optional<double> Reporter::stageEtaLocked(double elapsed) const {
  if (stage_ == model::StageRendering) return estimate(elapsed, stageBar_ ? stageBar_->pct : 0);
  if (leftMs_ > 0 && !waiting_) return seconds(static_cast<double>(leftMs_) / 1000);
  return std::nullopt;
}

std::string Reporter::stageTimingLocked(double elapsed) const {
  if (waiting_ && stage_ != model::StageRendering) {
    return FormatDuration(elapsed) + " waiting for the speech service… " + FormatDuration(static_cast<double>(stepMs_) / 1000);
  }
  std::string t = FormatDuration(elapsed);
  if (auto eta = stageEtaLocked(elapsed); eta && (!stageBar_ || stageBar_->pct < 1)) t += " ~" + FormatDuration(*eta) + " left";
  return t;
}

void Reporter::clearLocked() {
  if (form_ == Form::Terminal && drawn_) {
    // Goes back to the first column and erases to the end of the line. The drawn_ test keeps these
    // control codes out when no status line stands there.
    std::fputs("\r\033[K", out_);
    drawn_ = false;
  }
}

void Reporter::lineLocked(const std::string& text) {
  clearLocked();
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  // The text has taken the place of the status line, so that line is drawn again below it. Callers
  // that end a stage or clip must reset its bar first, or the finished bar would reappear here.
  if (form_ == Form::Terminal) drawLocked();
  std::fflush(out_);
}

void Reporter::jsonLocked(const std::string& object) {
  std::fputs(object.c_str(), out_);
  std::fputc('\n', out_);
  // Flushing after each object lets a program reading a pipe see events as they happen, not when
  // the buffer fills.
  std::fflush(out_);
}

void Reporter::drawLocked() {
  if (form_ != Form::Terminal || stage_.empty() || !stageBar_) return;
  std::string line = fmt::format("{} {} {} {:3}% {}", label_, stage_, bar(stageBar_->pct, 20),
                                 static_cast<int>(std::floor(stageBar_->pct * 100)),
                                 stageTimingLocked(sinceLocked(stageBar_->started)));
  if (clipBar_) {
    line += fmt::format(" | clip {}/{} {} {:3}% {}", clipPosition_, std::max(stageClips_, clipPosition_),
                        bar(clipBar_->pct, 10), static_cast<int>(std::floor(clipBar_->pct * 100)),
                        timing(sinceLocked(clipBar_->started), clipBar_->pct));
  } else if (!message_.empty() && message_ != stage_) {
    line += " " + message_;
  }
  std::fputs("\r\033[K", out_);
  std::fputs(line.c_str(), out_);
  drawn_ = true;
  std::fflush(out_);
}

void Reporter::VideoStarted(int64_t position, int64_t count, const std::string& video, const std::string& dir) {
  std::lock_guard lock(mu_);
  video_ = video;
  dir_ = dir;
  label_ = count > 1 ? fmt::format("[{}/{}] {}", position, count, fs::baseName(video)) : fs::baseName(video);
  videoStarted_ = now_();
  stage_.clear();
  stageBar_.reset();
  clipBar_.reset();
  clipStatus_.clear();
  clipStarted_.clear();
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      VideoEvent e;
      e.Position = position;
      e.Count = count;
      e.Video = video;
      e.Dir = dir;
      return e;
    }()));
  } else {
    lineLocked(fmt::format("{}: project folder {}", label_, dir));
  }
}

void Reporter::StageStarted(const std::string& stage, int64_t clips) {
  std::lock_guard lock(mu_);
  stage_ = stage;
  message_.clear();
  stageBar_ = Bar{now_(), 0};
  stageClips_ = clips;
  leftMs_ = stepMs_ = 0;
  waiting_ = false;
  clipBar_.reset();
  clipPosition_ = 0;
  clipIndex_ = -1;
  lastLinePct_ = -1;
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      StageEvent e;
      e.Video = video_;
      e.Stage = stage;
      e.State = "started";
      e.Clips = clips;
      return e;
    }()));
  } else if (form_ == Form::Lines) {
    lineLocked(clips > 0 ? fmt::format("{}: {} started ({} clips)", label_, stage, clips)
                         : fmt::format("{}: {} started", label_, stage));
  } else {
    drawLocked();
  }
}

void Reporter::Progress(const model::JobProgress& p) {
  std::lock_guard lock(mu_);
  if (!stageBar_ || p.Stage != stage_) return;
  stageBar_->pct = std::max(stageBar_->pct, p.Pct);
  if (clipBar_ && p.Stage == model::StageRendering) clipBar_->pct = std::clamp(p.ClipPct, 0.0, 1.0);
  const bool newMessage = !p.Message.empty() && p.Message != message_;
  if (!p.Message.empty()) message_ = p.Message;
  leftMs_ = p.LeftMs;
  stepMs_ = p.StepMs;
  waiting_ = p.Waiting;
  const double elapsed = sinceLocked(stageBar_->started);
  if (form_ == Form::JSON) {
    ProgressEvent e;
    e.Video = video_;
    e.Stage = p.Stage;
    e.Message = p.Message;
    e.Pct = p.Pct;
    e.ClipPct = std::clamp(p.ClipPct, 0.0, 1.0);
    e.Clip = clipBar_ ? clipIndex_ : -1;
    e.ElapsedSec = elapsed;
    e.EtaSec = stageEtaLocked(elapsed);
    if (p.Pct >= 1) e.EtaSec = 0;
    if (waiting_ && p.Stage != model::StageRendering) e.WaitingSec = seconds(static_cast<double>(stepMs_) / 1000);
    jsonLocked(*json::Marshal(e));
  } else if (form_ == Form::Lines) {
    // A line for each new step of a stage, and at every quarter of it.
    const int quarter = static_cast<int>(std::floor(p.Pct * 4)) * 25;
    if (newMessage && p.Message != stage_) {
      lineLocked(fmt::format("{}: {}: {}", label_, stage_, message_));
    } else if (quarter > lastLinePct_ && quarter > 0 && quarter < 100) {
      lineLocked(fmt::format("{}: {} {}% ({})", label_, stage_, quarter, stageTimingLocked(elapsed)));
    }
    lastLinePct_ = std::max(lastLinePct_, quarter);
  } else {
    drawLocked();
  }
}

void Reporter::ClipChanged(const model::Clip& clip) {
  std::lock_guard lock(mu_);
  auto& last = clipStatus_[clip.Index];
  if (last == clip.Status) return;
  last = clip.Status;
  if (clip.Status == model::ClipRendering) {
    clipIndex_ = clip.Index;
    ++clipPosition_;
    clipBar_ = Bar{now_(), 0};
    clipStarted_[clip.Index] = clipBar_->started;
  }
  if (clip.Status == model::ClipPending) return;
  // Each clip's own time: clips render several at once, and the bar shows
  // only the one that started last.
  double took = 0;
  if (clip.Status != model::ClipRendering) {
    if (auto it = clipStarted_.find(clip.Index); it != clipStarted_.end()) {
      took = sinceLocked(it->second);
      clipStarted_.erase(it);
    }
  }
  // People count clips from 1; the JSON index stays the clip's Index.
  const int64_t number = clip.Index + 1;
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      ClipEvent e;
      e.Video = video_;
      e.Index = clip.Index;
      e.Status = clip.Status;
      e.Output = clip.Status == model::ClipDone ? clip.OutputPath : "";
      e.Error = clip.Error;
      return e;
    }()));
  } else if (clip.Status == model::ClipRendering) {
    if (form_ == Form::Lines) {
      lineLocked(fmt::format("{}: clip {} ({}/{}) rendering", label_, number, clipPosition_,
                             std::max(stageClips_, clipPosition_)));
    } else {
      drawLocked();
    }
  } else if (clip.Status == model::ClipDone) {
    if (clipIndex_ == clip.Index) clipBar_.reset();
    lineLocked(fmt::format("{}: clip {} rendered in {}: {}", label_, number, FormatDuration(took), clip.OutputPath));
  } else if (clip.Status == model::ClipFailed) {
    if (clipIndex_ == clip.Index) clipBar_.reset();
    // The renderer's own "renderer: clip INDEX: " would name the clip a
    // second time, counted from 0.
    std::string_view why = clip.Error;
    if (const std::string own = fmt::format("renderer: clip {}: ", clip.Index); why.starts_with(own)) {
      why.remove_prefix(own.size());
    }
    lineLocked(fmt::format("{}: clip {} failed: {}", label_, number, why));
  }
}

void Reporter::StageEnded(const std::string& stage, const std::string& outcome, const std::string& error) {
  std::lock_guard lock(mu_);
  // Read before the reset. A job that ends without having reported progress never had StageStarted
  // called, so there may be no bar and the time is 0.
  const double elapsed = stageBar_ ? sinceLocked(stageBar_->started) : 0;
  stageBar_.reset();
  clipBar_.reset();
  stage_.clear();
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal(
        [&] {
      StageEvent e;
      e.Video = video_;
      e.Stage = stage;
      e.State = outcome;
      e.Error = error;
      e.ElapsedSec = elapsed;
      return e;
    }()));
  } else if (outcome == "done") {
    lineLocked(fmt::format("{}: {} done in {}", label_, stage, FormatDuration(elapsed)));
  } else if (outcome == "cancelled") {
    lineLocked(fmt::format("{}: {} cancelled after {}", label_, stage, FormatDuration(elapsed)));
  } else {
    // Any outcome other than "done" and "cancelled" is worded as a failure.
    lineLocked(fmt::format("{}: {} failed: {}", label_, stage, error));
  }
}

void Reporter::VideoEnded(bool ok, const std::string& error, int64_t clips, int64_t rendered) {
  std::lock_guard lock(mu_);
  const double elapsed = sinceLocked(videoStarted_);
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      VideoEndEvent e;
      e.Video = video_;
      e.Dir = dir_;
      e.OK = ok;
      e.Clips = clips;
      e.Rendered = rendered;
      e.Error = error;
      e.ElapsedSec = elapsed;
      return e;
    }()));
  } else if (ok) {
    lineLocked(fmt::format("{}: {} of {} clips rendered in {}", label_, rendered, clips, FormatDuration(elapsed)));
  } else {
    lineLocked(fmt::format("{}: FAILED: {}", label_, error));
  }
}

void Reporter::VideoSkipped(const std::string& video, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      SkipEvent e;
      e.Video = video;
      e.Reason = reason;
      return e;
    }()));
  } else {
    // Uses the name passed in, not label_, which still belongs to the last video started.
    lineLocked(fmt::format("{}: skipped: {}", fs::baseName(video), reason));
  }
}

void Reporter::Note(const std::string& text) {
  std::lock_guard lock(mu_);
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      NoteEvent e;
      e.Text = text;
      return e;
    }()));
  } else {
    lineLocked(text);
  }
}

void Reporter::Finish(const Summary& s) {
  std::lock_guard lock(mu_);
  const double elapsed = sinceLocked(runStarted_);
  if (form_ == Form::JSON) {
    jsonLocked(*json::Marshal([&] {
      SummaryEvent e;
      e.S = s;
      e.ElapsedSec = elapsed;
      return e;
    }()));
    return;
  }
  std::string text;
  // The render command leaves videos at 0 and gets the clip counts alone; batch sets it and gets
  // the video counts as well.
  if (s.videos > 0) {
    text = fmt::format("{} of {} videos done, {} failed", s.succeeded, s.videos, s.failed);
    if (s.skipped > 0) text += fmt::format(", {} skipped", s.skipped);
    text += fmt::format("; {} of {} clips rendered in {}", s.rendered, s.clips, FormatDuration(elapsed));
  } else {
    text = fmt::format("{} of {} clips rendered in {}", s.rendered, s.clips, FormatDuration(elapsed));
  }
  lineLocked(text);
}

// Main can route the program log here, and mu_ is not recursive, so code in this class must not
// log while it holds the lock.
void Reporter::LogLine(std::string_view line) {
  std::lock_guard lock(mu_);
  clearLocked();
  // Written by length because a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), err_);
  if (line.empty() || line.back() != '\n') std::fputc('\n', err_);
  std::fflush(err_);
  drawLocked();
}

}  // namespace tavrel::cli
