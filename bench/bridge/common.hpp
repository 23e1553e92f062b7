// Small helpers of the shell benchmarks: a keep-alive HTTP/1.1 client over
// a raw socket that reads bodies into a reusable buffer (so the client is
// never the bottleneck), and temporary folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::bench {

class RawClient {
 public:
  explicit RawClient(uint16_t port, std::string addr = "127.0.0.1") : port_(port), addr_(std::move(addr)), buf_(1 << 20) {}
  ~RawClient() { closeFd(); }

  // Sends `head` (a full request head) and `body`; reads the response.
  // Returns the status (0 on a transport failure); the body goes to
  // `body` when given, else it is only counted in `bodyBytes`.
  int exchange(const std::string& head, const std::string& body = "", std::string* out = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connectFd()) return 0;
      int st = once(head, body, out);
      if (st) return st;
      closeFd();  // the server closed a kept-alive connection: retry once
    }
    return 0;
  }
  uint64_t bodyBytes = 0;

 private:
  bool connectFd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeFd();
      return false;
    }
    pending_.clear();
    return true;
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  int once(const std::string& head, const std::string& body, std::string* out) {
    if (!sendAll(head + body)) return 0;
    std::string& h = pending_;
    size_t end;
    while ((end = h.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf_.data(), 65536, 0);
      if (n <= 0) return 0;
      h.append(buf_.data(), static_cast<size_t>(n));
    }
    int status = std::atoi(h.c_str() + 9);
    std::string lowerHead = h.substr(0, end);
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lowerHead.find("\r\ncontent-length:");
    uint64_t len = cl == std::string::npos ? 0 : std::strtoull(lowerHead.c_str() + cl + 17, nullptr, 10);
    std::string rest = h.substr(end + 4);
    h.clear();
    uint64_t got = std::min<uint64_t>(rest.size(), len);
    if (out) *out = rest.substr(0, got);
    if (rest.size() > len) h = rest.substr(len);  // pipelined leftovers (none expected)
    while (got < len) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(len - got, buf_.size()));
      ssize_t n = ::recv(fd_, buf_.data(), want, 0);
      if (n <= 0) return 0;
      if (out) out->append(buf_.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    bodyBytes += len;
    if (lowerHead.find("\r\nconnection: close") != std::string::npos) closeFd();
    return status;
  }

  uint16_t port_;
  std::string addr_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::string pending_;
};

inline std::string makeTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  uint16_t p = ntohs(a.sin_port);
  ::close(fd);
  return p;
}

}  // namespace tavrel::bench
