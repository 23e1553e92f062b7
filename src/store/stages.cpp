// The stage functions run by jobs. Each reads the project through the
// getters, calls its dependencies with the job context, reports progress
// through the runner and stores results through the setters with the job
// context (so its commits pass the busy check). Cancellation is judged by
// executeJob, not here.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "store/persist.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

// A stage that reads the source fails plainly when it is not there (the
// project keeps its results while the source is unavailable).
Result<void> requireSource(const std::string& path) {
  os::FileInfo st;
  if (os::Stat(path, &st) != 0 && errno == ENOENT) {
    return Fail(errors::Errorf("store: source video not found: {}", path));
  }
  return {};
}

// Reports a step that waits on the service every half second while it
// runs (and once at its start): the estimate of what it still needs, from
// `expectedMs` (the whole step's expected time by the stored rates, 0 when
// they cannot tell), against the time since the step began.
class stepWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  stepWatch(const jobRunner& r, std::string message, double from, double to, Clock now,
            std::function<int64_t()> expectedMs)
      : r_(r), message_(std::move(message)), from_(from), to_(to), now_(std::move(now)),
        expected_(std::move(expectedMs)), started_(now_()) {
    report();
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
        lock.unlock();
        report();
        lock.lock();
      }
    });
  }
  ~stepWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started_).count();
  }

 private:
  void report() {
    const int64_t elapsed = elapsedMs();
    r_.progressStep(EstimateStep(from_, to_, elapsed, expected_()), message_, elapsed);
  }
  const jobRunner& r_;
  std::string message_;
  double from_, to_;
  Clock now_;
  std::function<int64_t()> expected_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

int64_t fileBytes(const std::string& path) {
  os::FileInfo st;
  return os::Stat(path, &st) == 0 ? static_cast<int64_t>(st.size) : 0;
}

}  // namespace

Result<void> CheckSource(const model::MediaInfo& info) {
  if (info.Width <= 0 || info.Height <= 0) return Fail(ErrNoPicture);
  if (info.DurationMs > MaxSourceMs + SourcePrimingToleranceMs) return Fail(ErrSourceTooLong);
  return {};
}

void ProjectStore::noteRates(const std::function<void(StageRates&)>& fold) {
  const std::string path = fs::join(configDir_, std::string(RatesFile));
  std::lock_guard lock(ratesMu_);
  StageRates rates = LoadRates(path);
  fold(rates);
  if (auto w = SaveRates(path, rates); !w) log::Warn("store: saving stage rates failed", {{"error", w.error()}});
}

Result<void> ProjectStore::runExtraction(const jobRunner& r) {
  auto project = TRY(GetProject(r.ctx));
  if (project.VideoPath.empty()) return Fail(errors::New("store: extraction requires a video path"));
  TRY(requireSource(project.VideoPath));

  r.progress(0.05, "probing video", 0);
  const std::string wav = fs::join(project.OutputDir, AudioFile);
  // A WAV of an earlier run must not outlive a refusal of this one (only
  // in the project's folder: without one the name is relative).
  auto refuse = [&wav, &project](Error err) -> Result<void> {
    if (!project.OutputDir.empty() && os::Remove(wav) == 0) {
      log::Info("store: removed extracted audio", {{"path", wav}});
    }
    return Fail(std::move(err));
  };
  if (deps_.Prober) {
    auto info = deps_.Prober->Probe(r.ctx, project.VideoPath);
    if (!info) return Fail(errors::Wrapf(info.error(), "store: probing video: %w"));
    // Refused before a byte is written: an hour of sound is 115 MB.
    if (auto ok = CheckSource(*info); !ok) {
      log::Warn("store: source refused",
                {{"path", project.VideoPath}, {"durationMs", info->DurationMs}, {"err", ok.error()}});
      return refuse(ok.error());
    }
    const int64_t ms = info->DurationMs;
    TRY(workflowCommit([ms](model::WorkflowState& w) { w.SourceDurationMs = ms; }));
  } else {
    log::Warn("store: no prober configured; skipping probe");
  }

  if (!deps_.Audio) return Fail(errors::New("store: extraction requires an audio extractor"));
  if (!project.OutputDir.empty()) {
    if (auto m = fs::mkdirAll(project.OutputDir); !m) {
      return Fail(errors::Wrapf(m.error(), "store: creating output dir: %w"));
    }
  }
  r.progress(0.15, "extracting audio", 0);
  log::Info("store: extracting audio", {{"src", project.VideoPath}, {"out", wav}});
  // Cut at the limit: a codec's trailing filler that the probe's tolerance
  // let pass must not make the sound longer than the service takes.
  if (auto a = deps_.Audio->ExtractAudio(r.ctx, project.VideoPath, wav, MaxSourceMs); !a) {
    // A partial file (a full disk) would keep the disk full and pass for
    // the audio of the source.
    if (os::Remove(wav) == 0) log::Info("store: removed partial audio", {{"path", wav}});
    return Fail(errors::Wrapf(a.error(), "store: extracting audio: %w"));
  }

  if (!deps_.Transcriber) return Fail(errors::New("store: extraction requires a transcriber"));
  log::Info("store: transcribing", {{"audio", wav}});
  // SetClock may swap the clock from another thread: the watches keep a copy.
  const stepWatch::Clock clock = [this] {
    std::lock_guard lock(mu_);
    return now_;
  }();
  // Read once for both waiting steps; each measurement is folded into the
  // file as it is then (noteRates).
  const StageRates rates = LoadRates(fs::join(configDir_, std::string(RatesFile)));
  const int64_t bytes = fileBytes(wav);
  // 16 kHz mono PCM16 after a 44-byte header.
  const double audioSec = static_cast<double>(std::max<int64_t>(0, bytes - 44)) / 32000.0;
  std::atomic<int64_t> uploadedMs{-1};
  Result<model::Script> raw = [&] {
    std::optional<stepWatch> watch;
    watch.emplace(r, "transcribing", 0.45, 0.85, clock, [&]() -> int64_t {
      const int64_t answer = ExpectedMs(audioSec, rates.TranscribeAudioPerSec);
      if (answer == 0) return 0;
      if (const int64_t sent = uploadedMs.load(); sent >= 0) return sent + answer;
      // Without a measured upload (a transcriber that cannot tell when its
      // audio was sent) the answer's rate covered the upload as well.
      return answer + ExpectedMs(static_cast<double>(bytes), rates.UploadBytesPerSec);
    });
    auto got = deps_.Transcriber->TranscribeWatched(r.ctx, wav, [&] { uploadedMs = watch->elapsedMs(); });
    const int64_t took = watch->elapsedMs();
    watch.reset();
    if (got) {
      const int64_t sent = uploadedMs.load();
      noteRates([&](StageRates& stored) {
        if (sent > 0) stored.UploadBytesPerSec = FoldRate(stored.UploadBytesPerSec, bytes / (sent / 1000.0));
        const int64_t waited = took - std::max<int64_t>(0, sent);
        if (waited > 0) stored.TranscribeAudioPerSec = FoldRate(stored.TranscribeAudioPerSec, audioSec / (waited / 1000.0));
      });
    }
    return got;
  }();
  if (!raw) return refuse(errors::Wrapf(raw.error(), "store: transcribing: %w"));
  // Nothing to clean (the service refuses an empty script): said at once.
  if (raw->Segments.empty()) return Fail(errors::New("store: no speech found in the selected video"));
  model::Script script = std::move(*raw);
  // The raw transcript is shown while cleaning runs; the job's end clears it.
  TRY(workflowCommit([&script](model::WorkflowState& w) { w.DraftScript = script; }));

  if (deps_.Cleaner) {
    log::Info("store: cleaning script", {{"segments", script.Segments.size()}, {"translateTo", project.TranslateTo}});
    const double cues = static_cast<double>(script.Segments.size());
    const int64_t expected = ExpectedMs(cues, rates.CleanCuesPerSec);
    Result<model::Script> cleaned = [&] {
      stepWatch watch(r, "cleaning script", 0.85, 1.0, clock, [expected] { return expected; });
      auto got = deps_.Cleaner->FixScript(r.ctx, script, project.TranslateTo);
      const int64_t took = watch.elapsedMs();
      if (got) {
        // A clean quicker than the clock can tell counts as a millisecond.
        const double sec = static_cast<double>(std::max<int64_t>(1, took)) / 1000.0;
        noteRates([&](StageRates& s) { s.CleanCuesPerSec = FoldRate(s.CleanCuesPerSec, cues / sec); });
      }
      return got;
    }();
    if (!cleaned) return Fail(errors::Wrapf(cleaned.error(), "store: cleaning script: %w"));
    script = std::move(*cleaned);
  } else {
    log::Warn("store: no script cleaner configured; keeping raw transcription");
  }
  if (script.Segments.empty()) return Fail(errors::New("store: no speech found in the selected video"));
  return SetScript(r.ctx, script);
}

Result<void> ProjectStore::runSplitting(const jobRunner& r) {
  auto project = TRY(GetProject(r.ctx));
  auto script = TRY(GetScript(r.ctx));
  if (script.Segments.empty()) return Fail(ErrNoScript);
  if (!deps_.Splitter) return Fail(errors::New("store: splitting requires a splitter"));
  r.progress(0.2, "splitting into clips", 0);
  auto clips = deps_.Splitter->Split(script, project.TargetTimeSec);
  if (!clips) return Fail(errors::Wrapf(clips.error(), "store: splitting: %w"));
  r.progress(0.9, "saving clips", 0);
  return SetClips(r.ctx, *clips);
}

Result<void> ProjectStore::runRendering(const jobRunner& r, bool everything) {
  auto project = TRY(GetProject(r.ctx));
  auto clips = TRY(GetClips(r.ctx));
  if (clips.empty()) return Fail(ErrNoClips);
  if (!deps_.Renderer) return Fail(errors::New("store: rendering requires a renderer"));

  std::string source;
  {
    std::lock_guard lock(mu_);
    source = workflow_.SourceIdentity;
  }

  // The clips as they were before this render: a cancelled one goes back.
  std::map<int64_t, model::Clip> before;
  for (const auto& c : clips) before.emplace(c.Index, copyClip(c));

  std::vector<model::Clip> chosen;
  // A current clip (rendered, its file there, nothing changed since) is
  // rendered again only when every clip was asked for.
  for (const auto& c : clips) {
    if (!everything) {
      os::FileInfo st;
      const bool current = c.Status == model::ClipDone && !c.OutputPath.empty() &&
                           os::Stat(c.OutputPath, &st) == 0 &&
                           c.RenderedFingerprint == renderIdentity(r.ctx, source, c, project);
      if (current) continue;
    }
    model::Clip copy = copyClip(c);
    copy.Status = std::string(model::ClipPending);
    copy.Error.clear();
    chosen.push_back(std::move(copy));
  }

  if (!chosen.empty()) TRY(requireSource(project.VideoPath));

  std::mutex failMu;
  std::vector<Error> failures;
  bool reported = false;
  auto onProgress = [&](const model::JobProgress& p) {
    model::JobProgress q = p;
    q.JobID = r.jobID;
    q.RunID = r.runID;
    q.Stage = std::string(model::StageRendering);
    emitProgress(p.Pct <= 0 || p.Pct >= 1, std::move(q));
  };
  auto onClip = [&](const model::Clip& c) {
    {
      std::lock_guard lock(failMu);
      reported = true;
    }
    // A render failed by the cancellation is no result: put back below.
    if (c.Status == model::ClipFailed && r.ctx.Err()) return;
    if (auto u = UpdateClip(r.ctx, c); !u) {
      log::Error("store: persisting clip update failed", {{"index", c.Index}, {"err", u.error()}});
      std::lock_guard lock(failMu);
      failures.push_back(u.error());
    }
  };
  auto rendered = deps_.Renderer->RenderAll(r.ctx, chosen, project, onProgress, onClip);
  if (r.ctx.Err()) {
    // Cancelled: the clip in flight returns to the state it had before the
    // render; clips that finished keep their results.
    std::vector<model::Clip> back;
    for (const auto& c : TRY(GetClips(r.ctx))) {
      auto it = before.find(c.Index);
      if (c.Status == model::ClipRendering && it != before.end()) back.push_back(it->second);
    }
    if (!back.empty()) {
      if (auto u = restoreClips(r.ctx, back); !u) {
        std::lock_guard lock(failMu);
        failures.push_back(u.error());
      }
    }
  }

  std::optional<Error> combined;
  {
    std::lock_guard lock(failMu);
    std::string text;
    if (!rendered) text = rendered.error().message();
    for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.message();
    if (!text.empty()) {
      combined = (!rendered && failures.empty()) ? rendered.error() : errors::New(text);
    }
  }
  if (combined) {
    // A renderer that failed before reporting any clip left nothing to keep.
    if (!rendered && !reported) return Fail(*combined);
    auto current = TRY(GetClips(r.ctx));
    if (auto s = SetClips(r.ctx, current); !s) {
      log::Warn("store: persisting partial clips failed", {{"err", s.error()}});
    }
    return Fail(*combined);
  }
  auto current = TRY(GetClips(r.ctx));
  return SetClips(r.ctx, current);
}

Result<void> ProjectStore::runRenderClip(const jobRunner& r, int64_t clipIndex) {
  auto project = TRY(GetProject(r.ctx));
  auto clips = TRY(GetClips(r.ctx));
  const int64_t pos = indexOfClip(clips, clipIndex);
  if (pos < 0) return Fail(ErrClipNotFound);
  if (!deps_.Renderer) return Fail(errors::New("store: rendering requires a renderer"));
  TRY(requireSource(project.VideoPath));

  model::Clip clip = copyClip(clips[size_t(pos)]);
  clip.Status = std::string(model::ClipRendering);
  clip.Error.clear();
  TRY(UpdateClip(r.ctx, clip));
  r.progressFinal(0, "rendering clip", clipIndex);

  auto out = deps_.Renderer->RenderClip(r.ctx, clip, project,
                                        [&](double f) { r.progress(f, "rendering clip", clipIndex); });
  if (!out) {
    if (r.ctx.Err()) {
      // Cancelled: the clip returns to the state it had before the render.
      if (auto u = restoreClips(r.ctx, {clips[size_t(pos)]}); !u) {
        log::Warn("store: restoring cancelled clip failed", {{"index", clipIndex}, {"err", u.error()}});
      }
      return Fail(out.error());
    }
    clip.Status = std::string(model::ClipFailed);
    clip.Error = out.error().message();
    if (auto u = UpdateClip(r.ctx, clip); !u) {
      log::Warn("store: persisting failed clip failed", {{"index", clipIndex}, {"err", u.error()}});
      // The render's failure comes first; the save's follows it.
      return Fail(errors::Wrap(out.error(), out.error().message() + "\n" + u.error().message()));
    }
    return Fail(out.error());
  }
  clip.Status = std::string(model::ClipDone);
  clip.OutputPath = *out;
  clip.Error.clear();
  TRY(UpdateClip(r.ctx, clip));
  r.progressFinal(1, "clip rendered", clipIndex);
  return {};
}

}  // namespace tavrel::store
