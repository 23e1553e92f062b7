// Windows consoles: a standard stream is a terminal when it is a console
// (GetConsoleMode succeeds; the NUL device is not one, though the C
// runtime's isatty says so).
#include <cstring>

#include "os/terminal.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
namespace {
HANDLE stdHandle(int stream) {
  return ::GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}
}  // namespace

bool IsTerminal(int stream) {
  DWORD mode = 0;
  return stream >= 0 && stream <= 2 && ::GetConsoleMode(stdHandle(stream), &mode) != 0;
}

EchoOff::EchoOff() {
  DWORD mode = 0;
  if (!::GetConsoleMode(stdHandle(0), &mode)) return;
  std::memcpy(settings_.data(), &mode, sizeof mode);
  saved_ = true;
  ::SetConsoleMode(stdHandle(0), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() {
  if (!saved_) return;
  DWORD mode = 0;
  std::memcpy(&mode, settings_.data(), sizeof mode);
  ::SetConsoleMode(stdHandle(0), mode);
}

}  // namespace tavrel::os
