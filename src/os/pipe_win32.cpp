// Windows handles and pipes. A Handle is a C runtime descriptor over a
// Win32 handle, as a files.hpp Fd is; pipes are anonymous pipes, made not
// inheritable (the process room hands a child its ends by name).
//
// Anonymous pipes cannot be waited on for data: WaitReadable asks each
// pipe how much it holds (PeekNamedPipe) and sleeps a little between
// rounds (1 ms at first, at most 10 ms). A child that writes to both its
// output and its error pipe therefore never blocks the reader on one while
// the other fills.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "os/pipe.hpp"
#include "os/win32.hpp"

namespace tavrel::os {

void CloseHandle(Handle& h) {
  if (h >= 0 && win32::HandleOf(h) != INVALID_HANDLE_VALUE) _close(h);
  h = kNoHandle;
}

int CloseHandleChecked(Handle h) {
  if (win32::HandleOf(h) == INVALID_HANDLE_VALUE) return -1;
  return _close(h) == 0 ? 0 : -1;
}

int MakePipe(Handle ends[2]) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 64 * 1024)) return win32::Fail();
  ends[0] = win32::DescriptorOf(r, 0);
  if (ends[0] < 0) {
    ::CloseHandle(w);
    return -1;
  }
  ends[1] = win32::DescriptorOf(w, 0);
  if (ends[1] < 0) {
    const int e = errno;
    _close(ends[0]);
    ends[0] = kNoHandle;
    errno = e;
    return -1;
  }
  return 0;
}

int64_t ReadSome(Handle h, void* buf, size_t n) {
  HANDLE w = win32::HandleOf(h);
  if (w == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  if (!::ReadFile(w, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // every writer is gone
    if (e == ERROR_NO_DATA) {
      errno = EAGAIN;
      return -1;
    }
    return win32::Fail(e);
  }
  return got;
}

// Windows has no signal handlers: the console's control handler runs in a
// thread of its own, where any call is safe.
int64_t WriteSome(Handle h, const void* buf, size_t n) {
  HANDLE w = win32::HandleOf(h);
  if (w == INVALID_HANDLE_VALUE) return -1;
  DWORD put = 0;
  if (!::WriteFile(w, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, nullptr))
    return win32::Fail();  // ERROR_NO_DATA, ERROR_BROKEN_PIPE: the reader is gone (EPIPE)
  if (put == 0 && n > 0) {
    errno = EAGAIN;  // a full pipe in no-wait mode takes nothing
    return -1;
  }
  return put;
}

namespace {
// Whether a read of `h` would not wait: data, the end of the stream or an
// error. Files always are; a console or an event when it is signalled.
bool readable(HANDLE h) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return true;  // hung up or failed
      return avail > 0;
    }
    case FILE_TYPE_DISK: return true;
    default: return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  }
}
}  // namespace

int WaitReadable(std::span<const Handle> handles, int timeoutMs, std::span<bool> ready) {
  const size_t n = std::min<size_t>(handles.size(), 8);
  HANDLE hs[8];
  for (size_t i = 0; i < n; ++i) {
    hs[i] = win32::HandleOf(handles[i]);
    if (hs[i] == INVALID_HANDLE_VALUE) return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  DWORD pause = 1;
  for (;;) {
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool r = readable(hs[i]);
      if (i < ready.size()) ready[i] = r;
      count += r;
    }
    if (count > 0) return count;
    if (timeoutMs >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= timeoutMs) return 0;
      pause = std::min<DWORD>(pause, static_cast<DWORD>(timeoutMs - spent.count()));
    }
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 10);
  }
}

// The C runtime hands out the lowest free descriptor: copies are made
// until one is numbered `min` or more, and the lower ones closed again.
Handle DuplicateAbove(Handle h, int min) {
  HANDLE w = win32::HandleOf(h);
  if (w == INVALID_HANDLE_VALUE) return -1;
  int below[64];
  int nBelow = 0;
  int fd = -1;
  for (;;) {
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), w, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      win32::Fail();
      fd = -1;
      break;
    }
    fd = win32::DescriptorOf(dup, 0);
    if (fd < 0 || fd >= min) break;
    if (nBelow == 64) {
      _close(fd);
      fd = -1;
      errno = EMFILE;
      break;
    }
    below[nBelow++] = fd;
  }
  const int e = errno;
  for (int i = 0; i < nBelow; ++i) _close(below[i]);
  errno = e;
  return fd;
}

void CloseHandlesFrom(int first) {
  const int top = _getmaxstdio();
  for (int fd = std::max(first, 0); fd < top; ++fd)
    if (win32::HandleOf(fd) != INVALID_HANDLE_VALUE) _close(fd);
}

}  // namespace tavrel::os
