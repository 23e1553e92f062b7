#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fs.hpp"

extern char** environ;

namespace tavrel::process {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps the last `max` bytes written to it.
class Tail {
 public:
  explicit Tail(size_t max) : max_(max) {}
  void write(const char* p, size_t n) {
    if (n >= max_) {
      buf_.assign(p + (n - max_), max_);
      return;
    }
    buf_.append(p, n);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  std::string take() { return std::move(buf_); }

 private:
  size_t max_;
  std::string buf_;
};

// Splits a byte stream into lines for a LineFunc. Once a line grows past
// kMaxLine it stops delivering and swallows the rest of the stream.
class LineSplitter {
 public:
  explicit LineSplitter(const LineFunc& onLine) : onLine_(onLine) { buf_.reserve(kLineBuffer); }

  void feed(const char* p, size_t n) {
    if (overflow_) return;
    buf_.append(p, n);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      if (!deliver(std::string_view(buf_).substr(start, nl - start))) return;
      start = nl + 1;
    }
    buf_.erase(0, start);
    if (buf_.size() > kMaxLine) stop();
  }

  void end() {
    if (!overflow_ && !buf_.empty()) deliver(buf_);
    buf_.clear();
  }

 private:
  bool deliver(std::string_view line) {
    if (line.size() > kMaxLine) {
      stop();
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (onLine_) onLine_(line);
    return true;
  }
  void stop() {
    overflow_ = true;
    std::string().swap(buf_);
  }

  const LineFunc& onLine_;
  std::string buf_;
  bool overflow_ = false;
};

// Shared with the cancellation callback, which may run on another thread.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;  // once set, the pid (and its group id) may be reused
};

bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// Why the child could not enter `dir` ("chdir DIR: reason"), or none; an
// empty `dir` keeps the caller's folder.
std::optional<Error> enterable(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fs::osError("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fs::osError("chdir", dir, ENOTDIR);
  if (::access(dir.c_str(), X_OK) != 0) return fs::osError("chdir", dir, errno);
  return std::nullopt;
}

using Sink = std::function<void(const char* p, size_t n)>;

Exit run(const Context& ctx, const Command& cmd, const Sink& onOut, const std::function<void()>& onOutEnd) {
  Exit ex;
  if (auto err = ctx.Err()) {
    ex.startErr = *err;
    return ex;
  }
  if (cmd.args.empty() || cmd.args[0].empty()) {
    ex.startErr = errors::New("exec: no command");
    return ex;
  }

  // A working folder that cannot be entered is the folder's failure, not
  // the program's: it is told apart here, before the spawn, because the
  // spawn reports a failed chdir and a failed exec with the same errno.
  if (auto dirErr = enterable(cmd.dir)) {
    ex.startErr = *dirErr;
    return ex;
  }

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ex.startErr = fs::osError("pipe", "stdout", errno);
    return ex;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ex.startErr = fs::osError("pipe", "stderr", errno);
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    return ex;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Nothing but the three standard streams reaches the child, whether or
  // not a descriptor was opened close-on-exec (libraries that open sockets
  // or files without it must not leak them into ffmpeg).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Own process group, so that cancelling also ends what the child started;
  // signals the caller ignores or blocks are not passed on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 1);
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const std::string& prog = cmd.args[0];
  int rc = prog.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), environ)
               : ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    // The folder may have gone between the check and the spawn.
    if (auto dirErr = enterable(cmd.dir)) {
      ex.startErr = *dirErr;
    } else {
      ex.startErr = fs::osError(kExecOp, prog, rc);
    }
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return ex;
  }
  ex.started = true;

  auto child = std::make_shared<Child>();
  child->pid = pid;
  auto unregister = ctx.AfterFunc([child] {
    std::lock_guard lock(child->mu);
    if (!child->reaped) ::kill(-child->pid, SIGKILL);
  });

  Tail errTail(kStderrTail);
  int fds[2] = {outPipe[0], errPipe[0]};
  char buf[kLineBuffer];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[2];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; i++) {
      if (fds[i] < 0) continue;
      pfd[n] = {fds[i], POLLIN, 0};
      idx[n++] = i;
    }
    // The timeout only matters after a cancellation: a process that escaped
    // the group may hold the pipes open after the child is gone.
    int ready = ::poll(pfd, n, 250);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!ex.readErr) ex.readErr = fs::osError("poll", "stdout", errno);
      break;
    }
    if (ready == 0) {
      if (ctx.Done() && hasExited(pid)) break;
      continue;
    }
    for (nfds_t k = 0; k < n; k++) {
      if (pfd[k].revents == 0) continue;
      int i = idx[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        if (i == 0) {
          onOut(buf, static_cast<size_t>(got));
        } else {
          errTail.write(buf, static_cast<size_t>(got));
        }
      } else if (got == 0) {
        closeFd(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (i == 0 && !ex.readErr) ex.readErr = fs::osError("read", "stdout", errno);
        closeFd(fds[i]);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  if (onOutEnd) onOutEnd();

  // Wait without reaping, mark the child reaped under the lock, then reap:
  // the cancellation callback can never signal a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(child->mu);
    child->reaped = true;
  }
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  unregister();

  if (w < 0) {
    ex.waitErr = fs::osError("wait", prog, errno);
  } else if (WIFEXITED(status)) {
    ex.code = WEXITSTATUS(status);
    if (ex.code != 0) ex.waitErr = errors::New(fmt::format("exit status {}", ex.code));
  } else if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    ex.waitErr = errors::New("signal: " + lowerFirst(name ? name : std::to_string(WTERMSIG(status))));
  } else {
    ex.waitErr = errors::New("wait: unexpected status");
  }
  ex.stderrTail = errTail.take();
  return ex;
}

}  // namespace

Exit RunLines(const Context& ctx, const Command& cmd, const LineFunc& onLine) {
  LineSplitter lines(onLine);
  return run(ctx, cmd, [&](const char* p, size_t n) { lines.feed(p, n); }, [&] { lines.end(); });
}

Exit RunCollect(const Context& ctx, const Command& cmd, std::string* out) {
  return run(ctx, cmd, [&](const char* p, size_t n) { out->append(p, n); }, nullptr);
}

bool CannotExecute(const Error& err) {
  const auto* sys = errors::As<fs::SysError>(err);
  return sys && sys->op == kExecOp && (sys->errnum == ENOENT || sys->errnum == EACCES || sys->errnum == ENOEXEC);
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (executable(n)) return n;
    return Fail(errors::New(fmt::format("exec: \"{}\": not an executable file", n)));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries (and the empty one, meaning ".") are skipped: a
      // program planted in whatever folder we run from is never picked.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = fs::join(dir, n);
        if (executable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Fail(errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", n)));
}

}  // namespace tavrel::process
