#include "base/process.hpp"

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>

#include "base/fs.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/system.hpp"

namespace tavrel::process {
namespace {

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
  os::ProcessId pid = -1;
  bool reaped = false;  // once set, the pid (and its group id) may be reused
};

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

  const std::string& prog = cmd.args[0];
  os::PipedChild started;
  os::StartStep step = os::StartStep::kNone;
  if (os::StartPiped(cmd.args, cmd.dir, &started, &step) != 0) {
    const int rc = errno;
    switch (step) {
      case os::StartStep::kPipeOut: ex.startErr = fs::osError("pipe", "stdout", rc); break;
      case os::StartStep::kPipeErr: ex.startErr = fs::osError("pipe", "stderr", rc); break;
      case os::StartStep::kPipeStart: ex.startErr = fs::osError("pipe", "start", rc); break;
      // A working folder that cannot be entered is the folder's failure,
      // not the program's: the child says which step failed.
      case os::StartStep::kChdir: ex.startErr = fs::osError("chdir", cmd.dir, rc); break;
      default: ex.startErr = fs::osError(kExecOp, prog, rc); break;
    }
    return ex;
  }
  const os::ProcessId pid = started.pid;
  ex.started = true;

  auto child = std::make_shared<Child>();
  child->pid = pid;
  auto unregister = ctx.AfterFunc([child] {
    std::lock_guard lock(child->mu);
    if (!child->reaped) os::KillProcessGroup(child->pid);
  });

  Tail errTail(kStderrTail);
  os::Handle fds[2] = {started.out, started.err};
  char buf[kLineBuffer];
  while (fds[0] >= 0 || fds[1] >= 0) {
    os::Handle wait[2];
    int idx[2];
    size_t n = 0;
    for (int i = 0; i < 2; i++) {
      if (fds[i] < 0) continue;
      wait[n] = fds[i];
      idx[n++] = i;
    }
    // The timeout only matters after a cancellation: a process that escaped
    // the group may hold the pipes open after the child is gone.
    bool readable[2] = {false, false};
    int ready = os::WaitReadable(std::span(wait, n), 250, std::span(readable, n));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!ex.readErr) ex.readErr = fs::osError("poll", "stdout", errno);
      break;
    }
    if (ready == 0) {
      if (ctx.Done() && os::HasExited(pid)) break;
      continue;
    }
    for (size_t k = 0; k < n; k++) {
      if (!readable[k]) continue;
      int i = idx[k];
      int64_t got = os::ReadSome(fds[i], buf, sizeof buf);
      if (got > 0) {
        if (i == 0) {
          onOut(buf, static_cast<size_t>(got));
        } else {
          errTail.write(buf, static_cast<size_t>(got));
        }
      } else if (got == 0) {
        os::CloseHandle(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (i == 0 && !ex.readErr) ex.readErr = fs::osError("read", "stdout", errno);
        os::CloseHandle(fds[i]);
      }
    }
  }
  os::CloseHandle(fds[0]);
  os::CloseHandle(fds[1]);
  if (onOutEnd) onOutEnd();

  // Wait without reaping, mark the child reaped under the lock, then reap:
  // the cancellation callback can never signal a recycled pid.
  os::WaitExited(pid);
  {
    std::lock_guard lock(child->mu);
    child->reaped = true;
  }
  os::ExitStatus status;
  const int waitRc = os::Reap(pid, &status) == 0 ? 0 : errno;
  unregister();

  if (waitRc != 0) {
    ex.waitErr = fs::osError("wait", prog, waitRc);
  } else if (status.exited) {
    ex.code = status.code;
    if (ex.code != 0) ex.waitErr = errors::New(fmt::format("exit status {}", ex.code));
  } else if (status.signaled) {
    std::string name = os::SignalDescription(status.signal);
    ex.waitErr = errors::New("signal: " + lowerFirst(name.empty() ? std::to_string(status.signal) : name));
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
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (os::IsExecutableFile(n)) return n;
    return Fail(errors::New(fmt::format("exec: \"{}\": not an executable file", n)));
  }
  if (auto found = os::FindOnSearchPath(n)) return *found;
  return Fail(errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", n)));
}

}  // namespace tavrel::process
