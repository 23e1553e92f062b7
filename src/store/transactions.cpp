// The one transaction routine and the setters built on it.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "store/persist.hpp"
#include "store/repair.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

// Address used as the context key that marks the store's own job.
const char jobOwnerKey = 0;

// What a change saves, as the user sees it: one clip by the number the page
// shows (Index + 1), else the part of the project that changed.
std::string savedPart(const model::StateSnapshot& before, const model::StateSnapshot& next) {
  if (before.Clips != next.Clips) {
    if (before.Clips.size() == next.Clips.size()) {
      const model::Clip* changed = nullptr;
      size_t count = 0;
      for (size_t i = 0; i < next.Clips.size(); ++i) {
        if (before.Clips[i] != next.Clips[i]) {
          changed = &next.Clips[i];
          ++count;
        }
      }
      if (count == 1) return fmt::format("clip {}", changed->Index + 1);
    }
    return "the clips";
  }
  if (before.Script != next.Script) return "the script";
  if (before.Project != next.Project) return "the project settings";
  return "the project";
}

}  // namespace

Error saveFailure(const Error& err, std::string_view what) {
  // The inner message names the temporary files of the commit; the user
  // gets the reason and what was being saved, the log keeps the rest.
  log::Error("store: saving failed", {{"what", what}, {"err", err}});
  if (const auto* sys = errors::As<fs::SysError>(err)) {
    std::string reason = std::strerror(sys->errnum);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return errors::Wrap(err, fmt::format("store: {} while saving {}", reason, what));
  }
  return errors::Wrapf(err, "store: saving {}: %w", what);
}

bool ProjectStore::ownedByJob(const Context& ctx) const {
  auto* owner = ctx.ValueAs<const ProjectStore*>(&jobOwnerKey);
  return owner && *owner == this;
}

Context ProjectStore::ownerContext(const Context& parent) const {
  return Context::WithValue(parent, &jobOwnerKey, static_cast<const ProjectStore*>(this));
}

bool ProjectStore::busyLocked() const { return active_ || workflow_.Phase == model::PhasePresenting; }

void ProjectStore::installLocked(const model::StateSnapshot& s) {
  project_ = s.Project;
  hasProject_ = s.HasProject;
  script_ = s.Script;
  clips_ = copyClips(s.Clips);
  workflow_ = s.Workflow;
}

Result<void> ProjectStore::commit(const Context& ctx, std::vector<std::string> topics, const Mutation& mutation) {
  std::lock_guard tx(txMu_);
  model::StateSnapshot before;
  {
    std::lock_guard lock(mu_);
    if (busyLocked() && !ownedByJob(ctx)) return Fail(ErrJobRunning);
    before = snapshotLocked();
  }
  model::StateSnapshot next = before;
  TRY(mutation(next));
  // A clip's cues are kept in time order whichever way they arrived (an
  // edit, a widened range pulling in script cues, a whole new list): the
  // editor, the subtitle files and the burned-in script all read them in
  // stored order. Lists already in order stay as they are.
  for (auto& clip : next.Clips) model::SortCues(clip.Segments);
  next.Workflow.Revision = before.Workflow.Revision + 1;
  // A change that makes the project live in another folder (or gives it
  // its first one) writes there only with that folder's lock; the old
  // folder's lock is let go once the change is saved.
  const std::string& dir = next.Project.OutputDir;
  bool unlocked = false;
  {
    std::lock_guard lock(mu_);
    unlocked = unlocked_;
  }
  const bool relock = !dir.empty() && (dir != before.Project.OutputDir || (!projectLock_ && !unlocked));
  std::shared_ptr<FileLock> folderLock;
  if (relock) {
    if (auto r = fs::mkdirAll(dir, 0755); !r) return Fail(errors::Wrapf(r.error(), "store: creating {}: %w", dir));
    folderLock = TRY(lockProjectFolder(dir));
  }
  // A failed write leaves memory as it was, which is also what the folder
  // holds once the journal is applied: the two never disagree.
  if (auto saved = persistTransaction(before, next); !saved) return Fail(saveFailure(saved.error(), savedPart(before, next)));
  {
    std::lock_guard lock(mu_);
    installLocked(next);
    if (relock) unlocked_ = !folderLock;
  }
  if (relock) projectLock_ = std::move(folderLock);

  std::vector<std::string> expanded;
  for (const auto& t : topics) {
    expanded.push_back(t);
    if (t != "project:updated") continue;
    if (before.Script != next.Script) expanded.push_back("script:updated");
    if (before.Clips != next.Clips || (!next.Clips.empty() && before.Project != next.Project)) {
      expanded.push_back("clips:updated");
    }
  }
  publish(expanded, next);
  return {};
}

Result<void> ProjectStore::persistTransaction(const model::StateSnapshot& before, const model::StateSnapshot& next) {
  const std::string& dir = next.Project.OutputDir;
  if (dir.empty()) return {};
  const std::string journal = fs::join(dir, CommitFile);
  TRY(atomicWriteJSON(journal, before));

  if (auto w = writeSnapshot(dir, next); !w) {
    if (auto rb = writeSnapshot(dir, before); !rb) {
      log::Error("store: rollback deferred to load", {{"dir", dir}, {"err", rb.error()}});
    } else {
      os::Remove(journal);
    }
    return w;
  }
  if (os::Remove(journal) != 0) {
    Error err = fs::osError("remove", journal, errno);
    (void)writeSnapshot(dir, before);
    return Fail(errors::Wrapf(err, "store: completing commit: %w"));
  }
  if (auto p = writePointer(configDir_, dir); !p) {
    log::Warn("store: recent-project pointer failed", {{"err", p.error()}});
  }
  return {};
}

void ProjectStore::publish(const std::vector<std::string>& topics, const model::StateSnapshot& snapshot) {
  const uint64_t rev = snapshot.Workflow.Revision;
  auto& em = *deps_.Emitter;
  for (const auto& t : topics) {
    if (t == "project:updated") {
      EmitRecord(em, t, model::StateEvent<model::ProjectData>{rev, snapshot.Project});
    } else if (t == "script:updated") {
      EmitRecord(em, t, model::StateEvent<model::Script>{rev, snapshot.Script});
    } else if (t == "clips:updated") {
      // The same file-checked NeedsRender as a snapshot.
      model::StateSnapshot marked;
      marked.Project = snapshot.Project;
      marked.Workflow.SourceIdentity = snapshot.Workflow.SourceIdentity;
      marked.Clips = copyClips(snapshot.Clips);
      markNeedsRender(Context::Background(), marked);
      auto clips = std::move(marked.Clips);
      EmitRecord(em, t, model::StateEvent<std::vector<model::Clip>>{rev, std::move(clips)});
    }
  }
  EmitRecord(em, "workflow:updated", model::StateEvent<model::WorkflowState>{rev, snapshot.Workflow});
}

Result<void> ProjectStore::workflowCommit(const WorkflowMutation& mutation) {
  return commit(ownerContext(Context::Background()), {}, [&](model::StateSnapshot& next) -> Result<void> {
    mutation(next.Workflow);
    return {};
  });
}

Result<void> ProjectStore::SetProject(const Context& ctx, const model::ProjectData& project) {
  auto id = TRY(fileIdentity(ctx, project.VideoPath));
  return commit(ctx, {"project:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    std::string identity = id;
    if (next.HasProject) {
      const bool samePath = next.Project.VideoPath == project.VideoPath;
      const std::string& stored = next.Workflow.SourceIdentity;
      // The same source, only not found now: unavailable, not changed.
      const bool unavailable = samePath && !project.VideoPath.empty() && !stored.empty() &&
                               id == missingIdentity(project.VideoPath);
      if (unavailable) {
        identity = stored;
      } else if (!samePath || stored != id) {
        discardResults(next);
      }
      const double a = next.Project.TargetTimeSec, b = project.TargetTimeSec;
      if ((a != b || std::isnan(a) || std::isnan(b)) && !next.Clips.empty()) next.Workflow.Splitting.Stale = true;
      if (next.Project.TranslateTo != project.TranslateTo && !next.Script.Segments.empty()) {
        next.Workflow.Extraction.Stale = true;
      }
    }
    next.Project = project;
    next.HasProject = true;
    next.Workflow.SourceIdentity = identity;
    return {};
  });
}

namespace {

// The splitter reads only the cues' times and texts: a script equal in
// those splits into the same clips.
bool sameCues(const std::vector<model::SubtitleSegment>& a, const std::vector<model::SubtitleSegment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].StartMs != b[i].StartMs || a[i].EndMs != b[i].EndMs || a[i].Text != b[i].Text) return false;
  }
  return true;
}

}  // namespace

Result<void> ProjectStore::SetScript(const Context& ctx, const model::Script& script) {
  model::Script copy = script;
  assignSegmentIDs(copy.Segments);
  return commit(ctx, {"script:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    // An unchanged script (extracted again) keeps its cue identities and
    // leaves the clips, and the user's edits of them, current.
    const bool unchanged = sameCues(next.Script.Segments, copy.Segments);
    model::Script stored = copy;
    if (unchanged) {
      for (size_t i = 0; i < stored.Segments.size(); ++i) stored.Segments[i].ID = next.Script.Segments[i].ID;
    }
    next.Script = std::move(stored);
    auto& w = next.Workflow;
    w.Extraction.Reached = true;
    w.Extraction.HasResult = !next.Script.Segments.empty();
    w.Extraction.Stale = false;
    w.ExtractionInput = w.SourceIdentity;
    if (!next.Clips.empty()) {
      if (!unchanged) {
        w.Splitting.Stale = true;
      } else if (!w.Splitting.Stale) {
        // The split input names the whole script (language, warnings): it
        // follows, so that a reload does not find the clips stale.
        w.SplitInput = splitIdentity(next.Script, next.Project.TargetTimeSec);
      }
    }
    return {};
  });
}

Result<void> ProjectStore::SetClips(const Context& ctx, const std::vector<model::Clip>& clips) {
  return commit(ctx, {"clips:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    next.Clips = copyClips(clips);
    auto& w = next.Workflow;
    w.Splitting.Reached = true;
    w.Splitting.HasResult = !clips.empty();
    w.Splitting.Stale = false;
    w.SplitInput = splitIdentity(next.Script, next.Project.TargetTimeSec);
    return {};
  });
}

Result<void> ProjectStore::restoreClips(const Context& ctx, const std::vector<model::Clip>& clips) {
  return commit(ctx, {"clips:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    for (const auto& c : clips) {
      int64_t pos = indexOfClip(next.Clips, c.Index);
      if (pos >= 0) next.Clips[size_t(pos)] = copyClip(c);
    }
    return {};
  });
}

Result<void> ProjectStore::UpdateClip(const Context& ctx, const model::Clip& clip) {
  return commit(ctx, {"clips:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    int64_t pos = indexOfClip(next.Clips, clip.Index);
    if (pos < 0) return Fail(ErrClipNotFound);
    const model::Clip& stored = next.Clips[size_t(pos)];
    model::Clip updated = copyClip(clip);
    // The identity is that of the clip as it is stored: cues in time order.
    model::SortCues(updated.Segments);
    if (clip.Status == model::ClipDone && stored.Status != model::ClipDone) {
      updated.OutputVersion = stored.OutputVersion + 1;
      updated.RenderedFingerprint = renderIdentity(next.Workflow.SourceIdentity, updated, next.Project);
    }
    if (clip.Status == model::ClipFailed && clip.OutputPath.empty()) updated.OutputPath = stored.OutputPath;
    next.Clips[size_t(pos)] = std::move(updated);
    return {};
  });
}

}  // namespace tavrel::store
