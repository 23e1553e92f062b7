// Advisory whole-file locks between processes (flock), for "only one
// program works on this" rules: one running program per user data folder,
// one program per project folder.
//
//   auto lock = FileLock::TryAcquire(dir + "/.tavrel.lock");
//   if (!lock && errors::Is(lock.error(), ErrLockHeld))
//     ... errors::As<LockHolder>(lock.error())->pid names the holder ...
//
// Contract
// - The lock belongs to the open file, not to the path: it ends when the
//   FileLock is destroyed or the process dies in any way (the kernel drops
//   it, SIGKILL included), so a dead holder never blocks anyone. The file
//   is opened close-on-exec, so child processes never carry the lock.
// - The file itself is left in place on release: removing it would let a
//   newcomer lock a fresh file while an older waiter still holds the
//   unlinked one.
// - Inside one process a lock is shared: acquiring a file this process
//   already holds returns the same FileLock (as fcntl-based locks on NFS
//   behave anyway), and it lasts until its last holder lets go. The held
//   file is never opened a second time, since closing such a second file
//   would drop an fcntl-based lock.
// - The holder writes "PID HOST\n" into the file so that a refused
//   newcomer can say who holds it.
// - On NFS, Linux carries flock over as a byte-range lock of the server,
//   so the rule holds between machines too.
//
// Thread safety: a FileLock is not shared; the functions are re-entrant.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tavrel {

// Another open file holds the lock. Errors wrapping it carry a LockHolder.
inline const Error ErrLockHeld = errors::New("lock: held by another process");

// Who holds a lock, as the holder wrote it; pid 0 when it wrote nothing yet.
struct LockHolder {
  int64_t pid = 0;
  std::string host;
};

class FileLock {
 public:
  // Creates `path` with `mode` when missing (its folder must exist) and
  // takes the lock without waiting. Held elsewhere: "lock: PATH is held by
  // pid N on HOST" wrapping ErrLockHeld, with a LockHolder payload. Other
  // failures (a read-only folder, a file system without locks) are
  // "lock: OP PATH: reason".
  static Result<std::shared_ptr<FileLock>> TryAcquire(const std::string& path, mode_t mode = 0644);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  // Whether `path` names the file this lock is held on (by identity, so a
  // second spelling of the same folder counts).
  bool Locks(const std::string& path) const;

 private:
  FileLock(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// What the holder of the lock file at `path` wrote about itself. Not for
// the holder itself (see above: it would open the file again).
LockHolder ReadLockHolder(const std::string& path);

// This machine's host name ("" when unknown).
std::string HostName();

}  // namespace tavrel
