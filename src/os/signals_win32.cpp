// Windows has no signals: the quit signals are the console's control
// events. Ctrl+C and Ctrl+Break stand for SIGINT; closing the console,
// logging off and shutting down for SIGTERM. The handler runs in a thread
// the system starts for the event (any call is safe there, unlike in a
// POSIX signal handler).
#include <cstdlib>

#include "os/signals.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
namespace {

SignalHandler quitHandler = nullptr;

BOOL WINAPI onControl(DWORD event) {
  SignalHandler h = quitHandler;
  if (!h) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: h(kInterruptSignal); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      h(kTerminateSignal);
      // Windows ends the process once this returns: give the program the
      // few seconds the system allows to finish and exit by itself.
      ::Sleep(4500);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// A write to a pipe whose reader is gone fails (EPIPE) on Windows anyway.
void IgnoreBrokenPipe() {}

void OnQuitSignals(SignalHandler handler) {
  quitHandler = handler;
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

void ExitNow(int status) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status)); std::_Exit(status); }

// Control events reach the process, never a thread: there is no mask to
// open or restore.
QuitSignalsOpen::QuitSignalsOpen() { saved_.fill(0); }
QuitSignalsOpen::~QuitSignalsOpen() = default;

}  // namespace tavrel::os
