// Named pipes in message-free byte mode with overlapped I/O, so that every
// wait can also see the stop event and a time-out.
#include "os/local_pipe.hpp"

#include <cerrno>

#include "os/win32.hpp"

namespace tavrel::os {
namespace {

constexpr DWORD kBufferBytes = 256;
constexpr size_t kMaxLine = 64;

std::wstring pipePath(const std::string& name) { return L"\\\\.\\pipe\\" + win32::Wide(name); }

struct HandleCloser {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit HandleCloser(HANDLE x) : h(x) {}
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
};

// Waits for an overlapped operation on `h`; false on time-out or when
// `stop` is set (the operation is then cancelled and waited out).
bool finish(HANDLE h, OVERLAPPED* ov, HANDLE stop, DWORD timeoutMs, DWORD* bytes) {
  HANDLE waits[2] = {ov->hEvent, stop};
  const DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(h, ov);
    DWORD ignored = 0;
    ::GetOverlappedResult(h, ov, &ignored, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, ov, bytes, FALSE) != 0;
}

// Reads up to a line break (or kMaxLine bytes) within `timeoutMs`.
bool readLine(HANDLE h, HANDLE stop, DWORD timeoutMs, std::string* line) {
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  HandleCloser ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.h) return false;
  char buf[kMaxLine];
  while (line->find('\n') == std::string::npos && line->size() < kMaxLine) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= end) return false;
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    ::ResetEvent(ev.h);
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;
      if (!finish(h, &ov, stop, static_cast<DWORD>(end - now), &n)) return false;
    }
    if (n == 0) return false;
    line->append(buf, n);
  }
  *line = line->substr(0, line->find('\n'));
  return true;
}

bool writeAll(HANDLE h, HANDLE stop, std::string_view data, DWORD timeoutMs) {
  HandleCloser ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.h) return false;
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  DWORD n = 0;
  if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, &ov)) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (!finish(h, &ov, stop, timeoutMs, &n)) return false;
  }
  return n == data.size();
}

HANDLE makeInstance(const std::wstring& path, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  // The default security descriptor: full access for the creating user,
  // the system and administrators, read-only for everyone else (who can
  // then not send a request).
  return ::CreateNamedPipeW(path.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, nullptr);
}

}  // namespace

struct LocalPipeServer::Impl {
  std::wstring path;
  HANDLE pipe = INVALID_HANDLE_VALUE;  // the instance waiting for the next client
  HANDLE stop = nullptr;               // manual-reset: set once by Stop
  ~Impl() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    if (stop) ::CloseHandle(stop);
  }
};

LocalPipeServer::LocalPipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalPipeServer::~LocalPipeServer() = default;

std::unique_ptr<LocalPipeServer> LocalPipeServer::Listen(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->path = pipePath(name);
  impl->pipe = makeInstance(impl->path, true);
  if (impl->pipe == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // Another program holds a pipe of this name.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) {
      errno = EADDRINUSE;
      return nullptr;
    }
    win32::Fail(e);
    return nullptr;
  }
  impl->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->stop) {
    win32::Fail();
    return nullptr;
  }
  return std::unique_ptr<LocalPipeServer>(new LocalPipeServer(std::move(impl)));
}

void LocalPipeServer::Serve(const std::function<std::string(const std::string& line)>& answer, int readTimeoutMs) {
  Impl& s = *impl_;
  HandleCloser ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.h) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    ::ResetEvent(ev.h);
    bool connected = ::ConnectNamedPipe(s.pipe, &ov) != 0;
    if (!connected) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (e == ERROR_IO_PENDING) {
        DWORD ignored = 0;
        connected = finish(s.pipe, &ov, s.stop, INFINITE, &ignored);
      }
    }
    if (::WaitForSingleObject(s.stop, 0) == WAIT_OBJECT_0) return;
    if (connected) {
      std::string line;
      if (readLine(s.pipe, s.stop, static_cast<DWORD>(readTimeoutMs), &line)) {
        const std::string reply = answer(line);
        if (writeAll(s.pipe, s.stop, reply, static_cast<DWORD>(readTimeoutMs))) ::FlushFileBuffers(s.pipe);
      }
    }
    ::DisconnectNamedPipe(s.pipe);
  }
}

void LocalPipeServer::Stop() { ::SetEvent(impl_->stop); }

int AskLocalPipe(const std::string& name, std::string_view request, std::string* reply, int timeoutMs) {
  const std::wstring path = pipePath(name);
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD e = ::GetLastError();
    // Every instance is busy with another client: wait for one.
    if (e != ERROR_PIPE_BUSY) return win32::Fail(e);
    const ULONGLONG now = ::GetTickCount64();
    if (now >= end || !::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(end - now))) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  HandleCloser conn(h);
  const ULONGLONG now = ::GetTickCount64();
  const DWORD left = now >= end ? 0 : static_cast<DWORD>(end - now);
  std::string line;
  if (!writeAll(h, nullptr, request, left) || !readLine(h, nullptr, left, &line)) {
    errno = ETIMEDOUT;
    return -1;
  }
  *reply = std::move(line);
  return 0;
}

}  // namespace tavrel::os
