// POSIX signals. This file depends on the C library only: the window
// module compiles it in as its own copy.
#include "os/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tavrel::os {

static_assert(kInterruptSignal == SIGINT && kTerminateSignal == SIGTERM);

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void OnQuitSignals(SignalHandler handler) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void ExitNow(int status) { ::_exit(status); }

QuitSignalsOpen::QuitSignalsOpen() {
  static_assert(sizeof(sigset_t) <= sizeof saved_ && alignof(sigset_t) <= 8);
  sigset_t s, old;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &s, &old);
  std::memcpy(saved_.data(), &old, sizeof old);
}

QuitSignalsOpen::~QuitSignalsOpen() {
  sigset_t old;
  std::memcpy(&old, saved_.data(), sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace tavrel::os
