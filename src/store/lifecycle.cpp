// Creating, opening, saving and closing whole projects. These do not go
// through commit: each holds txMu_ for its whole run, builds the new state
// aside and swaps it in under mu_.

#include <cerrno>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "store/persist.hpp"
#include "store/repair.hpp"
#include "store/store.hpp"
#include "store/transcript.hpp"

namespace tavrel::store {
namespace {

const std::vector<std::string> allTopics = {"project:updated", "script:updated", "clips:updated"};

// Creates root/"Project-<random>"; retries the rare name collision.
Result<std::string> makeProjectFolder(const std::string& root) {
  for (int attempt = 0;; ++attempt) {
    std::string dir = fs::join(root, "Project-" + newID().substr(0, 12));
    if (os::MakeFolder(dir, 0755) == 0) return dir;
    int e = errno;
    if (e != EEXIST || attempt >= 8) {
      return Fail(errors::Wrapf(fs::osError("mkdir", dir, e), "store: creating project folder: %w"));
    }
  }
}

}  // namespace

Result<void> ProjectStore::NewProject(const Context& ctx) {
  std::lock_guard tx(txMu_);
  uint64_t rev = 0;
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return Fail(ErrJobRunning);
    rev = workflow_.Revision;
  }
  if (!deps_.ProjectRoot) return Fail(errors::New("store: project folder preferences unavailable"));

  model::StateSnapshot blank;
  auto r = deps_.ProjectRoot->WithRoot([&](const std::string& root) -> Result<void> {
    if (auto e = ctx.Err()) return Fail(*e);
    if (!fs::isAbs(root)) return Fail(errors::New("store: project root must be absolute"));
    const std::string dir = TRY(makeProjectFolder(root));
    bool keep = false;
    std::shared_ptr<FileLock> lock;
    struct cleanup {
      const std::string& dir;
      bool& keep;
      ~cleanup() {
        if (keep) return;
        if (auto rm = fs::removeAll(dir); !rm) {
          log::Warn("store: failed new-project cleanup", {{"dir", dir}, {"err", rm.error()}});
        }
      }
    } guard{dir, keep};

    lock = TRY(lockProjectFolder(dir));
    blank.Project = model::DefaultProject(dir);
    blank.HasProject = true;
    blank.Workflow = model::IdleWorkflow();
    blank.Workflow.Revision = rev + 1;
    TRY(writeSnapshot(dir, blank));
    if (auto e = ctx.Err()) return Fail(*e);
    if (pointerPath(configDir_).empty()) return Fail(errors::New("store: OS user-config directory unavailable"));
    TRY(writePointer(configDir_, dir));
    {
      std::lock_guard guard(mu_);
      installLocked(blank);
      keptFiles_.clear();
      unlocked_ = !lock;
    }
    projectLock_ = std::move(lock);
    keep = true;
    return {};
  });
  if (!r) {
    log::Warn("store: NewProject failed, previous project retained", {{"err", r.error()}});
    return r;
  }
  publish(allTopics, blank);
  log::Info("store: created blank project", {{"dir", blank.Project.OutputDir}});
  return {};
}

Result<void> ProjectStore::OpenProject(const Context& ctx, const std::string& path) {
  if (fs::baseName(path) != ProjectFile) return Fail(errors::New("store: select project.json to open a project"));
  return loadProject(ctx, fs::dirName(path), true);
}

Result<void> ProjectStore::LoadProject(const Context& ctx, const std::string& dir) {
  return loadProject(ctx, dir, false);
}

Result<void> ProjectStore::loadProject(const Context& ctx, const std::string& dirArg, bool strict) {
  // An empty path names the working directory, as for any relative path.
  auto abs = fs::absolutePath(dirArg);
  if (!abs) return Fail(errors::Wrapf(abs.error(), "store: resolving {}: %w", dirArg));
  const std::string dir = std::move(*abs);

  std::lock_guard tx(txMu_);
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return Fail(ErrJobRunning);
  }

  // One program per project folder: the lock is taken before anything is
  // read, and replaces the store's only when the load succeeds.
  const bool sameFolder = projectLock_ && projectLock_->Locks(fs::join(dir, LockFile));
  std::shared_ptr<FileLock> lock = TRY(lockProjectFolder(dir));
  // With the folder locked by this store alone, every writer temporary in
  // it is a dead one's. (Another store of this process sharing the lock
  // may be writing: then nothing is removed.)
  if (lock && (sameFolder || lock.use_count() == 1)) removeStaleTemporaries(dir);

  // A project file that cannot be read is moved aside before anything can
  // be written over it, and the project opens with its defaults instead.
  std::vector<std::string> kept;

  // An interrupted commit is undone: the journal holds the state before it.
  const std::string journal = fs::join(dir, CommitFile);
  if (auto j = TRY(readOrKeepAside<model::StateSnapshot>(journal, kept))) {
    // The rewrite replaces the four files; a damaged one is kept first.
    TRY(readOrKeepAside<model::ProjectData>(fs::join(dir, ProjectFile), kept));
    TRY(readOrKeepAside<model::Script>(fs::join(dir, ScriptFile), kept));
    TRY(readOrKeepAside<std::vector<model::Clip>>(fs::join(dir, ClipsFile), kept));
    TRY(readOrKeepAside<model::WorkflowState>(fs::join(dir, WorkflowFile), kept));
    TRY(writeSnapshot(dir, *j));
    if (os::Remove(journal) != 0) {
      return Fail(errors::Wrapf(fs::osError("remove", journal, errno), "store: removing {}: %w", journal));
    }
  }

  model::StateSnapshot loaded;
  const std::string projectPath = fs::join(dir, ProjectFile);
  auto project = TRY(readJSONFile<model::ProjectData>(projectPath));
  if (strict) {
    loaded.Project = TRY(readManifest(projectPath));
    loaded.HasProject = true;
  } else if (project) {
    loaded.Project = *project;
    loaded.HasProject = true;
  }
  if (loaded.HasProject) model::MigratePlacement(&loaded.Project);

  bool hasScript = false, hasClips = false;
  if (auto sc = TRY(readOrKeepAside<model::Script>(fs::join(dir, ScriptFile), kept))) {
    loaded.Script = std::move(*sc);
    hasScript = true;
  }
  if (auto c = TRY(readOrKeepAside<std::vector<model::Clip>>(fs::join(dir, ClipsFile), kept))) {
    loaded.Clips = std::move(*c);
    hasClips = true;
  }

  auto wf = TRY(readOrKeepAside<model::WorkflowState>(fs::join(dir, WorkflowFile), kept));
  if (wf) {
    loaded.Workflow = *wf;
  } else {
    auto& w = loaded.Workflow = model::IdleWorkflow();
    w.Extraction.Reached = w.Extraction.HasResult = hasScript;
    w.Splitting.Reached = w.Splitting.HasResult = hasClips;
    bool rendered = false;
    for (const auto& c : loaded.Clips) rendered |= c.Status != model::ClipPending || !c.OutputPath.empty();
    w.Rendering.Reached = w.Rendering.HasResult = rendered;
  }

  // The folder a project is opened from is where it lives: a folder moved
  // or copied elsewhere takes along what it holds (outputs, audio, rendered
  // clips, and a source or banner kept inside it); paths outside it stay.
  const model::ProjectData storedProject = loaded.Project;
  std::string movedFrom;
  if (loaded.HasProject && !loaded.Project.OutputDir.empty()) {
    movedFrom = fs::cleanPath(loaded.Project.OutputDir);
    if (os::SamePathName(movedFrom, dir)) movedFrom.clear();
  }
  if (!movedFrom.empty()) {
    auto& p = loaded.Project;
    p.OutputDir = dir;
    p.VideoPath = rebasePath(p.VideoPath, movedFrom, dir);
    p.Banner.ImagePath = rebasePath(p.Banner.ImagePath, movedFrom, dir);
    for (auto& c : loaded.Clips) c.OutputPath = rebasePath(c.OutputPath, movedFrom, dir);
    log::Info("store: project folder moved; its paths follow it", {{"from", storedProject.OutputDir}, {"dir", dir}});
  }

  const std::string videoPath = loaded.HasProject ? loaded.Project.VideoPath : std::string();
  const std::string id = TRY(fileIdentity(ctx, videoPath));
  const std::string stored = loaded.Workflow.SourceIdentity;
  // A source that is not found where it was (an unplugged drive) is
  // unavailable, not changed: its results and identity stay until it is
  // back, or until other content or another path is chosen.
  const bool unavailable = !stored.empty() && !videoPath.empty() && id == missingIdentity(videoPath);
  if (unavailable) {
    log::Warn("store: source video missing, results kept", {{"dir", dir}, {"path", videoPath}});
  } else if (!stored.empty() && stored != id) {
    // The source was replaced or edited since: its results are void.
    discardResults(loaded);
  }

  auto& w = loaded.Workflow;
  w.SourceIdentity = unavailable ? stored : id;
  clearJobFields(w);

  // Cues stored out of time order (a widened clip of an earlier version
  // put its newly covered cues last) are ordered here, and so at the next
  // commit: the clip's render identity changes with them once, so a clip
  // rendered from the old order, whose subtitle files show it, renders
  // again. A list in order is untouched and so is its identity.
  settleCues(loaded.Script, loaded.Clips);
  for (auto& clip : loaded.Clips) settleInterrupted(clip);

  // A render's identity names the folder it was made for: clips that were
  // current in the old folder stay current in the new one.
  if (!movedFrom.empty() && !loaded.Clips.empty()) {
    auto banner = fileIdentity(ctx, loaded.Project.Banner.ImagePath);
    const std::string bannerID = banner ? *banner : std::string();
    for (auto& clip : loaded.Clips) {
      if (clip.RenderedFingerprint.empty() ||
          clip.RenderedFingerprint != renderIdentityWith(w.SourceIdentity, bannerID, clip, storedProject))
        continue;
      clip.RenderedFingerprint = renderIdentityWith(w.SourceIdentity, bannerID, clip, loaded.Project);
    }
  }

  if (!loaded.Clips.empty() && !w.SplitInput.empty() &&
      w.SplitInput != splitIdentity(loaded.Script, loaded.Project.TargetTimeSec)) {
    w.Splitting.Stale = true;
  }

  model::StateSnapshot published;
  const bool noLock = !lock;
  {
    std::lock_guard guard(mu_);
    if (workflow_.Revision >= w.Revision) w.Revision = workflow_.Revision + 1;
    installLocked(loaded);
    keptFiles_ = kept;
    unlocked_ = noLock;
  }
  projectLock_ = std::move(lock);
  if (loaded.HasProject) {
    if (auto p = writePointer(configDir_, dir); !p) {
      log::Warn("store: could not write last-project pointer", {{"err", p.error()}});
    }
  }
  log::Info("store: loaded project", {{"dir", dir},
                                      {"hasProject", loaded.HasProject},
                                      {"hasScript", hasScript},
                                      {"clips", loaded.Clips.size()}});
  published = recomputedSnapshot(ctx);
  publish(allTopics, published);
  return {};
}

Result<bool> ProjectStore::LoadLast(const Context& ctx) {
  auto text = TRY(readPointer(configDir_));
  if (!text) return false;
  const std::string dir(trimSpace(*text));
  if (dir.empty()) return false;
  if (!fs::isDir(dir)) {
    log::Warn("store: last-project directory missing", {{"path", dir}});
    return false;
  }
  TRY(loadProject(ctx, dir, false));
  return true;
}

Result<void> ProjectStore::SaveAll(const Context& ctx) {
  std::lock_guard tx(txMu_);
  model::StateSnapshot snap = recomputedSnapshot(ctx);
  if (!snap.HasProject || snap.Project.OutputDir.empty()) return Fail(ErrNoProject);
  return persistTransaction(snap, snap);
}

Result<void> ProjectStore::Reset(const Context&) {
  std::lock_guard tx(txMu_);
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return Fail(ErrJobRunning);
  }
  if (auto r = clearPointer(configDir_); !r) {
    log::Warn("store: close failed, active project retained", {{"err", r.error()}});
    return r;
  }
  model::StateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    model::StateSnapshot empty;
    empty.Workflow = model::IdleWorkflow();
    empty.Workflow.Revision = workflow_.Revision + 1;
    installLocked(empty);
    keptFiles_.clear();
    unlocked_ = false;
    snap = snapshotLocked();
  }
  projectLock_.reset();
  publish(allTopics, snap);
  log::Info("store: reset, exported files retained");
  return {};
}

}  // namespace tavrel::store
