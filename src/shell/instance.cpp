#include "shell/instance.hpp"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "os/pipe.hpp"
#include "os/socket.hpp"
#include "os/system.hpp"

namespace tavrel::shell {
namespace {

// Reads one short line from `fd` within `timeoutMs`.
std::string readLine(int fd, int timeoutMs) {
  std::string line;
  char buf[64];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bool readable = false;
    if (os::WaitReadable(std::span(&fd, 1), static_cast<int>(left.count()), std::span(&readable, 1)) <= 0) break;
    int64_t n = os::ReadSome(fd, buf, sizeof buf);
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

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& folder, const std::string& dataDir) {
  TRY(privateFolder(folder));
  const std::string base = fs::join(folder, "instance-" + InstanceKey(dataDir));
  auto lock = TRY(FileLock::TryAcquire(base + ".lock", 0600));

  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  inst->lock_ = std::move(lock);
  inst->socketPath_ = base + ".sock";
  // Whatever socket file is there was left by a holder that is gone.
  os::Remove(inst->socketPath_);
  os::Handle s = os::kNoHandle;
  if (os::ListenLocal(inst->socketPath_, 4, &s) != 0) {
    const int err = errno;
    // The lock alone still keeps a second program out; it only cannot be
    // asked to show its window.
    log::Warn("shell: instance socket unavailable", {{"path", inst->socketPath_}, {"err", std::string(std::strerror(err))}});
    return inst;
  }
  if (os::MakePipe(inst->wake_) != 0) {
    os::CloseHandle(s);
    os::Remove(inst->socketPath_);
    return inst;
  }
  inst->listen_ = s;
  inst->thread_ = std::thread([p = inst.get()] { p->serve(); });
  return inst;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    (void)os::WriteSome(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_ >= 0) {
    os::CloseHandle(listen_);
    os::Remove(socketPath_);
  }
  for (os::Handle& fd : wake_) os::CloseHandle(fd);
}

void SingleInstance::serve() {
  for (;;) {
    const os::Handle waits[2] = {listen_, wake_[0]};
    bool ready[2] = {false, false};
    if (os::WaitReadable(waits, -1, ready) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1]) return;
    if (!ready[0]) continue;
    os::Handle conn = os::Accept(listen_);
    if (conn < 0) continue;
    answer(conn);
    os::CloseHandle(conn);
  }
}

void SingleInstance::answer(int conn) {
  if (readLine(conn, 1000) != "raise") return;
  const std::string reply = answerRaise();
  (void)os::Send(conn, reply.data(), reply.size());
}

bool AskToRaise(const std::string& folder, const std::string& dataDir, std::chrono::milliseconds wait) {
  const std::string path = fs::join(folder, "instance-" + InstanceKey(dataDir)) + ".sock";
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    os::Handle s = os::kNoHandle;
    if (os::ConnectLocal(path, &s) == 0) {
      const std::string_view req = "raise\n";
      std::string reply;
      if (os::Send(s, req.data(), req.size()) == static_cast<int64_t>(req.size())) reply = readLine(s, 3000);
      os::CloseHandle(s);
      return reply == "raised";
    }
    // The holder may still be starting: its socket comes right after its lock.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavrel::shell
