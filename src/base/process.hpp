// Child processes: start a program with an argument list and an optional
// working folder, stream its standard output line by line (or collect it
// whole), keep the tail of its standard error, and report how it ended.
//
//   process::Command cmd{{"ffprobe", "-v", "error", path}, ""};
//   process::Exit ex = process::RunLines(ctx, cmd, [](std::string_view line) { ... });
//   if (!ex.ok()) ... ex.code, ex.stderrTail, ex.startErr / ex.waitErr
//
// The child gets /dev/null as standard input, no descriptor above standard
// error, default signal handling and an empty signal mask, and runs in a process group of its own. When `ctx` is
// cancelled the whole group is killed (SIGKILL); the call then returns
// promptly, the child reaped, and the caller decides from ctx.Err() what to
// report. A child is always reaped before the call returns. A child never
// outlives the program: when the program dies (even by SIGKILL) the kernel
// kills the child (Linux PR_SET_PDEATHSIG, tied to the calling thread,
// which waits in the call for as long as the child runs).
//
// Thread safety: the functions keep no shared state; any number of threads
// may run processes at once. Callbacks run on the calling thread, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tavrel::process {

inline constexpr size_t kLineBuffer = 64 * 1024;   // initial line buffer
inline constexpr size_t kMaxLine = 1024 * 1024;    // longest stdout line delivered
inline constexpr size_t kStderrTail = 8192;        // stderr bytes kept

struct Command {
  // args[0] is the program: a path (relative paths are resolved in the
  // child's working folder), or a bare name looked up on PATH.
  std::vector<std::string> args;
  // Working folder of the child; empty keeps the caller's.
  std::string dir;
};

struct Exit {
  bool started = false;
  // The exit status; -1 when the child never started or ended by a signal.
  int64_t code = -1;
  // Why the child did not start: an fs::osError carrying the errno, so
  // fs::isNotExist works through it — "fork/exec PROGRAM: reason" when the
  // program could not be executed, "chdir DIR: reason" when the working
  // folder cannot be entered, "pipe …" and the like otherwise; or the
  // context's error when it was already done.
  std::optional<Error> startErr;
  // Set when the child ended other than with status 0: "exit status N" or
  // "signal: NAME".
  std::optional<Error> waitErr;
  // The last kStderrTail bytes the child wrote to standard error, as written.
  std::string stderrTail;
  // Set when reading standard output failed (the output is then partial).
  std::optional<Error> readErr;

  bool ok() const { return started && code == 0; }
};

using LineFunc = std::function<void(std::string_view line)>;

// Runs `cmd`, calling `onLine` (may be empty) once per line of standard
// output, without its "\n" and a "\r" before it; a last line without a line
// feed is delivered too. Lines may grow to kMaxLine bytes; after a longer
// line no more lines are delivered, but the rest of the output is read and
// discarded so that the child never blocks on a full pipe.
Exit RunLines(const Context& ctx, const Command& cmd, const LineFunc& onLine);

// Runs `cmd` and appends all of its standard output to `*out`.
Exit RunCollect(const Context& ctx, const Command& cmd, std::string* out);

// The operation named by the start error of a program that could not be
// executed.
inline constexpr std::string_view kExecOp = "fork/exec";

// Whether `err` (or a cause) says the program itself could not be
// executed: missing (ENOENT), not permitted (EACCES) or not in an
// executable format (ENOEXEC). A working folder that cannot be entered, a
// pipe that cannot be made or a failed fork is not such a failure.
bool CannotExecute(const Error& err);

// The path of `name` found in the absolute folders of PATH (a name with a
// "/" is checked as it is), or the error "exec: "NAME": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);

// Hides the console window of a child on Windows; nothing to do on POSIX.
inline void HideConsoleWindow(Command*) {}

}  // namespace tavrel::process
