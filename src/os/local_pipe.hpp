// A named pipe of the user's session (Windows: \\.\pipe\NAME) over which a
// program answers one short line per connection. The Linux build keeps
// the same exchange on a Unix-domain socket file (socket.hpp).
//
// Only the creating user (and the system and administrators) may write to
// the pipe; remote clients are refused; the first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so a pipe of that name already held by
// another program makes Listen fail (EADDRINUSE) instead of sharing it.
//
// Thread safety: Serve runs on one thread; Stop may be called from any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::os {

class LocalPipeServer {
 public:
  // Makes the pipe \\.\pipe\NAME; null with errno on failure.
  static std::unique_ptr<LocalPipeServer> Listen(const std::string& name);
  ~LocalPipeServer();
  LocalPipeServer(const LocalPipeServer&) = delete;
  LocalPipeServer& operator=(const LocalPipeServer&) = delete;

  // Answers connections until Stop: reads one line (up to 64 bytes, within
  // `readTimeoutMs`), writes back what `answer` returns for it.
  void Serve(const std::function<std::string(const std::string& line)>& answer, int readTimeoutMs);
  void Stop();

 private:
  struct Impl;
  explicit LocalPipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to \\.\pipe\NAME, sends `request` and reads one line back
// within `timeoutMs`. 0 with `reply` set (without its line break), -1 with
// errno (ENOENT: no such pipe).
int AskLocalPipe(const std::string& name, std::string_view request, std::string* reply, int timeoutMs);

}  // namespace tavrel::os
