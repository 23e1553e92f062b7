// Whole-file locks of Windows: LockFileEx.
//
// Windows locks are byte ranges the system enforces on every reader and
// writer. The lock here covers one byte far past any content (offset
// 2^63 - 2), so other processes still read and write the file itself (the
// holder's note) while the lock keeps every other open file out. As with
// flock, the lock belongs to the open file (the handle) and ends when its
// last handle closes or the process dies.
#include <cerrno>

#include "os/lock.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
namespace {

constexpr DWORD kLockOffsetLow = 0xFFFFFFFE, kLockOffsetHigh = 0x7FFFFFFF;

int lock(Fd fd, bool exclusive, bool wait) {
  HANDLE h = win32::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED o{};
  o.Offset = kLockOffsetLow;
  o.OffsetHigh = kLockOffsetHigh;
  DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (::LockFileEx(h, flags, 0, 1, 0, &o)) return 0;
  const DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return win32::Fail(e);
}

}  // namespace

int LockExclusive(Fd fd, bool wait) { return lock(fd, true, wait); }
int LockShared(Fd fd, bool wait) { return lock(fd, false, wait); }

int Unlock(Fd fd) {
  HANDLE h = win32::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED o{};
  o.Offset = kLockOffsetLow;
  o.OffsetHigh = kLockOffsetHigh;
  return ::UnlockFileEx(h, 0, 1, 0, &o) ? 0 : win32::Fail();
}

}  // namespace tavrel::os
