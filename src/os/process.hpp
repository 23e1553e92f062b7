// Processes: starting a program with its output in pipes, waiting for it,
// ending it or its group, starting a detached program (the update
// helper), and what the program sets about itself (dump protection, the
// parent's death, the open-file limit).
//
//   os::PipedChild c;
//   os::StartStep step;
//   if (os::StartPiped({"ffprobe", path}, "", &c, &step) != 0) ... // errno, `step`
//   ... os::WaitReadable({c.out, c.err}, ...) / os::ReadSome ...
//   os::WaitExited(c.pid); os::ExitStatus st; os::Reap(c.pid, &st);
//
// Errors as everywhere in this room (src/os/README): -1 with errno.
//
// Thread safety: any thread. A child started by StartPiped is tied to the
// calling thread (see there), which must reap it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/pipe.hpp"

namespace tavrel::os {

using ProcessId = int64_t;

// This process.
ProcessId CurrentProcessId();

// The step of StartPiped that failed.
enum class StartStep {
  kNone,
  kPipeOut,    // the standard output pipe
  kPipeErr,    // the standard error pipe
  kPipeStart,  // the pipe the child reports its start through
  kFork,       // making the child
  kChdir,      // entering the working folder
  kExec,       // executing the program (or preparing its standard streams)
};

struct PipedChild {
  ProcessId pid = -1;
  Handle out = kNoHandle;  // the child's standard output, read end
  Handle err = kNoHandle;  // the child's standard error, read end
};

// Starts `args` (args[0] a path, or a bare name looked up on PATH as
// execvp does, "/bin:/usr/bin" when PATH is unset) in `dir` (empty: this
// process's folder). The child gets /dev/null as standard input, the two
// pipes as standard output and error, no other handle, default signal
// actions and an empty signal mask, a process group of its own, and is
// killed when the calling thread ends (Linux PR_SET_PDEATHSIG): the
// calling thread must wait for it. A program just written that is still
// briefly open for writing elsewhere (ETXTBSY) is retried for up to a
// second. Returns 0 with `*child` filled, or -1 with errno and `*step`
// saying which step failed (a failed child is reaped already).
int StartPiped(const std::vector<std::string>& args, const std::string& dir, PipedChild* child, StartStep* step);

// The command line Windows hands a program for `args` (UTF-8), quoted so
// that CommandLineToArgvW and the C runtime's parser read back exactly
// `args`: an argument with a space, a tab or a quote, or an empty one, is
// put in quotes, with each quote and the backslashes before it (or before
// the closing quote) escaped by backslashes. args[0], the program, is read
// by other rules (no escapes): it is quoted when it holds a space or is
// empty, and cannot hold a quote (no Windows file name does).
std::string QuoteCommandLine(const std::vector<std::string>& args);

// Whether `pid` (a child of this process) has ended, without reaping it.
// A pid that is no child of ours counts as ended.
bool HasExited(ProcessId pid);

// Waits until the child `pid` has ended, without reaping it (retrying on
// interrupts); its pid stays reserved until Reap.
void WaitExited(ProcessId pid);

struct ExitStatus {
  bool exited = false;  // ended by exit: `code` holds the status
  int code = -1;
  bool signaled = false;  // ended by a signal: `signal` holds its number
  int signal = 0;
};

// Waits for and reaps the child `pid` (retrying on interrupts): 0 with
// `*status` filled, or -1 with errno (`*status` then left as it was).
int Reap(ProcessId pid, ExitStatus* status);

// The description of signal `sig` as strsignal gives it ("Killed"), or an
// empty string when there is none.
std::string SignalDescription(int sig);

// Sends the kill signal (SIGKILL) to the process `pid`, or to every
// process in its group.
void KillProcess(ProcessId pid);
void KillProcessGroup(ProcessId pid);

// A program started apart from this one: in a session of its own, so
// that it outlives this process and its terminal.
struct DetachedSpawn {
  std::string path;  // the program: a path, no PATH search
  std::vector<std::string> args;
  // Handles passed on: each `first` becomes the child's number `second`.
  std::vector<std::pair<Handle, int>> handles;
  // The child starts with an empty signal mask and the default action for
  // SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGCHLD, whatever this process set.
  bool resetSignals = false;
};
// Starts `spawn` with this process's environment: 0 with `*pid` set, or
// -1 with errno (ETXTBSY included: the caller decides on a retry).
int SpawnDetached(const DetachedSpawn& spawn, ProcessId* pid);

// Keeps this process from being traced or dumped by other processes of
// the same user, and its memory out of core files (PR_SET_DUMPABLE 0).
void ProtectFromInspection();

// The soft limit of open handles (RLIMIT_NOFILE), or `fallback` when it is
// unknown or unlimited.
uint64_t OpenHandleLimit(uint64_t fallback);
// Raises the soft limit of open handles to the hard limit; returns the
// soft limit after: UINT64_MAX when unlimited, 1024 when it cannot be read.
uint64_t RaiseOpenHandleLimit();

}  // namespace tavrel::os
