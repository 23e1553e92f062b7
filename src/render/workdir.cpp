/*
 * Creates a uniquely named folder and ties it to one object: Create makes it on disk and the
 * destructor deletes the whole tree. An empty path marks an object that owns nothing, as after a
 * move.
 */
#include "render/workdir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace tavrel::render {

Result<WorkDir> WorkDir::Create(const std::string& parent, const std::string& prefix) {
  std::string pattern = fs::join(parent, prefix + "XXXXXX");
  // mkdtemp overwrites the six X's in place, so it needs a writable copy ending in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(fs::osError("mkdirtemp", fs::join(parent, prefix + "*"), errno));
  return WorkDir(std::string(buf.data()));
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  if (auto removed = fs::removeAll(path_); !removed)
    log::Warn("renderer: removing work folder failed", {{"path", path_}, {"err", removed.error()}});
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

}  // namespace tavrel::render
