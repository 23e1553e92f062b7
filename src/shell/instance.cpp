#include "shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"

namespace tavrel::shell {
namespace {

std::string keyOf(const std::string& dataDir) { return Sha256Hex(dataDir).substr(0, 16); }

// A socket address for `path`. A path too long for sun_path is reached
// through the open folder's /proc/self/fd entry instead; `dirfd` then
// holds that folder open (-1 otherwise) and must outlive the call.
bool socketAddress(const std::string& path, sockaddr_un& addr, int& dirfd) {
  dirfd = -1;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path;
  if (p.size() >= sizeof addr.sun_path) {
    dirfd = ::open(fs::dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + fs::baseName(path);
    if (p.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads one short line from `fd` within `timeoutMs`.
std::string readLine(int fd, int timeoutMs) {
  std::string line;
  char buf[64];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Makes `folder` this user's private folder: created with mode 0700 (its
// missing parents too), or an existing real folder of this user narrowed
// to 0700. Anything else is refused, never followed or used.
Result<void> privateFolder(const std::string& folder) {
  if (auto r = fs::mkdirAll(fs::dirName(folder), 0700); !r) return Fail(errors::Wrapf(r.error(), "shell: instance folder: %w"));
  if (os::MakeFolder(folder, 0700) != 0 && errno != EEXIST)
    return Fail(errors::Wrapf(fs::osError("mkdir", folder, errno), "shell: instance folder: %w"));
  const os::Fd fd = os::Open(folder, os::kRead | os::kFolder | os::kNoFollow);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      return Fail(errors::Wrap(ErrInstanceFolder,
                               fmt::format("shell: {} is {}, not a folder of yours; remove it or set XDG_RUNTIME_DIR", folder,
                                           e == ELOOP ? "a link" : "a file")));
    return Fail(errors::Wrapf(fs::osError("open", folder, e), "shell: instance folder: %w"));
  }
  os::FileInfo st;
  Result<void> out;
  if (os::StatOf(fd, &st) != 0) {
    out = Fail(errors::Wrapf(fs::osError("stat", folder, errno), "shell: instance folder: %w"));
  } else if (!st.mine) {
    out = Fail(errors::Wrap(ErrInstanceFolder, fmt::format("shell: {} belongs to another user (uid {}); remove it or set "
                                                           "XDG_RUNTIME_DIR to a folder of your own",
                                                           folder, st.owner)));
  } else if ((st.mode & 077) != 0 && os::SetModeOf(fd, 0700) != 0) {
    out = Fail(errors::Wrapf(fs::osError("chmod", folder, errno), "shell: instance folder: %w"));
  }
  os::Close(fd);
  return out;
}

}  // namespace

std::string UserDataFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x) + "/tavrel";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/tavrel";
  const char* t = std::getenv("TMPDIR");
  return fmt::format("{}/tavrel-{}", t && *t == '/' ? t : "/tmp", ::geteuid());
}

std::string InstanceFolder() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return std::string(r) + "/tavrel";
  return UserDataFolder();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& folder, const std::string& dataDir) {
  TRY(privateFolder(folder));
  const std::string base = fs::join(folder, "instance-" + keyOf(dataDir));
  auto lock = TRY(FileLock::TryAcquire(base + ".lock", 0600));

  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  inst->lock_ = std::move(lock);
  inst->socketPath_ = base + ".sock";
  // Whatever socket file is there was left by a holder that is gone.
  ::unlink(inst->socketPath_.c_str());
  sockaddr_un addr{};
  int dirfd = -1;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool listening = s >= 0 && socketAddress(inst->socketPath_, addr, dirfd) &&
                   ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0;
  const int err = errno;
  if (dirfd >= 0) ::close(dirfd);
  if (!listening) {
    // The lock alone still keeps a second program out; it only cannot be
    // asked to show its window.
    if (s >= 0) ::close(s);
    log::Warn("shell: instance socket unavailable", {{"path", inst->socketPath_}, {"err", std::string(std::strerror(err))}});
    return inst;
  }
  if (::pipe2(inst->wake_, O_CLOEXEC) != 0) {
    ::close(s);
    ::unlink(inst->socketPath_.c_str());
    return inst;
  }
  inst->listen_ = s;
  inst->thread_ = std::thread([p = inst.get()] { p->serve(); });
  return inst;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SingleInstance::OnRaise(std::function<bool()> raise) {
  std::lock_guard lock(mu_);
  raise_ = std::move(raise);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

void SingleInstance::answer(int conn) {
  if (readLine(conn, 1000) != "raise") return;
  std::function<bool()> raise;
  {
    std::lock_guard lock(mu_);
    raise = raise_;
  }
  const bool raised = raise && raise();
  log::Info("shell: another start asked for the window", {{"raised", raised}});
  const std::string_view reply = raised ? "raised\n" : "no-window\n";
  (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

bool AskToRaise(const std::string& folder, const std::string& dataDir, std::chrono::milliseconds wait) {
  const std::string path = fs::join(folder, "instance-" + keyOf(dataDir)) + ".sock";
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    sockaddr_un addr{};
    int dirfd = -1;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = s >= 0 && socketAddress(path, addr, dirfd) &&
                     ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (dirfd >= 0) ::close(dirfd);
    if (connected) {
      const std::string_view req = "raise\n";
      std::string reply;
      if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) reply = readLine(s, 3000);
      ::close(s);
      return reply == "raised";
    }
    if (s >= 0) ::close(s);
    // The holder may still be starting: its socket comes right after its lock.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavrel::shell
