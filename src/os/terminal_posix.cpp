// POSIX terminals.
#include "os/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace tavrel::os {

bool IsTerminal(int stream) { return ::isatty(stream) == 1; }

EchoOff::EchoOff() {
  static_assert(sizeof(termios) <= sizeof settings_ && alignof(termios) <= 8);
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return;
  std::memcpy(settings_.data(), &saved, sizeof saved);
  saved_ = true;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(0, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
  if (!saved_) return;
  termios saved{};
  std::memcpy(&saved, settings_.data(), sizeof saved);
  ::tcsetattr(0, TCSAFLUSH, &saved);
}

}  // namespace tavrel::os
