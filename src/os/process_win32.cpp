// Windows processes: CreateProcessW with the command line of
// QuoteCommandLine, no console window (CREATE_NO_WINDOW, and SW_HIDE for a
// program that makes its own), exactly the three standard handles passed
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), and each piped child in a job
// object of its own that kills every process in it when its handle closes.
//
// What differs from POSIX, and why:
// - Process groups are jobs: KillProcessGroup ends the job, the child and
//   everything it started. The job's handle closes when the child is
//   reaped or this process ends in any way, so nothing the child started
//   outlives either (Linux ties the child to the calling thread with
//   PR_SET_PDEATHSIG; Windows has no per-thread tie, the job is per
//   process).
// - There are no signals: a child ended by KillProcess(Group) is reported
//   as signaled with signal 9 (SIGKILL's number) and SignalDescription
//   names it "Killed", so callers say the same on every platform.
// - The start cannot fail after the child exists: CreateProcessW says at
//   once whether the program ran, so there is no start pipe (kPipeStart is
//   never reported).
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "os/files.hpp"
#include "os/process.hpp"
#include "os/system.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
using namespace win32;
namespace {

constexpr int kKillSignal = 9;
constexpr UINT kKilledExitCode = 0xC0000000u | kKillSignal;

struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null for a detached program
  bool killed = false;
};

std::mutex mu;
std::map<ProcessId, Child> children;

// Inheritable handles exist only while this is held, so a CreateProcessW
// of another thread (where the handle list is not honoured) cannot pick up
// this child's pipe ends.
std::mutex spawnMu;

// The program to run: a path as given (with ".exe" added when that names
// nothing and the name has no ending), else the search path.
bool resolveProgram(const std::string& prog, std::string* out) {
  if (prog.find_first_of("/\\:") != std::string::npos) {
    *out = prog;
    if (::GetFileAttributesW(WidePath(prog).c_str()) == INVALID_FILE_ATTRIBUTES) {
      const size_t slash = prog.find_last_of("/\\");
      const std::string base = slash == std::string::npos ? prog : prog.substr(slash + 1);
      if (base.find('.') == std::string::npos &&
          ::GetFileAttributesW(WidePath(prog + ".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
        *out = prog + ".exe";
    }
    return true;
  }
  auto found = FindOnSearchPath(prog);
  if (!found) {
    errno = ENOENT;
    return false;
  }
  *out = *found;
  return true;
}

HANDLE inheritableCopy(HANDLE h) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

// CreateProcessW with `inherit` as the only handles passed on. Where the
// handle list is refused (old systems), every inheritable handle is passed:
// under spawnMu those are `inherit` only.
bool createProcess(const std::wstring& app, std::wstring& cmdline, const std::wstring* dir, DWORD flags,
                   STARTUPINFOW si, std::vector<HANDLE>& inherit, PROCESS_INFORMATION* pi) {
  STARTUPINFOEXW sx{};
  sx.StartupInfo = si;
  sx.StartupInfo.cb = sizeof sx;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  bool haveList = !inherit.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) sx.lpAttributeList = list;
  BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                             flags | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                             dir ? dir->c_str() : nullptr, &sx.StartupInfo, pi);
  const DWORD e = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(list);
  ::SetLastError(e);
  return ok != 0;
}

void closeAll(std::vector<HANDLE>& hs) {
  for (HANDLE h : hs)
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  hs.clear();
}

}  // namespace

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

int StartPiped(const std::vector<std::string>& args, const std::string& dir, PipedChild* child, StartStep* step) {
  *step = StartStep::kNone;
  if (args.empty()) {
    *step = StartStep::kExec;
    errno = EINVAL;
    return -1;
  }
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  if (!::CreatePipe(&outR, &outW, nullptr, 64 * 1024)) {
    *step = StartStep::kPipeOut;
    return Fail();
  }
  if (!::CreatePipe(&errR, &errW, nullptr, 64 * 1024)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(outR);
    ::CloseHandle(outW);
    *step = StartStep::kPipeErr;
    return Fail(e);
  }
  auto failWith = [&](StartStep s, int err) {
    for (HANDLE h : {outR, outW, errR, errW}) ::CloseHandle(h);
    *step = s;
    errno = err;
    return -1;
  };

  std::string program;
  if (!resolveProgram(args[0], &program)) return failWith(StartStep::kExec, errno);
  std::wstring wdir;
  if (!dir.empty()) {
    wdir = Wide(dir);
    const DWORD a = ::GetFileAttributesW(WidePath(dir).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return failWith(StartStep::kChdir, ErrnoOf(::GetLastError()));
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return failWith(StartStep::kChdir, ENOTDIR);
  }
  const std::wstring app = WidePath(program);
  std::wstring cmdline = Wide(QuoteCommandLine(args));

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  {
    std::lock_guard lock(spawnMu);
    SECURITY_ATTRIBUTES inheritSa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritSa, OPEN_EXISTING, 0,
                               nullptr);
    std::vector<HANDLE> inherit = {nul, inheritableCopy(outW), inheritableCopy(errW)};
    bool ready = inherit[0] != INVALID_HANDLE_VALUE && inherit[1] && inherit[2];
    if (!ready) err = ::GetLastError();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = inherit[0];
    si.hStdOutput = inherit[1];
    si.hStdError = inherit[2];
    // A program written moments ago may still be open for writing in
    // another process for a moment (the sharing violation is ETXTBSY's
    // counterpart): tried again for up to a second.
    for (int attempt = 0; ready; ++attempt) {
      if (createProcess(app, cmdline, wdir.empty() ? nullptr : &wdir,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, si, inherit, &pi))
        break;
      err = ::GetLastError();
      if (err != ERROR_SHARING_VIOLATION || attempt >= 40) break;
      ::Sleep(25);
    }
    if (!pi.hProcess && err == 0) err = ERROR_INVALID_FUNCTION;
    closeAll(inherit);
  }
  ::CloseHandle(outW);
  ::CloseHandle(errW);
  outW = errW = nullptr;
  if (!pi.hProcess) {
    if (job) ::CloseHandle(job);
    ::CloseHandle(outR);
    ::CloseHandle(errR);
    *step = err == ERROR_DIRECTORY ? StartStep::kChdir : StartStep::kExec;
    return Fail(err);
  }
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
    // A job this process runs in that forbids nesting: the child still
    // ends with KillProcess.
    ::CloseHandle(job);
    job = nullptr;
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  const int outFd = DescriptorOf(outR, _O_RDONLY);
  const int errFd = DescriptorOf(errR, _O_RDONLY);
  const ProcessId pid = pi.dwProcessId;
  {
    std::lock_guard lock(mu);
    children[pid] = Child{pi.hProcess, job, false};
  }
  if (outFd < 0 || errFd < 0) {
    const int e = errno;
    if (outFd >= 0) _close(outFd);
    if (errFd >= 0) _close(errFd);
    KillProcessGroup(pid);
    ExitStatus ignored;
    Reap(pid, &ignored);
    *step = StartStep::kPipeOut;
    errno = e;
    return -1;
  }
  child->pid = pid;
  child->out = outFd;
  child->err = errFd;
  return 0;
}

namespace {
HANDLE processOf(ProcessId pid) {
  std::lock_guard lock(mu);
  auto it = children.find(pid);
  return it == children.end() ? nullptr : it->second.process;
}
}  // namespace

bool HasExited(ProcessId pid) {
  HANDLE h = processOf(pid);
  return !h || ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

void WaitExited(ProcessId pid) {
  if (HANDLE h = processOf(pid)) ::WaitForSingleObject(h, INFINITE);
}

int Reap(ProcessId pid, ExitStatus* st) {
  Child c;
  {
    std::lock_guard lock(mu);
    auto it = children.find(pid);
    if (it == children.end()) {
      errno = ECHILD;
      return -1;
    }
    c = it->second;
  }
  ::WaitForSingleObject(c.process, INFINITE);
  DWORD code = 0;
  const bool got = ::GetExitCodeProcess(c.process, &code);
  {
    std::lock_guard lock(mu);
    c.killed = children[pid].killed;
    children.erase(pid);
  }
  ::CloseHandle(c.process);
  if (c.job) ::CloseHandle(c.job);  // ends what the child left running
  if (!got) {
    errno = ECHILD;
    return -1;
  }
  *st = {};
  if (c.killed && code == kKilledExitCode) {
    st->signaled = true;
    st->signal = kKillSignal;
  } else {
    st->exited = true;
    st->code = static_cast<int>(code);
  }
  return 0;
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case 2: return "Interrupt";
    case 9: return "Killed";
    case 15: return "Terminated";
    default: return "";
  }
}

void KillProcess(ProcessId pid) {
  std::lock_guard lock(mu);
  auto it = children.find(pid);
  if (it == children.end()) return;
  it->second.killed = true;
  ::TerminateProcess(it->second.process, kKilledExitCode);
}

void KillProcessGroup(ProcessId pid) {
  std::lock_guard lock(mu);
  auto it = children.find(pid);
  if (it == children.end()) return;
  it->second.killed = true;
  if (it->second.job) ::TerminateJobObject(it->second.job, kKilledExitCode);
  else ::TerminateProcess(it->second.process, kKilledExitCode);
}

// DETACHED_PROCESS and a process group of its own (Ctrl+C of this console
// does not reach it), out of this process's jobs where they allow it. The
// handles keep their numbers the way the C runtime passes descriptors to
// a child (STARTUPINFO's lpReserved2 table, read back by the child's C
// runtime at start). Signal dispositions do not exist to reset.
int SpawnDetached(const DetachedSpawn& spawn, ProcessId* pid) {
  std::string program;
  if (!resolveProgram(spawn.path, &program)) return -1;
  const std::wstring app = WidePath(program);
  std::wstring cmdline = Wide(QuoteCommandLine(spawn.args));

  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  {
    std::lock_guard lock(spawnMu);
    int count = 3;
    for (const auto& [from, to] : spawn.handles) count = std::max(count, to + 1);
    std::vector<HANDLE> inherit;
    std::vector<unsigned char> table(sizeof(int) + static_cast<size_t>(count) * (1 + sizeof(HANDLE)), 0);
    std::memcpy(table.data(), &count, sizeof count);
    unsigned char* flags = table.data() + sizeof(int);
    auto* handles = reinterpret_cast<HANDLE*>(flags + count);
    for (int i = 0; i < count; ++i) {
      HANDLE none = INVALID_HANDLE_VALUE;
      std::memcpy(handles + i, &none, sizeof none);
    }
    bool ready = true;
    for (const auto& [from, to] : spawn.handles) {
      HANDLE h = HandleOf(from);
      HANDLE dup = h == INVALID_HANDLE_VALUE ? nullptr : inheritableCopy(h);
      if (!dup) {
        ready = false;
        err = h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : ::GetLastError();
        break;
      }
      inherit.push_back(dup);
      flags[to] = 0x01 | (::GetFileType(dup) == FILE_TYPE_PIPE ? 0x08 : 0);  // FOPEN, FPIPE
      std::memcpy(handles + to, &dup, sizeof dup);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    if (!spawn.handles.empty()) {
      si.cbReserved2 = static_cast<WORD>(table.size());
      si.lpReserved2 = table.data();
    }
    const DWORD base = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    if (ready && !createProcess(app, cmdline, nullptr, base | CREATE_BREAKAWAY_FROM_JOB, si, inherit, &pi)) {
      err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED && createProcess(app, cmdline, nullptr, base, si, inherit, &pi)) err = 0;
    }
    closeAll(inherit);
  }
  if (!pi.hProcess) return Fail(err ? err : ERROR_INVALID_FUNCTION);
  ::CloseHandle(pi.hThread);
  *pid = pi.dwProcessId;
  std::lock_guard lock(mu);
  children[*pid] = Child{pi.hProcess, nullptr, false};
  return 0;
}

// Other processes of the same user may open this one on Windows unless
// its access list is narrowed, which the window (part of the desktop
// layer) does not need yet: nothing to do here.
void ProtectFromInspection() {}

// The C runtime's descriptor table is the limit here (512 at start, at
// most 8192 with _setmaxstdio).
uint64_t OpenHandleLimit(uint64_t fallback) {
  const int n = _getmaxstdio();
  return n > 0 ? static_cast<uint64_t>(n) : fallback;
}

uint64_t RaiseOpenHandleLimit() {
  for (int want : {8192, 2048}) {
    if (_setmaxstdio(want) == want) return static_cast<uint64_t>(want);
  }
  const int n = _getmaxstdio();
  return n > 0 ? static_cast<uint64_t>(n) : 1024;
}

}  // namespace tavrel::os
