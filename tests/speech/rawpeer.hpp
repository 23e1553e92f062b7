// A plain-HTTP peer on 127.0.0.1 that reads one request and answers with
// raw bytes, then closes: for answers no well-behaved server gives (a body
// cut short of its Content-Length).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>
#include <thread>

namespace tavrel::speech::testing {

// The few socket calls that differ on Windows (sockets as ints there too:
// a Winsock handle fits in one).
#ifdef _WIN32
inline int closeSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline void startSockets() {
  static const bool started = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kCloseOnExec = 0;
#else
inline int closeSocket(int fd) { return ::close(fd); }
inline void startSockets() {}
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kCloseOnExec = SOCK_CLOEXEC;
#endif

// A socket listening on 127.0.0.1 at a free port. The kernel completes
// connections to it (up to `backlog`) whether or not anyone accepts them:
// alone, it is a peer that takes connections and never answers.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) {
    startSockets();
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, backlog);
  }
  ~LoopbackListener() { Close(); }
  void Close() {
    if (fd_ >= 0) closeSocket(fd_);
    fd_ = -1;
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RawPeer {
 public:
  explicit RawPeer(std::string answer) : answer_(std::move(answer)), listener_(4) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(listener_.fd(), kShutBoth);
#ifdef _WIN32
    // Winsock's shutdown does not wake a blocked accept; closing does.
    listener_.Close();
#endif
    thread_.join();
  }
  std::string origin() const { return listener_.origin(); }

 private:
  void serve() {
    int c = static_cast<int>(::accept(listener_.fd(), nullptr, nullptr));
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // The request: headers, then Content-Length bytes of body.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    (void)::send(c, answer_.data(), static_cast<int>(answer_.size()), 0);
    ::shutdown(c, kShutBoth);
    closeSocket(c);
  }

  std::string answer_;
  LoopbackListener listener_;
  std::thread thread_;
};

}  // namespace tavrel::speech::testing
