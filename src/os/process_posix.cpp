// POSIX processes: fork and exec for piped children, posix_spawn for
// detached ones, wait and kill.
#include "os/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace tavrel::os {
namespace {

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

// Steps of the child's start, reported with the errno when one fails.
constexpr int kChildChdir = 1;
constexpr int kChildExec = 2;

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
// SIGKILL when the thread that forked it ends. That thread is the caller
// of StartPiped, which waits for the child, so it only ends early when the
// whole program dies. The signal survives the exec (the tools are not
// set-user-ID). If the program died before prctl took effect the parent
// is already another process: the child ends itself.
[[noreturn]] void childExec(pid_t parent, int outFd, int errFd, int startFd, const char* dir, char* const* argv,
                            const std::vector<const char*>& paths) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Own process group, so that cancelling also ends what the child started.
  ::setpgid(0, 0);

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) childFail(startFd, kChildExec, errno);
  // A descriptor already in its place only loses close-on-exec.
  auto place = [](int from, int to) { return from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to); };
  if (place(devnull, 0) < 0 || place(outFd, 1) < 0 || place(errFd, 2) < 0) childFail(startFd, kChildExec, errno);
  if (dir && ::chdir(dir) != 0) childFail(startFd, kChildChdir, errno);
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
  childFail(startFd, kChildExec, err);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessId CurrentProcessId() { return ::getpid(); }

int StartPiped(const std::vector<std::string>& args, const std::string& dir, PipedChild* child, StartStep* step) {
  *step = StartStep::kNone;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    *step = StartStep::kPipeOut;
    return -1;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    *step = StartStep::kPipeErr;
    errno = e;
    return -1;
  }

  // What the child needs is made before fork: after it, the child may only
  // make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = execCandidates(args[0]);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  // The child reports a failed start (the errno) through this pipe; it is
  // closed by a successful exec.
  int startPipe[2] = {-1, -1};
  if (::pipe2(startPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
    *step = StartStep::kPipeStart;
    errno = e;
    return -1;
  }

  // No handler of ours may run in the child between fork and exec.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    childExec(parent, outPipe[1], errPipe[1], startPipe[1], cdir, argv.data(), paths);  // does not return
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
    *step = pid < 0 ? StartStep::kFork : stage == kChildChdir ? StartStep::kChdir : StartStep::kExec;
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    errno = rc;
    return -1;
  }
  child->pid = pid;
  child->out = outPipe[0];
  child->err = errPipe[0];
  return 0;
}

bool HasExited(ProcessId pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

void WaitExited(ProcessId pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int Reap(ProcessId pid, ExitStatus* st) {
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return -1;
  *st = {};
  if (WIFEXITED(status)) {
    st->exited = true;
    st->code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st->signaled = true;
    st->signal = WTERMSIG(status);
  }
  return 0;
}

std::string SignalDescription(int sig) {
  const char* name = ::strsignal(sig);
  return name ? name : "";
}

void KillProcess(ProcessId pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

void KillProcessGroup(ProcessId pid) { ::kill(-static_cast<pid_t>(pid), SIGKILL); }

int SpawnDetached(const DetachedSpawn& spawn, ProcessId* pid) {
  std::vector<char*> argv;
  for (const auto& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (const auto& [from, to] : spawn.handles) posix_spawn_file_actions_adddup2(&fa, from, to);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSID;
  if (spawn.resetSignals) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, spawn.path.c_str(), spawn.handles.empty() ? nullptr : &fa, &attr,
                               argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) *pid = child;
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

void ProtectFromInspection() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

uint64_t OpenHandleLimit(uint64_t fallback) {
  rlimit r{};
  return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<uint64_t>(r.rlim_cur)
                                                                          : fallback;
}

uint64_t RaiseOpenHandleLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur != r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace tavrel::os
