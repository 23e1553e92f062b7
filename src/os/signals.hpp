// Signals: the quit signals (interrupt and terminate) and the broken pipe.
//
// A program that handles the quit signals itself installs a handler with
// OnQuitSignals; one that runs a main loop for them (GLib's signal
// sources) lets them reach that loop's thread only, through
// QuitSignalsOpen, while other threads may keep them blocked.
//
// Thread safety: any thread. The handler runs in whichever thread the
// system picks and may only make async-signal-safe calls (os::WriteSome,
// ExitNow).
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::os {

// The numbers of the quit signals, for main loops that take a number.
inline constexpr int kInterruptSignal = 2;   // SIGINT, Ctrl-C
inline constexpr int kTerminateSignal = 15;  // SIGTERM

// Writes to a closed pipe or socket fail with EPIPE instead of ending the
// process.
void IgnoreBrokenPipe();

// Runs `handler(signal)` on SIGINT and SIGTERM; interrupted system calls
// are restarted.
using SignalHandler = void (*)(int signal);
void OnQuitSignals(SignalHandler handler);

// Ends the process at once with `status`, running no exit handlers
// (_exit): safe in a signal handler.
[[noreturn]] void ExitNow(int status);

// Lets SIGINT and SIGTERM reach the calling thread while alive (the
// program may block them in every other thread), restoring the thread's
// mask afterwards.
class QuitSignalsOpen {
 public:
  QuitSignalsOpen();
  ~QuitSignalsOpen();
  QuitSignalsOpen(const QuitSignalsOpen&) = delete;
  QuitSignalsOpen& operator=(const QuitSignalsOpen&) = delete;

 private:
  // The saved mask, in the system's own form.
  alignas(8) std::array<unsigned char, 128> saved_;
};

}  // namespace tavrel::os
