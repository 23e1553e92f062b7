// What a project's load does to its folder before it reads it, besides
// undoing an interrupted commit: it locks the folder against other
// programs, removes the temporaries that dead writers of this program left,
// moves unreadable project files aside instead of writing over them, and
// follows a folder that was moved or copied elsewhere.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filelock.hpp"
#include "base/log.hpp"
#include "model/model.hpp"
#include "store/persist.hpp"

namespace tavrel::store {

// The lock file of a project folder; it stays in the folder.
inline constexpr std::string_view LockFile = ".tavrel.lock";

// What the program with the page and its window says it is in the lock
// files it holds (SetLockRole), so that a refused command can name it.
inline constexpr std::string_view WindowRole = "window";

// Locks the project folder `dir` (shared with whatever in this process
// holds it already). Another program holding it fails with
// "store: the project is open in another program (pid N on HOST)", or for
// a window program "store: the project is open in the Tavrel window
// (pid N); close it there or use that window" (" on HOST" after N when it
// runs on another machine); both wrap ErrLockHeld. A folder whose lock
// cannot be had fails too ("store: the project cannot be locked: REASON;
// ADVICE", one line), since two programs could then write it at once;
// only a file system that keeps no locks at all (ErrNoLocks) gives no lock
// and no error: the caller must then tell the user that the folder is not
// protected.
Result<std::shared_ptr<FileLock>> lockProjectFolder(const std::string& dir);

// Removes from `dir` what only a writer of this program that died midway
// leaves behind: the atomic writers' ".NAME.tmp-XXXXXX" files of the
// project files, the extraction's ".audio.wav.tmp-XXXXXX" folders and the
// renderer's "rendered/.render-clip_*" work folders. Only those names, only regular files and real folders (never a
// link, never anything outside `dir`). Call it with the folder's lock held:
// then no live operation owns them.
void removeStaleTemporaries(const std::string& dir);

// Moves `path` to "PATH.unreadable-YYYYMMDD-HHMMSS" (local time of `now`),
// or with "-2", "-3"… added when that name is taken; an existing file is
// never replaced. Returns the new path.
Result<std::string> keepAside(const std::string& path, std::chrono::system_clock::time_point now);

// Reads `dir`/`name` leniently. A file that cannot be read or decoded is
// kept aside (keepAside) and reads as absent; its new path is appended to
// `kept`. A failure to keep it aside fails: the file must not be written
// over. A missing file reads as absent.
template <class T>
Result<std::optional<T>> readOrKeepAside(const std::string& path, std::vector<std::string>& kept) {
  auto v = readJSONFile<T>(path);
  if (v) return std::move(*v);
  auto moved = keepAside(path, std::chrono::system_clock::now());
  if (!moved) return Fail(errors::Wrapf(moved.error(), "store: keeping unreadable {} aside: %w", path));
  log::Warn("store: unreadable project file kept aside", {{"path", path}, {"kept", *moved}, {"err", v.error()}});
  kept.push_back(*moved);
  return std::optional<T>();
}

// `path` with the folder `from` replaced by `to` when it lies in `from`
// (or is `from`); unchanged otherwise.
std::string rebasePath(const std::string& path, const std::string& from, const std::string& to);

}  // namespace tavrel::store
