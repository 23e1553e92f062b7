// Job control: launching, running and closing pipeline jobs, the workflow
// state machine between stages, and throttled progress.
#include <algorithm>
#include <cmath>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "store/persist.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;

// The first stage whose result is missing or outdated, or "" when all are
// current. Reads a snapshot whose clips carry recomputed NeedsRender.
std::string nextNeededStage(const model::StateSnapshot& s) {
  // Checked in pipeline order, since each stage builds on the one before: with both extraction and
  // splitting stale, extraction is named first.
  if (s.Script.Segments.empty() || s.Workflow.Extraction.Stale) return std::string(model::StageExtraction);
  if (s.Clips.empty() || s.Workflow.Splitting.Stale) return std::string(model::StageSplitting);
  for (const auto& c : s.Clips) {
    if (c.NeedsRender || c.Status != model::ClipDone) return std::string(model::StageRendering);
  }
  return {};
}

}  // namespace

// May be dropped by the throttle, so use it for intermediate steps. The message carries the
// fraction twice, once as given and once limited to 0 to 1: 1.2 is also sent as 1.0.
void jobRunner::progress(double fraction, std::string_view message, int64_t clipIndex) const {
  model::JobProgress p{jobID, runID, fraction, stage, std::clamp(fraction, 0.0, 1.0), std::string(message), clipIndex};
  s->emitProgress(false, std::move(p));
}

// Skips the throttle, for a step whose message must not be lost.
void jobRunner::progressFinal(double fraction, std::string_view message, int64_t clipIndex) const {
  model::JobProgress p{jobID, runID, fraction, stage, std::clamp(fraction, 0.0, 1.0), std::string(message), clipIndex};
  s->emitProgress(true, std::move(p));
}

void jobRunner::progressStep(const StepEstimate& estimate, std::string_view message, int64_t stepMs) const {
  model::JobProgress p{jobID, runID, estimate.Pct, stage, std::clamp(estimate.Pct, 0.0, 1.0), std::string(message), 0};
  p.StepMs = std::max<int64_t>(0, stepMs);
  p.LeftMs = estimate.Waiting ? 0 : std::max<int64_t>(1, estimate.LeftMs);
  p.Waiting = estimate.Waiting;
  s->emitProgress(false, std::move(p));
}

// The caller holds mu_, which guards lastProgress_. After a message at 0 ms, one at 60 ms is
// dropped and one at 100 ms passes, because a dropped message does not move the mark. A forced one
// does move it.
bool ProjectStore::allowProgress(std::chrono::steady_clock::time_point now, bool force) {
  if (!force && lastProgress_ && now - *lastProgress_ < 100ms) return false;
  lastProgress_ = now;
  return true;
}

// Work outside a job runner may leave the job ID empty; it then gets the current job and run. The
// lock ends before emitting, so a slow listener does not hold up the store.
void ProjectStore::emitProgress(bool force, model::JobProgress progress) {
  {
    std::lock_guard lock(mu_);
    if (!allowProgress(now_(), force)) return;
    if (progress.JobID.empty()) {
      progress.JobID = workflow_.JobID;
      progress.RunID = workflow_.RunID;
    }
  }
  EmitRecord(*deps_.Emitter, "job:progress", progress);
}

// Starts an automatic run at the first stage that needs work, which need not be extraction. The
// returned run ID is what AdvancePipeline expects later.
Result<std::string> ProjectStore::StartPipeline(const Context& ctx) {
  auto snap = TRY(GetSnapshot(ctx));
  const auto& p = snap.Project;
  // Written as a negated comparison so that a NaN target is refused as well as zero and negative
  // ones.
  if (!snap.HasProject || p.VideoPath.empty() || p.OutputDir.empty() || p.Name.empty() || !(p.TargetTimeSec > 0)) {
    return Fail(errors::New("store: complete source, name, target length and output folder first"));
  }
  std::string runID = newID();
  const std::string stage = nextNeededStage(snap);
  if (stage.empty()) {
    return Fail(errors::New("store: results are already current; use the screen's recalculation actions"));
  }
  TRY(launchWithRun(ctx, stage, -1, true, runID, ""));
  return runID;
}

Result<void> ProjectStore::AdvancePipeline(const Context& ctx, const std::string& runID, const std::string& jobID) {
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    if (workflow_.RunID != runID || workflow_.Mode != model::ModeAutomatic) {
      return Fail(errors::New("store: obsolete pipeline run"));
    }
    // A repeated or early acknowledgement changes nothing.
    if (workflow_.Phase != model::PhasePresenting || workflow_.JobID != jobID) return {};
  }
  auto snap = TRY(GetSnapshot(ctx));
  const std::string stage = nextNeededStage(snap);
  if (stage.empty()) {
    return workflowCommit([](model::WorkflowState& w) {
      w.Mode = model::ModeIdle;
      w.Phase = model::PhaseIdle;
      w.RunID.clear();
      w.Hold.clear();
    });
  }
  return launchWithRun(ctx, stage, -1, true, runID, jobID);
}

Result<void> ProjectStore::StartStage(const Context& ctx, const std::string& stage) {
  return launchWithRun(ctx, stage, -1, false, "", "");
}

Result<void> ProjectStore::StartRenderClip(const Context& ctx, int64_t index) {
  return launchWithRun(ctx, std::string(model::StageRendering), index, false, "", "");
}

Result<void> ProjectStore::StartRerenderAll(const Context& ctx) {
  return launchWithRun(ctx, std::string(model::StageRendering), -1, false, "", "", true);
}

Result<void> ProjectStore::launchWithRun(const Context&, const model::Stage& stage, int64_t clipIndex, bool automatic,
                                         const std::string& runID, const std::string& ackJobID, bool everything) {
  StageFunc fn;
  CancelFunc cancel;
  Context jobCtx;
  model::WorkflowState launched;
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    auto& w = workflow_;
    const bool presenting = w.Phase == model::PhasePresenting;
    if (!ackJobID.empty() && !(w.RunID == runID && w.JobID == ackJobID && w.Mode == model::ModeAutomatic && presenting)) {
      return Fail(errors::New("store: obsolete pipeline acknowledgement"));
    }
    if (active_ || (presenting && !(automatic && w.RunID == runID))) return Fail(ErrJobRunning);
    if (automatic && presenting && !(w.Mode == model::ModeAutomatic && w.RunID == runID)) {
      return Fail(errors::New("store: obsolete pipeline run"));
    }

    if (stage == model::StageRendering) {
      if (clips_.empty()) return Fail(ErrNoClips);
      if (w.Splitting.Stale) return Fail(errors::New("store: recalculate clips before rendering"));
      if (clipIndex < 0) {
        fn = [this, everything](const jobRunner& r) { return runRendering(r, everything); };
      } else {
        if (indexOfClip(clips_, clipIndex) < 0) return Fail(ErrClipNotFound);
        fn = [this, clipIndex](const jobRunner& r) { return runRenderClip(r, clipIndex); };
      }
    } else if (stage == model::StageSplitting) {
      if (script_.Segments.empty()) return Fail(ErrNoScript);
      fn = [this](const jobRunner& r) { return runSplitting(r); };
    } else if (stage == model::StageExtraction) {
      fn = [this](const jobRunner& r) { return runExtraction(r); };
    } else {
      return Fail(errors::Errorf("store: unknown stage {}", quote(stage)));
    }

    // Fresh, not derived from the caller's context (which ends with the call),
    // and marked so that the job's own commits pass the busy check.
    std::tie(jobCtx, cancel) = Context::WithCancel(ownerContext(Context::Background()));
    active_ = true;
    stage_ = stage;
    cancel_ = cancel;
    lastProgress_.reset();

    w.Automatic = automatic;
    w.Stage = stage;
    w.JobID = newID();
    w.RunID = runID;
    w.Mode = std::string(automatic ? model::ModeAutomatic : model::ModeManual);
    w.Phase = std::string(model::PhaseWorking);
    w.Error.clear();
    w.Hold.clear();
    w.ClipIndex = clipIndex;
    if (stage == model::StageExtraction) w.Extraction.Reached = true;
    if (stage == model::StageSplitting) w.Splitting.Reached = true;
    if (stage == model::StageRendering) w.Rendering.Reached = true;
    launched = w;
  }

  if (auto r = workflowCommit([](model::WorkflowState&) {}); !r) {
    cancel();
    std::lock_guard tx(txMu_);
    model::StateSnapshot snap;
    {
      std::lock_guard lock(mu_);
      active_ = false;
      cancel_ = nullptr;
      stage_.clear();
      workflow_.Phase = std::string(model::PhaseError);
      workflow_.Error = r.error().message();
      workflow_.Mode = std::string(model::ModeIdle);
      workflow_.RunID.clear();
      workflow_.Revision += 1;
      snap = snapshotLocked();
    }
    publish({}, snap);
    return r;
  }

  log::Info("store: stage started", {{"stage", stage}, {"job", launched.JobID}, {"run", launched.RunID}});
  emitProgress(true, model::JobProgress{launched.JobID, launched.RunID, 0, stage, 0, stage, clipIndex});

  std::lock_guard threads(threadMu_);
  // The previous task has cleared `active` (checked above), so it is only
  // emitting its terminal events; joining it here is short.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, jobCtx, cancel, fn, launched] { executeJob(jobCtx, cancel, fn, launched); });
  return {};
}

// Fallback for when closing a job could not be committed: sets the error state in memory and
// publishes it, so that the workflow does not stay in the working phase.
void ProjectStore::repairWorkflow(const Error& err) {
  std::lock_guard tx(txMu_);
  model::StateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    workflow_.Mode = std::string(model::ModeIdle);
    workflow_.Phase = std::string(model::PhaseError);
    workflow_.Error = err.message();
    workflow_.RunID.clear();
    workflow_.Revision += 1;
    snap = snapshotLocked();
  }
  publish({}, snap);
}

// Clips still marked as rendering once the stage has returned were interrupted. They are settled
// as copies and put back through restoreClips; if that fails, they are replaced in memory only.
void ProjectStore::settleRendering() {
  std::vector<model::Clip> left;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : clips_)
      if (c.Status == model::ClipRendering) left.push_back(copyClip(c));
  }
  if (left.empty()) return;
  for (auto& c : left) settleInterrupted(c);
  if (restoreClips(ownerContext(Context::Background()), left)) return;
  log::Warn("store: settled clips kept in memory only", {{"clips", left.size()}});
  std::lock_guard tx(txMu_);
  model::StateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : left) {
      const int64_t pos = indexOfClip(clips_, c.Index);
      // mu_ was released since the copies were made, so a clip that has gone or is no longer
      // rendering is left alone.
      if (pos >= 0 && clips_[size_t(pos)].Status == model::ClipRendering) clips_[size_t(pos)] = c;
    }
    workflow_.Revision += 1;
    snap = snapshotLocked();
  }
  publish({"clips:updated"}, snap);
}

void ProjectStore::executeJob(Context jobCtx, CancelFunc cancel, StageFunc fn, model::WorkflowState launched) {
  jobRunner runner{launched.JobID, launched.RunID, this, jobCtx, launched.Stage, std::chrono::steady_clock::now()};
  enum class Outcome { Cancelled, Failed, Succeeded };

  Result<void> res = fn(runner);
  settleRendering();
  Outcome outcome = jobCtx.Err() ? Outcome::Cancelled : (res ? Outcome::Succeeded : Outcome::Failed);
  std::string message = outcome == Outcome::Failed ? res.error().message() : std::string();
  if (outcome == Outcome::Failed) {
    log::Error("store: stage failed", {{"stage", launched.Stage}, {"job", launched.JobID}, {"err", res.error()}});
  }

  // A script that asked for a translation and received none for any line is
  // not carried on into clips by itself: the run waits for the user.
  bool hold = false;
  if (outcome == Outcome::Succeeded && launched.Stage == model::StageExtraction) {
    std::lock_guard lock(mu_);
    hold = model::AllSegmentsFellBack(script_);
  }
  auto closed = workflowCommit([&](model::WorkflowState& w) {
    w.DraftScript.reset();
    w.Hold.clear();
    switch (outcome) {
      case Outcome::Cancelled:
        w.Phase = std::string(model::PhaseCancelled);
        w.Mode = std::string(model::ModeIdle);
        w.RunID.clear();
        break;
      case Outcome::Failed:
        w.Phase = std::string(model::PhaseError);
        w.Error = message;
        w.Mode = std::string(model::ModeIdle);
        w.RunID.clear();
        break;
      case Outcome::Succeeded:
        if (w.Mode == model::ModeAutomatic && launched.Stage != model::StageRendering) {
          w.Phase = std::string(model::PhasePresenting);
          if (hold) w.Hold = std::string(model::HoldTranslationFailed);
        } else {
          w.Phase = std::string(model::PhaseIdle);
          w.Mode = std::string(model::ModeIdle);
          w.RunID.clear();
        }
        if (launched.Stage == model::StageRendering) w.Rendering.HasResult = true;
        break;
    }
  });
  if (!closed) {
    // The job's own failure comes first: a full disk that failed the stage
    // usually fails this save too.
    if (outcome == Outcome::Failed) {
      log::Error("store: closing job failed", {{"job", launched.JobID}, {"err", closed.error()}});
      repairWorkflow(res.error());
    } else {
      outcome = Outcome::Failed;
      message = closed.error().message();
      repairWorkflow(closed.error());
    }
  }

  {
    std::lock_guard lock(mu_);
    active_ = false;
    stage_.clear();
    cancel_ = nullptr;
  }
  cancel();

  const model::JobTerminal terminal{launched.Stage, launched.JobID, launched.RunID};
  switch (outcome) {
    case Outcome::Cancelled:
      EmitRecord(*deps_.Emitter, "job:cancelled", terminal);
      break;
    case Outcome::Failed:
      EmitRecord(*deps_.Emitter, "job:error", JobError{launched.JobID, launched.RunID, launched.Stage, message});
      break;
    case Outcome::Succeeded:
      emitProgress(true, model::JobProgress{launched.JobID, launched.RunID, 1, launched.Stage, 1, launched.Stage,
                                            launched.ClipIndex});
      EmitRecord(*deps_.Emitter, "job:done", terminal);
      break;
  }
  if (outcome == Outcome::Failed) {
    log::Info("store: stage finished", {{"stage", launched.Stage}, {"job", launched.JobID}, {"error", message}});
  } else {
    log::Info("store: stage finished", {{"stage", launched.Stage}, {"job", launched.JobID}});
  }
}

Result<void> ProjectStore::CancelJob(const Context&) {
  model::WorkflowState copy;
  bool wasActive = false;
  CancelFunc cancel;
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    copy = workflow_;
    if (!active_ && workflow_.Phase != model::PhasePresenting) return Fail(ErrNoJob);
    workflow_.Mode = std::string(model::ModeIdle);
    workflow_.RunID.clear();
    wasActive = active_;
    if (!wasActive) workflow_.Phase = std::string(model::PhaseCancelled);
    workflow_.Hold.clear();
    cancel = cancel_;
  }
  if (wasActive && cancel) cancel();
  log::Info("store: cancel requested", {{"job", copy.JobID}, {"run", copy.RunID}});
  if (!wasActive) {
    (void)workflowCommit([](model::WorkflowState& w) {
      w.Hold.clear();
      w.Phase = std::string(model::PhaseCancelled);
      w.Mode = std::string(model::ModeIdle);
      w.RunID.clear();
    });
    EmitRecord(*deps_.Emitter, "job:cancelled", model::JobTerminal{copy.Stage, copy.JobID, copy.RunID});
  }
  return {};
}

}  // namespace tavrel::store
