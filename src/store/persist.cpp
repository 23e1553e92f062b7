#include "store/persist.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/strings.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"

namespace tavrel::store {
namespace {

// Steps shared by both writers: create the folder chain, write a temporary
// sibling, flush, close, rename. `prefix` is prepended to every message.
Result<void> writeAtomically(const std::string& path, std::string_view bytes, std::string_view prefix) {
  const std::string dir = fs::dirName(path);
  if (auto r = fs::mkdirAll(dir, 0755); !r) return Fail(errors::Wrapf(r.error(), "{}creating {}: %w", prefix, dir));

  std::string tmpl = fs::join(dir, "." + fs::baseName(path) + ".tmp-XXXXXX");
  os::Fd fd = os::MakeTempFile(tmpl);
  if (fd < 0) {
    return Fail(errors::Wrapf(fs::osError("open", tmpl, errno), "{}creating temp file in {}: %w", prefix, dir));
  }
  const std::string& tmp = tmpl;
  auto failClosed = [&](Error err) {
    os::Close(fd);
    os::Remove(tmp);
    return Fail(std::move(err));
  };

  size_t off = 0;
  while (off < bytes.size()) {
    int64_t n = os::Write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failClosed(errors::Wrapf(fs::osError("write", tmp, errno), "{}writing {}: %w", prefix, tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (os::Sync(fd) != 0) {
    return failClosed(errors::Wrapf(fs::osError("sync", tmp, errno), "{}syncing {}: %w", prefix, tmp));
  }
  if (os::Close(fd) != 0) {
    int e = errno;
    os::Remove(tmp);
    return Fail(errors::Wrapf(fs::osError("close", tmp, e), "{}closing {}: %w", prefix, tmp));
  }
  if (os::Rename(tmp, path) != 0) {
    int e = errno;
    os::Remove(tmp);
    return Fail(errors::Wrapf(fs::osError("rename " + tmp, path, e), "{}renaming into {}: %w", prefix, path));
  }
  return {};
}

}  // namespace

Result<void> atomicWriteEncoded(const std::string& path, Result<std::string> encoded) {
  const std::string base = fs::baseName(path);
  // A failed or empty encoding stops here, before the target is touched, so the previous file
  // survives.
  if (!encoded) return Fail(errors::Wrapf(encoded.error(), "store: marshaling {}: %w", base));
  if (encoded->empty()) return Fail(errors::Errorf("store: marshaling {}: produced no data", base));
  TRY(writeAtomically(path, *encoded, "store: "));
  log::Info("store: wrote", {{"path", path}, {"bytes", encoded->size()}});
  return {};
}

Result<void> atomicWriteBytes(const std::string& path, std::string_view bytes) {
  return writeAtomically(path, bytes, "");
}

void clearJobFields(model::WorkflowState& w) {
  w.Automatic = false;
  w.Mode = model::ModeIdle;
  w.Phase = model::PhaseIdle;
  w.RunID.clear();
  w.JobID.clear();
  w.Stage.clear();
  w.DraftScript.reset();
  w.Hold.clear();
}

model::WorkflowState sanitizedWorkflow(model::WorkflowState w) {
  // `w` is the function's own copy, so saving during a run leaves the live job fields alone.
  clearJobFields(w);
  w.Error.clear();
  w.ClipIndex = -1;
  return w;
}

void discardResults(model::StateSnapshot& s) {
  // Saved first because the idle workflow replaces the whole struct: revision 41 with results
  // becomes idle at 41. The source identity goes too, and loadProject sets it again afterwards.
  const uint64_t rev = s.Workflow.Revision;
  s.Script = {};
  s.Clips.clear();
  s.Workflow = model::IdleWorkflow();
  s.Workflow.Revision = rev;
}

void settleInterrupted(model::Clip& clip) {
  if (clip.Status != model::ClipRendering) return;
  os::FileInfo st;
  const bool kept = !clip.OutputPath.empty() && !clip.RenderedFingerprint.empty() &&
                    os::Stat(clip.OutputPath, &st) == 0 && (st.kind == os::Kind::File);
  clip.Status = std::string(kept ? model::ClipDone : model::ClipPending);
}

Result<void> writeSnapshot(const std::string& dir, const model::StateSnapshot& snapshot) {
  if (dir.empty()) return {};
  const auto workflow = sanitizedWorkflow(snapshot.Workflow);
  TRY(atomicWriteJSON(fs::join(dir, ProjectFile), snapshot.Project));
  TRY(atomicWriteJSON(fs::join(dir, ScriptFile), snapshot.Script));
  TRY(atomicWriteJSON(fs::join(dir, ClipsFile), snapshot.Clips));
  TRY(atomicWriteJSON(fs::join(dir, WorkflowFile), workflow));
  return {};
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto text = fs::readRegularFile(path, kMaxProjectFileBytes);
  if (!text) {
    if (fs::isNotExist(text.error())) return std::optional<std::string>();
    return Fail(errors::Wrapf(text.error(), "store: reading {}: %w", path));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<model::ProjectData> readManifest(const std::string& path) {
  auto text = fs::readRegularFile(path, kMaxProjectFileBytes);
  if (!text) return Fail(errors::Wrapf(text.error(), "store: reading project manifest: %w"));
  auto doc = json::Parse(*text);
  if (!doc || !doc->isObject()) return Fail(errors::New("store: project manifest must be a JSON object"));
  for (const char* key : {"name", "targetTimeSec", "videoPath", "outputDir", "banner", "subtitle", "aspect"}) {
    const json::Value* v = doc->find(key);
    if (!v || v->isNull()) return Fail(errors::Errorf("store: project manifest requires {}", key));
  }
  auto project = json::FromValue<model::ProjectData>(*doc);
  if (!project) return Fail(errors::Wrapf(project.error(), "store: invalid project manifest: %w"));
  if (!validManifestPath(project->OutputDir, false) || !validManifestPath(project->VideoPath, true) ||
      !validManifestPath(project->Banner.ImagePath, true)) {
    return Fail(errors::New("store: project paths must be absolute (source and banner may be empty)"));
  }
  return project;
}

bool validManifestPath(std::string_view path, bool allowEmpty) {
  if (path.empty()) return allowEmpty;
  return fs::isAbs(path) && path.find('\0') == std::string_view::npos;
}

std::string pointerPath(const std::string& configDir) {
  if (configDir.empty()) return {};
  return fs::join(fs::join(configDir, "tavrel"), "last_project");
}

Result<void> writePointer(const std::string& configDir, std::string_view dir) {
  const std::string p = pointerPath(configDir);
  if (p.empty()) return {};
  std::string content(trimSpace(dir));
  content += '\n';
  if (auto r = atomicWriteBytes(p, content); !r) {
    return Fail(errors::Wrapf(r.error(), "store: writing last-project pointer: %w"));
  }
  return {};
}

Result<void> clearPointer(const std::string& configDir) {
  const std::string p = pointerPath(configDir);
  if (p.empty()) return {};
  if (os::Remove(p) != 0 && errno != ENOENT) {
    return Fail(errors::Wrapf(fs::osError("remove", p, errno), "store: clearing last-project pointer: %w"));
  }
  return {};
}

Result<std::optional<std::string>> readPointer(const std::string& configDir) {
  const std::string p = pointerPath(configDir);
  if (p.empty()) return std::optional<std::string>();
  auto text = fs::readRegularFile(p, kMaxPointerBytes);
  if (!text) {
    if (fs::isNotExist(text.error())) return std::optional<std::string>();
    return Fail(errors::Wrapf(text.error(), "store: reading last-project pointer: %w"));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tavrel::store
