// POSIX handles and pipes.
#include "os/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::os {

void CloseHandle(Handle& h) {
  if (h >= 0) ::close(h);
  h = kNoHandle;
}

int CloseHandleChecked(Handle h) { return ::close(h); }

int MakePipe(Handle ends[2]) { return ::pipe2(ends, O_CLOEXEC); }

int64_t ReadSome(Handle h, void* buf, size_t n) {
  return ::read(h, buf, n);
}

int64_t WriteSome(Handle h, const void* buf, size_t n) {
  return ::write(h, buf, n);
}

int WaitReadable(std::span<const Handle> handles, int timeoutMs, std::span<bool> ready) {
  pollfd p[8];
  const size_t n = handles.size() < 8 ? handles.size() : 8;
  for (size_t i = 0; i < n; ++i) p[i] = {handles[i], POLLIN, 0};
  const int r = ::poll(p, static_cast<nfds_t>(n), timeoutMs);
  if (r < 0) return -1;
  for (size_t i = 0; i < n && i < ready.size(); ++i) ready[i] = p[i].revents != 0;
  return r;
}

Handle DuplicateAbove(Handle h, int min) {
  return ::fcntl(h, F_DUPFD_CLOEXEC, min);
}

void CloseHandlesFrom(int first) { ::close_range(static_cast<unsigned>(first), ~0U, 0); }

}  // namespace tavrel::os
