// POSIX sockets.
#include "os/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::os {
namespace {

// A socket address for `path`. A path too long for sun_path is reached
// through the open folder's /proc/self/fd entry instead; `dirfd` then
// holds that folder open (-1 otherwise) and must outlive the call.
int localAddress(const std::string& path, sockaddr_un& addr, int& dirfd) {
  dirfd = -1;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path;
  if (p.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno;  // an error number: localSocket sets errno
    p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    if (p.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return 0;
}

template <typename Op>
int localSocket(const std::string& path, Handle* out, Op op) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  int dirfd = -1;
  int err = localAddress(path, addr, dirfd);
  if (err == 0 && !op(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) err = errno;
  if (dirfd >= 0) ::close(dirfd);
  if (err != 0) {
    ::close(s);
    errno = err;
    return -1;
  }
  *out = s;
  return 0;
}

}  // namespace

int ListenLocal(const std::string& path, int backlog, Handle* out) {
  return localSocket(path, out, [backlog](int s, sockaddr* a, socklen_t n) {
    return ::bind(s, a, n) == 0 && ::listen(s, backlog) == 0;
  });
}

int ConnectLocal(const std::string& path, Handle* out) {
  return localSocket(path, out, [](int s, sockaddr* a, socklen_t n) { return ::connect(s, a, n) == 0; });
}

Handle Accept(Handle listening) {
  return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

int64_t Send(Handle sock, const void* buf, size_t n) {
  return ::send(sock, buf, n, MSG_NOSIGNAL);
}

bool IsNonBlocking(Handle h) { return (::fcntl(h, F_GETFL) & O_NONBLOCK) != 0; }

void SetCloseOnExec(Handle h) { ::fcntl(h, F_SETFD, FD_CLOEXEC); }

int ListenExclusively(uintptr_t sock) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int64_t SendPieces(Handle sock, std::span<const Piece> pieces) {
  iovec iov[8];
  size_t n = 0;
  for (const Piece& p : pieces) {
    if (n == 8) break;
    iov[n++] = {const_cast<void*>(p.data), p.size};
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  return ::sendmsg(sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int64_t SendFromFile(Handle sock, Handle file, uint64_t* offset, size_t n) {
  off_t at = static_cast<off_t>(*offset);
  const ssize_t w = ::sendfile(sock, file, &at, n);
  if (w < 0) return -1;
  *offset = static_cast<uint64_t>(at);
  return w;
}

WaitWritableResult WaitWritable(Handle sock, Handle stop, int timeoutMs) {
  pollfd p[2] = {{sock, POLLOUT, 0}, {stop, POLLIN, 0}};
  WaitWritableResult r;
  r.ready = ::poll(p, 2, timeoutMs);
  if (r.ready < 0) return r;
  r.stopped = p[1].revents != 0;
  r.writable = (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  return r;
}

bool PeerHungUp(Handle sock) {
  pollfd p{sock, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Handle MakeEvent() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void RaiseEvent(Handle event) {
  uint64_t one = 1;
  (void)!::write(event, &one, sizeof one);
}

}  // namespace tavrel::os
