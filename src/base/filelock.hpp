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
// - The holder writes "PID HOST ROLE\n" into the file so that a refused
//   newcomer can say who holds it; ROLE (what kind of program it is, see
//   SetLockRole) is left out when the process set none, and files written
//   before it existed ("PID HOST\n") read with an empty role. A host or
//   role that is not a plain word (printable ASCII, at most 253 bytes)
//   reads as empty: the note may come from anyone who can write the folder. The note is
//   never written into a file with more than one name (a hard link planted
//   at the lock's name must not have its other names' content replaced).
// - The lock file is opened without following a link and must be a
//   regular file: a link, a folder or anything else at the path is
//   refused (ErrLockNotFile), never followed or replaced.
// - On NFS, Linux carries flock over as a byte-range lock of the server,
//   so the rule holds between machines too.
//
// Thread safety: a FileLock is not shared; the functions are re-entrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "os/files.hpp"

namespace tavrel {

// Another open file holds the lock. Errors wrapping it carry a LockHolder.
inline const Error ErrLockHeld = errors::New("lock: held by another process");

// The path names something other than a regular file (a folder, a link, a
// device, a pipe).
inline const Error ErrLockNotFile = errors::New("lock: not a lock file");

// The file system reports that it keeps no locks (flock fails with ENOLCK
// or EOPNOTSUPP, as on NFS without its lock service): a lock cannot be
// had there at all, which is not the same as a failure to take one.
inline const Error ErrNoLocks = errors::New("lock: the file system has no locks");

// Who holds a lock, as the holder wrote it; pid 0 when it wrote nothing yet.
struct LockHolder {
  int64_t pid = 0;
  std::string host;
  // What the holder said it is (SetLockRole); "" for older lock files.
  std::string role;
};

// What every lock this process takes from now on says about it, one word
// (for example "window"); "" (the default) says nothing. Set it at start,
// before the first lock.
void SetLockRole(std::string role);

class FileLock {
 public:
  // Creates `path` with `mode` when missing (its folder must exist) and
  // takes the lock without waiting. Held elsewhere: "lock: PATH is held by
  // pid N on HOST" wrapping ErrLockHeld, with a LockHolder payload. Other
  // failures (a read-only folder, a file system without locks) are
  // "lock: OP PATH: reason".
  static Result<std::shared_ptr<FileLock>> TryAcquire(const std::string& path, unsigned mode = 0644);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  // Whether `path` names the file this lock is held on (by identity, so a
  // second spelling of the same folder counts).
  bool Locks(const std::string& path) const;

 private:
  FileLock(std::string path, os::Fd fd, os::FileInfo id) : path_(std::move(path)), fd_(fd), id_(id) {}
  std::string path_;
  os::Fd fd_ = os::kNoFd;
  os::FileInfo id_;
};

// What the holder of the lock file at `path` wrote about itself. Not for
// the holder itself (see above: it would open the file again).
LockHolder ReadLockHolder(const std::string& path);

// This machine's host name ("" when unknown).
std::string HostName();

}  // namespace tavrel
