// A plain-HTTP peer on 127.0.0.1 that reads one request and answers with
// raw bytes, then closes: for answers no well-behaved server gives (a body
// cut short of its Content-Length).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tavrel::speech::testing {

// A socket listening on 127.0.0.1 at a free port. The kernel completes
// connections to it (up to `backlog`) whether or not anyone accepts them:
// alone, it is a peer that takes connections and never answers.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, backlog);
  }
  ~LoopbackListener() { ::close(fd_); }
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
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string origin() const { return listener_.origin(); }

 private:
  void serve() {
    int c = ::accept(listener_.fd(), nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // The request: headers, then Content-Length bytes of body.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ::write(c, answer_.data(), answer_.size());
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  std::string answer_;
  LoopbackListener listener_;
  std::thread thread_;
};

}  // namespace tavrel::speech::testing
