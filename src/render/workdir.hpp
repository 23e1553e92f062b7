// A private temporary folder that is removed, with everything in it, when
// its owner goes out of scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace tavrel::render {

class WorkDir {
 public:
  // A new folder `parent`/`prefix` + a random suffix, mode 0700. Failure:
  // "mkdirtemp PARENT/PREFIX*: reason".
  static Result<WorkDir> Create(const std::string& parent, const std::string& prefix);
  // The same inside the folder held open as `parent` (which may be shared
  // with other users): the new folder is checked to be this user's and is
  // held open too, so at() reaches it whatever is later done to its path,
  // and it is emptied and removed through its descriptors.
  static Result<WorkDir> CreateIn(const fs::Folder& parent, const std::string& prefix);

  WorkDir(WorkDir&& o) noexcept
      : path_(std::move(o.path_)), name_(std::move(o.name_)), folder_(std::move(o.folder_)), parent_(std::move(o.parent_)) {
    o.path_.clear();
  }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();

  // The folder's path: for messages, and for use when made by Create.
  const std::string& path() const { return path_; }
  // `name` inside the folder as this process reaches it (see fs::Folder::via);
  // path()/NAME for a folder made by Create.
  std::string at(std::string_view name) const;
  // The folder as held open (CreateIn only).
  const fs::Folder* folder() const { return folder_ ? &*folder_ : nullptr; }

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::string name_;
  std::optional<fs::Folder> folder_;
  std::optional<fs::Folder> parent_;
};

// $TMPDIR, else the system's temporary folder ("/tmp" on Linux).
std::string tempDir();

}  // namespace tavrel::render
