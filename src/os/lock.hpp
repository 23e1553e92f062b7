// Whole-file advisory locks between processes, the platform's half of
// base/filelock (which adds the shared in-process table and the holder's
// note).
//
// Contract
// - A lock belongs to the open file (the descriptor's open file
//   description), not to the path or the process: it ends when the last
//   descriptor of that open file closes or the process dies, in any way.
// - Opening the same file a second time in this process and closing that
//   second descriptor leaves a lock on the first in place (flock, not fcntl
//   record locks).
// - Failure: -1 with errno EWOULDBLOCK when another open file holds it,
//   ENOLCK or EOPNOTSUPP when the file system keeps no locks at all, EINTR
//   when a signal came while waiting.
#pragma once

#include "os/files.hpp"

namespace tavrel::os {

// The exclusive lock on `fd`; without `wait` it fails at once when held.
int LockExclusive(Fd fd, bool wait);
// The shared lock on `fd` (many holders, no exclusive one).
int LockShared(Fd fd, bool wait);
int Unlock(Fd fd);

}  // namespace tavrel::os
