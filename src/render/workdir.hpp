// A private temporary folder that is removed, with everything in it, when
// its owner goes out of scope.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tavrel::render {

class WorkDir {
 public:
  // A new folder `parent`/`prefix` + a random suffix, mode 0700. Failure:
  // "mkdirtemp PARENT/PREFIX*: reason".
  static Result<WorkDir> Create(const std::string& parent, const std::string& prefix);

  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();

  const std::string& path() const { return path_; }

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// $TMPDIR, else "/tmp".
std::string tempDir();

}  // namespace tavrel::render
