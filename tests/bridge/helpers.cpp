#include "helpers.hpp"
#include "bridge/address.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tavrel::bridge::testing {

LogCapture::LogCapture() {
  log::SetOutput([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}
LogCapture::~LogCapture() { log::SetOutput({}); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) {
  std::lock_guard lk(mu_);
  for (auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

namespace {

std::string lowerOf(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool readSome(Socket fd, std::string& buf) {
  char tmp[65536];
  const int64_t n = recvWithin(fd, tmp, sizeof tmp, 60000);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

#ifdef _WIN32
// Winsock is started once for the suite; Asio's own start in the server
// is counted separately.
void startSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
  });
}
#else
void startSockets() {}
#endif

sockaddr_in addressOf(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return a;
}

}  // namespace

int waitReadable(Socket s, int timeoutMs) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  const int rc = ::WSAPoll(&p, 1, timeoutMs);
#else
  pollfd p{s, POLLIN, 0};
  const int rc = ::poll(&p, 1, timeoutMs);
#endif
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

int64_t recvWithin(Socket s, char* buf, size_t n, int timeoutMs) {
  if (waitReadable(s, timeoutMs) <= 0) return -1;
#ifdef _WIN32
  const int got = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, 1u << 30)), 0);
#else
  const ssize_t got = ::recv(s, buf, n, 0);
#endif
  return got < 0 ? -1 : static_cast<int64_t>(got);
}

bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    const int n = ::send(static_cast<SOCKET>(s), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1u << 30)), 0);
#else
    const ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
#endif
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void closeSocket(Socket s) {
  if (s == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(s));
#else
  ::close(s);
#endif
}

Socket connectTo(const std::string& address, uint16_t port) {
  startSockets();
#ifdef _WIN32
  // Not inherited by children (the suite starts none while it runs).
  const SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return kNoSocket;
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
#endif
  sockaddr_in a = addressOf(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSocket(static_cast<Socket>(fd));
    return kNoSocket;
  }
  return static_cast<Socket>(fd);
}

Socket connectLoopback(uint16_t port) { return connectTo(OwnLoopbackAddress(), port); }

bool canBindSharing(const std::string& address, uint16_t port) {
  startSockets();
  sockaddr_in a = addressOf(address, port);
#ifdef _WIN32
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
  const BOOL on = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeSocket(static_cast<Socket>(fd));
  return bound;
}

std::string RawResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (lowerOf(k) == lowerOf(name)) return v;
  return {};
}

std::vector<std::string> RawResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (lowerOf(k) == lowerOf(name)) out.push_back(v);
  return out;
}

RawResponse rawRequest(uint16_t port, const std::string& head, const std::string& body) {
  RawResponse r;
  const Socket fd = connectLoopback(port);
  if (fd == kNoSocket) return r;
  sendAll(fd, head + body);
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readSome(fd, buf)) {
      closeSocket(fd);
      return r;
    }
  std::string headText = buf.substr(0, end);
  std::string rest = buf.substr(end + 4);
  size_t lineEnd = headText.find("\r\n");
  std::string status = headText.substr(0, lineEnd);
  if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  const bool isHead = head.rfind("HEAD ", 0) == 0;
  if (isHead || r.status == 304 || r.status == 204) {
    closeSocket(fd);
    return r;
  }
  if (auto cl = r.header("Content-Length"); !cl.empty()) {
    size_t want = std::stoull(cl);
    while (rest.size() < want)
      if (!readSome(fd, rest)) break;
    r.body = rest.substr(0, want);
  } else if (lowerOf(r.header("Transfer-Encoding")) == "chunked") {
    std::string out;
    size_t p = 0;
    for (;;) {
      size_t le;
      while ((le = rest.find("\r\n", p)) == std::string::npos)
        if (!readSome(fd, rest)) goto done;
      size_t len = std::stoul(rest.substr(p, le - p), nullptr, 16);
      p = le + 2;
      if (len == 0) break;
      while (rest.size() < p + len + 2)
        if (!readSome(fd, rest)) goto done;
      out += rest.substr(p, len);
      p += len + 2;
    }
  done:
    r.body = out;
  } else {
    while (readSome(fd, rest)) {
    }
    r.body = rest;
  }
  closeSocket(fd);
  return r;
}

SSEReader::SSEReader(uint16_t port, const std::string& token) {
  fd_ = connectLoopback(port);
  if (fd_ == kNoSocket) throw std::runtime_error("cannot connect");
  std::string req = "GET /api/events HTTP/1.1\r\nHost: " + OwnLoopbackAddress() + ":" + std::to_string(port) +
                    "\r\nX-Tavrel-Token: " + token + "\r\nAccept: text/event-stream\r\n\r\n";
  sendAll(fd_, req);
  th_ = std::thread([this] {
    while (!stop_) {
      const int rc = waitReadable(fd_, 100);
      if (rc == 0) continue;
      char tmp[65536];
      const int64_t n = rc > 0 ? recvWithin(fd_, tmp, sizeof tmp, 0) : -1;
      if (n <= 0) break;
      feed(std::string_view(tmp, static_cast<size_t>(n)));
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

SSEReader::~SSEReader() {
  stop_ = true;
  if (th_.joinable()) th_.join();
  closeSocket(fd_);
}

// Strips the HTTP head and the chunk framing, then splits SSE blocks.
void SSEReader::feed(std::string_view chunk) {
  std::lock_guard lk(mu_);
  buf_.append(chunk);
  if (!headersDone_) {
    size_t e = buf_.find("\r\n\r\n");
    if (e == std::string::npos) return;
    buf_.erase(0, e + 4);
    headersDone_ = true;
  }
  // De-chunk what is complete into body_.
  std::string& body = body_;
  for (;;) {
    size_t le = buf_.find("\r\n");
    if (le == std::string::npos) break;
    size_t len = std::stoul(buf_.substr(0, le), nullptr, 16);
    if (buf_.size() < le + 2 + len + 2) break;
    body += buf_.substr(le + 2, len);
    buf_.erase(0, le + 2 + len + 2);
  }
  size_t e;
  while ((e = body.find("\n\n")) != std::string::npos) {
    std::string block = body.substr(0, e);
    body.erase(0, e + 2);
    Event ev;
    bool any = false;
    size_t pos = 0;
    while (pos <= block.size()) {
      size_t nl = block.find('\n', pos);
      if (nl == std::string::npos) nl = block.size();
      std::string line = block.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind(":", 0) == 0) {
        ++comments_;
        open_ = true;
      } else if (line.rfind("event: ", 0) == 0) {
        ev.topic = line.substr(7);
        any = true;
      } else if (line.rfind("data: ", 0) == 0) {
        if (!ev.data.empty()) ev.data += '\n';
        ev.data += line.substr(6);
        any = true;
      }
    }
    if (any) events_.push_back(std::move(ev));
  }
  cv_.notify_all();
}

bool SSEReader::waitOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return open_ || closed_; }) && open_;
}

bool SSEReader::waitEvents(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n || closed_; }) && events_.size() >= n;
}

bool SSEReader::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

std::vector<SSEReader::Event> SSEReader::events() {
  std::lock_guard lk(mu_);
  return events_;
}

size_t SSEReader::comments() {
  std::lock_guard lk(mu_);
  return comments_;
}

}  // namespace tavrel::bridge::testing
