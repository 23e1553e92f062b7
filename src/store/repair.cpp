#include "store/repair.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "os/system.hpp"

namespace tavrel::store {
namespace {

// ".NAME.tmp-XXXXXX" of one of the project files, XXXXXX as mkostemp makes it.
bool isWriterTemporary(std::string_view name) {
  for (std::string_view file : {ProjectFile, ScriptFile, ClipsFile, WorkflowFile, CommitFile}) {
    // For project.json, head is 1 + 12 + 5 = 18, so only names of 24 characters qualify, such as
    // ".project.json.tmp-Ab12Cd". Testing the length first keeps the index and substr calls below
    // in range.
    const size_t head = 1 + file.size() + 5;  // "." FILE ".tmp-"
    if (name.size() != head + 6 || name[0] != '.' || name.substr(1, file.size()) != file ||
        name.substr(1 + file.size(), 5) != ".tmp-")
      continue;
    bool random = true;
    for (char c : name.substr(head)) random = random && std::isalnum(static_cast<unsigned char>(c));
    if (random) return true;
  }
  return false;
}

// ".audio.wav.tmp-XXXXXX", the extraction's private folder.
bool isExtractionFolder(std::string_view name) {
  const std::string head = "." + std::string(AudioFile) + ".tmp-";
  return name.size() == head.size() + 6 && name.starts_with(head);
}

// ".render-clip_NNN-XXXXXX", the renderer's work folder of one clip.
bool isRenderWorkFolder(std::string_view name) { return name.starts_with(".render-clip_"); }

// Entries of the folder open as `dirfd`, by name.
std::vector<std::string> entries(os::Fd dirfd) {
  std::vector<std::string> out;
  if (os::ListFolder(dirfd, &out) != 0) out.clear();
  return out;
}

void removeIn(os::Fd dirfd, const std::string& shown, bool renderFolder) {
  for (const std::string& name : entries(dirfd)) {
    os::FileInfo st;
    if (os::StatAt(dirfd, name, &st) != 0) continue;
    bool removed = false;
    if (!renderFolder && (st.kind == os::Kind::File) && isWriterTemporary(name)) {
      removed = os::RemoveAt(dirfd, name) == 0;
    } else if (!renderFolder && (st.kind == os::Kind::Folder) && isExtractionFolder(name)) {
      removed = fs::removeTreeAt(dirfd, name);
    } else if (renderFolder && (st.kind == os::Kind::Folder) && isRenderWorkFolder(name)) {
      removed = fs::removeTreeAt(dirfd, name);
    } else {
      continue;
    }
    const std::string path = fs::join(shown, name);
    if (removed) log::Info("store: removed stale temporary", {{"path", path}});
    else log::Warn("store: stale temporary not removed", {{"path", path}, {"err", std::string(std::strerror(errno))}});
  }
}

}  // namespace

Result<std::shared_ptr<FileLock>> lockProjectFolder(const std::string& dir) {
  const std::string path = fs::join(dir, LockFile);
  auto lock = FileLock::TryAcquire(path);
  if (lock) return std::move(*lock);
  const Error& err = lock.error();
  if (const LockHolder* h = errors::As<LockHolder>(err); h && errors::Is(err, ErrLockHeld)) {
    std::string who = h->pid > 0 ? fmt::format("pid {}", h->pid) : std::string("unknown pid");
    if (h->role == WindowRole) {
      if (!h->host.empty() && h->host != HostName()) who += " on " + h->host;
      return Fail(errors::WithPayload(
          fmt::format("store: the project is open in the Tavrel window ({}); close it there or use that window", who),
          *h, &err));
    }
    if (!h->host.empty()) who += " on " + h->host;
    return Fail(errors::WithPayload(fmt::format("store: the project is open in another program ({})", who), *h, &err));
  }
  if (errors::Is(err, ErrNoLocks)) {
    log::Warn("store: the project folder's file system keeps no locks; opened without one", {{"dir", dir}, {"err", err}});
    return std::shared_ptr<FileLock>();
  }
  std::string reason = err.message();
  if (reason.starts_with("lock: ")) reason.erase(0, 6);
  const std::string advice = errors::Is(err, ErrLockNotFile) ? std::string("remove it and open the project again")
                                                             : "make sure you can write to " + dir;
  return Fail(errors::Wrap(err, fmt::format("store: the project cannot be locked: {}; {}", reason, advice)));
}

void removeStaleTemporaries(const std::string& dir) {
  const os::Fd fd = os::Open(dir, os::kRead | os::kFolder);
  if (fd < 0) return;
  removeIn(fd, dir, false);
  // The rendered folder only when it is a real folder of this one.
  const os::Fd rendered = os::OpenAt(fd, "rendered", os::kRead | os::kFolder | os::kNoFollow);
  if (rendered >= 0) {
    removeIn(rendered, fs::join(dir, "rendered"), true);
    os::Close(rendered);
  }
  os::Close(fd);
}

Result<std::string> keepAside(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm {};
  os::LocalCalendar(t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (os::RenameNoReplace(path, target) == 0) return target;
    int e = errno;
    if (e == EEXIST) continue;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
      return Fail(fs::osError("rename " + path, target, e));
    // A file system without a no-replace rename: a hard link refuses an
    // existing name just as well; without links, look first (the project
    // lock keeps this program's other instances away).
    if (os::HardLink(path, target) == 0) {
      os::Remove(path);
      return target;
    }
    e = errno;
    if (e == EEXIST) continue;
    if (fs::exists(target)) continue;
    if (os::Rename(path, target) == 0) return target;
    return Fail(fs::osError("rename " + path, target, errno));
  }
  return Fail(errors::Errorf("store: no free name beside {}", path));
}

std::string rebasePath(const std::string& path, const std::string& from, const std::string& to) {
  if (from.empty() || path.size() < from.size() || !os::SamePathName(std::string_view(path).substr(0, from.size()), from))
    return path;
  if (path.size() == from.size()) return to;
  if (!os::IsPathSeparator(path[from.size()]) && !os::IsPathSeparator(from.back())) return path;
  return to + path.substr(os::IsPathSeparator(from.back()) ? from.size() - 1 : from.size());
}

}  // namespace tavrel::store
