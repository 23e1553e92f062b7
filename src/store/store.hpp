// ProjectStore: the one open project (settings, script, clips, workflow) in
// memory, persisted crash-safely into its folder, and the pipeline jobs that
// work on it.
//
// Contract
// - Every change runs through one transaction: it is refused while a job
//   owns the project (a job runs, or an automatic run presents a stage),
//   applied to a private copy, written to the folder behind a ".commit.json"
//   journal, swapped in, then announced as revisioned events. A failed
//   change leaves memory as it was and emits nothing.
// - Readers get deep copies.
// - At most one job runs at a time, on its own thread; its stage function
//   reaches the store only through the public calls, with the job context.
//
// Thread safety: every public member may be called from any thread. Lock
// order: txMu_ before mu_. The process-wide file identity cache mutex is
// never held with mu_, and files are hashed with neither held (txMu_ may
// be). No lock but txMu_ is held while an event is emitted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filelock.hpp"
#include "model/model.hpp"
#include "store/deps.hpp"
#include "store/estimate.hpp"
#include "store/identity.hpp"

namespace tavrel::store {

class DigestFile;

inline const Error ErrNoJob = errors::New("store: no job is running");
inline const Error ErrNoProject = errors::New("store: no project loaded");
inline const Error ErrJobRunning = errors::New("store: a job is already running");
inline const Error ErrNoScript = errors::New("store: no script loaded");
inline const Error ErrNoClips = errors::New("store: no clips loaded");
inline const Error ErrClipNotFound = errors::New("store: clip not found");
// Sources that extraction refuses before it writes anything.
inline const Error ErrSourceTooLong = errors::New("Audio exceeds 60-minute service limit");
inline const Error ErrNoPicture = errors::New("This file has no picture to cut clips from.");

// The longest sound the speech service takes.
inline constexpr int64_t MaxSourceMs = 3'600'000;
// How far a probed duration may pass MaxSourceMs: what an audio codec adds
// beyond the last real sample. AAC adds its encoder delay (2112 samples)
// and pads its last frame (up to 1024): 3136 samples, 392 ms at 8 kHz,
// the lowest rate in use, 71 ms at 44.1 kHz. The extracted sound is cut at
// MaxSourceMs, so what passes is at most this much trailing codec filler.
inline constexpr int64_t SourcePrimingToleranceMs = 500;

// Whether a probed source can be made into clips: ErrNoPicture without a
// moving picture (no video, cover art or a still image: Width or Height 0),
// ErrSourceTooLong above MaxSourceMs + SourcePrimingToleranceMs. An unknown
// duration (0) passes; the service checks the sound itself.
Result<void> CheckSource(const model::MediaInfo& info);

// Payload of "job:error".
struct JobError {
  std::string JobID;
  std::string RunID;
  model::Stage Stage;
  std::string Message;

  bool operator==(const JobError&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("jobID", s.JobID);
    v("runID", s.RunID);
    v("stage", s.Stage);
    v("message", s.Message);
  }
};

class ProjectStore;

// Handed to a stage function: who the job is and how it reports progress.
struct jobRunner {
  std::string jobID;
  std::string runID;
  ProjectStore* s = nullptr;
  Context ctx;
  model::Stage stage;
  std::chrono::steady_clock::time_point started;

  // Throttled progress; `fraction` is clamped to 0..1 for Pct.
  void progress(double fraction, std::string_view message, int64_t clipIndex) const;
  // Same, always let through.
  void progressFinal(double fraction, std::string_view message, int64_t clipIndex) const;
  // A throttled report of a step that waits on the service: the bar and
  // the time left (or the wait so far) from `estimate`.
  void progressStep(const StepEstimate& estimate, std::string_view message, int64_t stepMs) const;
};

class ProjectStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A store with no project and the idle workflow. A null emitter discards
  // events; an empty ConfigDir becomes the user's configuration folder.
  static std::unique_ptr<ProjectStore> New(Deps deps);
  // Cancels a running job and waits for its task to end.
  ~ProjectStore();
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  // --- reading (never blocks on a job) ---
  Result<model::ProjectData> GetProject(const Context& ctx) const;  // ErrNoProject without one
  Result<model::Script> GetScript(const Context& ctx) const;
  Result<std::vector<model::Clip>> GetClips(const Context& ctx) const;  // stored NeedsRender
  // NeedsRender recomputed from render identities and output files.
  Result<model::StateSnapshot> GetSnapshot(const Context& ctx) const;
  Result<model::WorkflowState> GetWorkflow(const Context& ctx) const;
  // The stored script as the clips say it (store/transcript.hpp): what the
  // script export writes.
  Result<model::Script> GetTranscript(const Context& ctx) const;

  // --- changes (each one transaction) ---
  // Settings whose OutputDir names another folder than the open one (or
  // the first one) take that folder's lock before anything is written
  // there (lockProjectFolder's errors), and let the old folder's go.
  Result<void> SetProject(const Context& ctx, const model::ProjectData& project);
  Result<void> SetScript(const Context& ctx, const model::Script& script);
  Result<void> SetClips(const Context& ctx, const std::vector<model::Clip>& clips);
  Result<void> UpdateClip(const Context& ctx, const model::Clip& clip);
  // Validated edit of one clip's range and cues.
  Result<void> UpdateClipContent(const Context& ctx, int64_t index, const model::ClipEdit& edit);

  // --- lifecycle ---
  // Each of these locks the project's folder first (lockProjectFolder in
  // repair.hpp) and opens nothing when that fails; snapshots carry
  // Unlocked while a folder whose file system keeps no locks is open.
  Result<void> NewProject(const Context& ctx);
  // `path` must name a file called exactly "project.json"; strict load.
  Result<void> OpenProject(const Context& ctx, const std::string& path);
  Result<void> LoadProject(const Context& ctx, const std::string& dir);
  Result<bool> LoadLast(const Context& ctx);
  Result<void> SaveAll(const Context& ctx);
  Result<void> Reset(const Context& ctx);

  // --- jobs ---
  Result<std::string> StartPipeline(const Context& ctx);
  Result<void> AdvancePipeline(const Context& ctx, const std::string& runID, const std::string& jobID);
  Result<void> StartStage(const Context& ctx, const std::string& stage);
  Result<void> StartRenderClip(const Context& ctx, int64_t index);
  // Renders every clip, current or not ("rendering" renders only those
  // that are not current: stale, failed or never rendered).
  Result<void> StartRerenderAll(const Context& ctx);
  Result<void> CancelJob(const Context& ctx);

  // --- identities ---
  // "" for an empty path, "missing:"+path for an absent file, an error for
  // anything that is not a regular file, else the SHA-256 of the content
  // (cached by path, size and modification time). The file is read with no
  // lock held, at most once at a time per path in the process; `ctx` ends a
  // wait or a read. Never call it with mu_ held.
  Result<std::string> fileIdentity(const std::string& path) const;
  Result<std::string> fileIdentity(const Context& ctx, const std::string& path) const;
  std::string renderIdentity(const std::string& sourceIdentity, const model::Clip& clip,
                             const model::ProjectData& project) const;
  std::string renderIdentity(const Context& ctx, const std::string& sourceIdentity, const model::Clip& clip,
                             const model::ProjectData& project) const;

  // Replaces the clock of the progress throttle (tests).
  void SetClock(Clock now);
  // Waits until no job task is running (tests, shutdown).
  void WaitIdle();

  const std::string& configDir() const { return configDir_; }

 private:
  friend struct jobRunner;
  using Mutation = std::function<Result<void>(model::StateSnapshot& next)>;
  using WorkflowMutation = std::function<void(model::WorkflowState& w)>;
  using StageFunc = std::function<Result<void>(const jobRunner&)>;

  struct fileDigest {
    int64_t size = 0;
    int64_t stamp = 0;
    std::string digest;
  };

  explicit ProjectStore(Deps deps);

  // Folds a measurement into the stored stage rates (see estimate.hpp).
  void noteRates(const std::function<void(StageRates&)>& fold);

  // transactions
  // Stores `clips` (matched by Index) exactly as given: no version raise,
  // no fingerprint; for putting back what a cancelled render had.
  Result<void> restoreClips(const Context& ctx, const std::vector<model::Clip>& clips);
  // Gives every clip still "rendering" after its job the state a load of
  // the folder would give it (settleInterrupted) and saves that; when the
  // save fails memory takes it anyway, since the stored "rendering" reads
  // the same.
  void settleRendering();
  Result<void> commit(const Context& ctx, std::vector<std::string> topics, const Mutation& mutation);
  Result<void> persistTransaction(const model::StateSnapshot& before, const model::StateSnapshot& next);
  void publish(const std::vector<std::string>& topics, const model::StateSnapshot& snapshot);
  Result<void> workflowCommit(const WorkflowMutation& mutation);
  model::StateSnapshot snapshotLocked() const;
  // NeedsRender of every clip from its render identity and output file.
  // Hashes the banner: never called with mu_ held.
  void markNeedsRender(const Context& ctx, model::StateSnapshot& s) const;
  // A copy of the state taken under mu_, then marked outside it.
  model::StateSnapshot recomputedSnapshot(const Context& ctx) const;
  // A context marked as acting for this store's own job (jobOwnerKey).
  Context ownerContext(const Context& parent) const;
  bool ownedByJob(const Context& ctx) const;
  bool busyLocked() const;
  void installLocked(const model::StateSnapshot& s);

  // lifecycle
  Result<void> loadProject(const Context& ctx, const std::string& dir, bool strict);

  // jobs
  // `everything`: a rendering of all clips renders current ones too.
  Result<void> launchWithRun(const Context& ctx, const model::Stage& stage, int64_t clipIndex, bool automatic,
                             const std::string& runID, const std::string& ackJobID, bool everything = false);
  void executeJob(Context jobCtx, CancelFunc cancel, StageFunc fn, model::WorkflowState launched);
  void emitProgress(bool force, model::JobProgress progress);
  bool allowProgress(std::chrono::steady_clock::time_point now, bool force);
  void repairWorkflow(const Error& err);
  Result<void> runExtraction(const jobRunner& r);
  Result<void> runSplitting(const jobRunner& r);
  Result<void> runRendering(const jobRunner& r, bool everything);
  Result<void> runRenderClip(const jobRunner& r, int64_t clipIndex);

  mutable std::mutex mu_;
  std::mutex txMu_;
  model::WorkflowState workflow_;
  mutable std::map<std::string, fileDigest> fileCache_;  // guarded by the process-wide cache mutex
  std::shared_ptr<DigestFile> digests_;                  // digests of earlier runs; never null
  model::ProjectData project_;
  bool hasProject_ = false;
  model::Script script_;
  std::vector<model::Clip> clips_;
  bool active_ = false;
  model::Stage stage_;
  CancelFunc cancel_;
  std::optional<std::chrono::steady_clock::time_point> lastProgress_;
  Clock now_;
  Deps deps_;
  std::string configDir_;
  // Orders read-fold-write of the rates file among this process's stores.
  static inline std::mutex ratesMu_;
  // The lock on the open project's folder, held from its load (or
  // creation) until another project replaces it or it is closed; none when
  // the folder's file system keeps no locks. Guarded by txMu_.
  std::shared_ptr<FileLock> projectLock_;
  // The open project's folder has no lock for that reason; guarded by mu_.
  bool unlocked_ = false;
  // Files the last load kept aside as unreadable; guarded by mu_.
  std::vector<std::string> keptFiles_;

  std::mutex threadMu_;  // guards worker_ only; never taken with mu_ held
  std::thread worker_;
};

// Deep copies (the segment lists are copied; an empty list stays empty).
model::Clip copyClip(const model::Clip& c);
std::vector<model::Clip> copyClips(const std::vector<model::Clip>& clips);
// The error of a failed save in the user's terms: "store: REASON while
// saving WHAT" for an OS failure ("store: no space left on device while
// saving clip 3"), else "store: saving WHAT: %w"; it wraps `err`, whose
// full text (temporary file names included) goes only to the log.
Error saveFailure(const Error& err, std::string_view what);
// Position of the first clip with `index`, or -1.
int64_t indexOfClip(const std::vector<model::Clip>& clips, int64_t index);

}  // namespace tavrel::store
