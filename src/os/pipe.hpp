// Handles of the platform room and the byte streams between processes:
// pipes, readiness waits and the reads and writes on them.
//
// A Handle is the system's own descriptor number (POSIX file descriptor);
// kNoHandle marks none. Every handle made here is closed on exec: a child
// only gets what a spawn hands it explicitly.
//
// Errors as everywhere in this room (src/os/README): 0 or a count for
// success, -1 for failure with the <cerrno> number left in `errno`. EINTR
// is reported, never retried here, where the caller decides (a poll loop
// re-checks its deadline), unless a function says otherwise.
//
// Thread safety: any thread; a handle is used by one thread at a time
// unless the system allows more (a write to a pipe from a signal handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::os {

using Handle = int;
inline constexpr Handle kNoHandle = -1;

// Closes `h` (kNoHandle is ignored) and sets it to kNoHandle.
void CloseHandle(Handle& h);
// Closes `h`: 0, or -1 with errno.
int CloseHandleChecked(Handle h);

// Makes a pipe, both ends closed on exec: ends[0] reads, ends[1] writes.
// 0, or -1 with errno.
int MakePipe(Handle ends[2]);

// Reads up to `n` bytes: the count, 0 at the end of the stream, or -1
// with errno (EINTR and EAGAIN included).
int64_t ReadSome(Handle h, void* buf, size_t n);
// Writes up to `n` bytes: the count, or -1 with errno. Safe in a signal
// handler (which saves and restores errno around it).
int64_t WriteSome(Handle h, const void* buf, size_t n);

// Waits up to `timeoutMs` (negative: no limit) until one of `handles` can
// be read without blocking, has hung up or failed; `ready[i]` says which.
// At most 8 handles are watched.
// The number of ready handles, 0 on timeout, or -1 with errno (EINTR when
// a signal interrupted the wait).
int WaitReadable(std::span<const Handle> handles, int timeoutMs, std::span<bool> ready);

// A copy of `h` numbered `min` or higher, closed on exec: the handle, or
// -1 with errno.
Handle DuplicateAbove(Handle h, int min);

// Closes every handle numbered `first` or higher.
void CloseHandlesFrom(int first);

}  // namespace tavrel::os
