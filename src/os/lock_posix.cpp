// Whole-file locks of a POSIX system: flock.
#include <sys/file.h>

#include "os/lock.hpp"

namespace tavrel::os {

int LockExclusive(Fd fd, bool wait) { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); }
int LockShared(Fd fd, bool wait) { return ::flock(fd, LOCK_SH | (wait ? 0 : LOCK_NB)); }
int Unlock(Fd fd) { return ::flock(fd, LOCK_UN); }

}  // namespace tavrel::os
