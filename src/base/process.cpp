#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

// Steps of the child's start, reported with the errno when one fails.
constexpr int kStartChdir = 1;
constexpr int kStartExec = 2;

// The paths an exec of `prog` tries, in order, as execvp would: `prog`
// itself when it names a path, else every PATH entry joined with it (an
// empty entry is the current folder).
std::vector<std::string> execCandidates(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return {prog};
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? prog : std::string(dir) + "/" + prog);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

[[noreturn]] void childFail(int startFd, int stage, int err) {
  int report[2] = {stage, err};
  ssize_t n;
  do {
    n = ::write(startFd, report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only.
//
// The child is tied to the life of the program: PR_SET_PDEATHSIG sends it
// SIGKILL when the thread that forked it ends. That thread is the one in
// run(), which waits for the child before it returns, so it only ends
// early when the whole program dies. The signal survives the exec (the
// tools are not set-user-ID). If the program died before prctl took
// effect the parent is already another process: the child ends itself.
[[noreturn]] void childExec(pid_t parent, int outFd, int errFd, int startFd, const char* dir, char* const* argv,
                            const std::vector<const char*>& paths) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Own process group, so that cancelling also ends what the child started.
  ::setpgid(0, 0);

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) childFail(startFd, kStartExec, errno);
  // A descriptor already in its place only loses close-on-exec.
  auto place = [](int from, int to) { return from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to); };
  if (place(devnull, 0) < 0 || place(outFd, 1) < 0 || place(errFd, 2) < 0) childFail(startFd, kStartExec, errno);
  if (dir && ::chdir(dir) != 0) childFail(startFd, kStartChdir, errno);
  // Nothing but the three standard streams reaches the program, whether or
  // not a descriptor was opened close-on-exec (libraries that open sockets
  // or files without it must not leak them into ffmpeg). The start pipe is
  // close-on-exec already, so it stays usable until the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (top == RLIM_INFINITY || top > 65536) top = 65536;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
      if (fd != startFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }

  // Signals the caller ignores or blocks are not passed on.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp: a missing or forbidden candidate moves on to the next; the
  // error of the last forbidden one, else of the last one, is reported.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : paths) {
    ::execve(path, argv, environ);
    // A program written moments ago may still be open for writing in a
    // child that another thread forked meanwhile (until that child's own
    // exec): the kernel says ETXTBSY for a few milliseconds.
    for (int attempt = 0; errno == ETXTBSY && attempt < 40; ++attempt) {
      const struct timespec pause = {0, 25'000'000};
      ::nanosleep(&pause, nullptr);
      ::execve(path, argv, environ);
    }
    int e = errno;
    if (e == EACCES) {
      denied = true;
    } else if (e != ENOENT && e != ENOTDIR) {
      err = e;
      break;
    }
    if (!denied) err = e;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  childFail(startFd, kStartExec, err);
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

  // What the child needs is made before fork: after it, the child may only
  // make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 1);
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string& prog = cmd.args[0];
  const std::vector<std::string> candidates = execCandidates(prog);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  // The child reports a failed start (the errno) through this pipe; it is
  // closed by a successful exec.
  int startPipe[2] = {-1, -1};
  if (::pipe2(startPipe, O_CLOEXEC) != 0) {
    ex.startErr = fs::osError("pipe", "start", errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    return ex;
  }

  // No handler of ours may run in the child between fork and exec.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    childExec(parent, outPipe[1], errPipe[1], startPipe[1], dir, argv.data(), paths);  // does not return
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(startPipe[1]);
  int rc = pid < 0 ? forkErr : 0;
  int stage = 0;
  if (pid > 0) {
    // Either the exec closes the pipe (nothing to read) or the child sends
    // which step failed and its errno, then exits.
    int report[2] = {0, 0};
    ssize_t got;
    do {
      got = ::read(startPipe[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof report)) {
      stage = report[0];
      rc = report[1];
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  closeFd(startPipe[0]);
  if (rc != 0) {
    // A working folder that cannot be entered is the folder's failure, not
    // the program's: the child says which step failed.
    if (stage == kStartChdir) {
      ex.startErr = fs::osError("chdir", cmd.dir, rc);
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
