#include "render/workdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.hpp"
#include "os/files.hpp"
#include "os/system.hpp"

namespace tavrel::render {

Result<WorkDir> WorkDir::Create(const std::string& parent, const std::string& prefix) {
  std::string pattern = fs::join(parent, prefix + "XXXXXX");
  if (os::MakeTempFolder(pattern) != 0) return Fail(fs::osError("mkdirtemp", fs::join(parent, prefix + "*"), errno));
  return WorkDir(std::move(pattern));
}

Result<WorkDir> WorkDir::CreateIn(const fs::Folder& parent, const std::string& prefix) {
  std::string name;
  fs::Folder made = TRY(parent.MakeTemp(prefix, &name));
  fs::Folder again = TRY(fs::Folder::Open(parent.via()));
  WorkDir w(made.path());
  w.name_ = std::move(name);
  w.folder_.emplace(std::move(made));
  w.parent_.emplace(std::move(again));
  return w;
}

std::string WorkDir::at(std::string_view name) const {
  return folder_ ? folder_->via(name) : fs::join(path_, name);
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  if (folder_) {
    // Through the descriptors: what now stands at the folder's name in the
    // parent is removed only when it is an empty folder (this one).
    bool ok = fs::clearFolder(folder_->fd());
    ok = os::RemoveAt(parent_->fd(), name_, true) == 0 && ok;
    if (!ok) log::Warn("renderer: removing work folder failed", {{"path", path_}});
    return;
  }
  if (auto removed = fs::removeAll(path_); !removed)
    log::Warn("renderer: removing work folder failed", {{"path", path_}, {"err", removed.error()}});
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  // "/tmp" on Linux; the user's temporary folder on Windows, where "/tmp"
  // would name a folder at the root of the current drive.
  return os::TempFolder();
}

}  // namespace tavrel::render
