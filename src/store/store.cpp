// Construction, reading and snapshots.
#include "store/store.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "store/digests.hpp"
#include "store/transcript.hpp"

namespace tavrel::store {
namespace {

class discardEmitter final : public tavrel::Emitter {
 public:
  void Emit(std::string_view, std::string) override {}
};

// $XDG_CONFIG_HOME, else ~/.config, else empty.
std::string userConfigDir() { return os::ConfigFolder(); }

}  // namespace

model::Clip copyClip(const model::Clip& c) { return c; }
std::vector<model::Clip> copyClips(const std::vector<model::Clip>& clips) { return clips; }

int64_t indexOfClip(const std::vector<model::Clip>& clips, int64_t index) {
  for (size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].Index == index) return int64_t(i);
  }
  return -1;
}

ProjectStore::ProjectStore(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Emitter) deps_.Emitter = std::make_shared<discardEmitter>();
  configDir_ = deps_.ConfigDir.empty() ? userConfigDir() : deps_.ConfigDir;
  digests_ = std::make_shared<DigestFile>(deps_.DigestCacheFile);
  now_ = [] { return std::chrono::steady_clock::now(); };
}

std::unique_ptr<ProjectStore> ProjectStore::New(Deps deps) {
  return std::unique_ptr<ProjectStore>(new ProjectStore(std::move(deps)));
}

ProjectStore::~ProjectStore() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Outside mu_: cancelling runs the context's callbacks, which may call back.
  if (cancel) cancel();
  std::lock_guard lock(threadMu_);
  if (worker_.joinable()) worker_.join();
}

void ProjectStore::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void ProjectStore::WaitIdle() {
  std::lock_guard lock(threadMu_);
  if (worker_.joinable()) worker_.join();
}

Result<model::ProjectData> ProjectStore::GetProject(const Context&) const {
  std::lock_guard lock(mu_);
  if (!hasProject_) return Fail(ErrNoProject);
  return project_;
}

Result<model::Script> ProjectStore::GetScript(const Context&) const {
  std::lock_guard lock(mu_);
  return script_;
}

Result<model::Script> ProjectStore::GetTranscript(const Context&) const {
  model::StateSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = snapshotLocked();
  }
  return Transcript(s);
}

Result<std::vector<model::Clip>> ProjectStore::GetClips(const Context&) const {
  std::lock_guard lock(mu_);
  return copyClips(clips_);
}

model::StateSnapshot ProjectStore::snapshotLocked() const {
  model::StateSnapshot s;
  s.Project = project_;
  s.HasProject = hasProject_;
  s.Script = script_;
  s.Clips = copyClips(clips_);
  s.Workflow = workflow_;
  // A store that never had a project shows the idle workflow.
  if (s.Workflow.Mode.empty()) {
    auto rev = s.Workflow.Revision;
    s.Workflow = model::IdleWorkflow();
    s.Workflow.Revision = rev;
  }
  return s;
}

void ProjectStore::markNeedsRender(const Context& ctx, model::StateSnapshot& s) const {
  if (s.Clips.empty()) return;
  // One banner identity for the whole list; a failure counts as empty text.
  auto banner = fileIdentity(ctx, s.Project.Banner.ImagePath);
  const std::string bannerID = banner ? *banner : std::string();
  for (auto& c : s.Clips) {
    c.NeedsRender = !(!c.OutputPath.empty() && !c.RenderedFingerprint.empty() &&
                      renderIdentityWith(s.Workflow.SourceIdentity, bannerID, c, s.Project) == c.RenderedFingerprint);
    os::FileInfo st;
    if (!c.OutputPath.empty() && os::Stat(c.OutputPath, &st) != 0) c.NeedsRender = true;
  }
}

model::StateSnapshot ProjectStore::recomputedSnapshot(const Context& ctx) const {
  model::StateSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = snapshotLocked();
  }
  markNeedsRender(ctx, s);
  return s;
}

Result<model::StateSnapshot> ProjectStore::GetSnapshot(const Context& ctx) const {
  model::StateSnapshot s = recomputedSnapshot(ctx);
  // A banner hash cut short leaves NeedsRender unknown: no snapshot then.
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  s.KeptFiles = keptFiles_;
  s.Unlocked = unlocked_;
  return s;
}

Result<model::WorkflowState> ProjectStore::GetWorkflow(const Context& ctx) const {
  return TRY(GetSnapshot(ctx)).Workflow;
}

}  // namespace tavrel::store
