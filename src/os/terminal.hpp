// The terminal: whether a standard stream is one, and typing without echo.
//
// Thread safety: any thread; one EchoOff per terminal at a time.
#pragma once

#include <array>

namespace tavrel::os {

// Whether standard stream `stream` (0 input, 1 output, 2 error) is a
// terminal.
bool IsTerminal(int stream);

// Turns echo off on the terminal of standard input while alive (what is
// typed is not shown), restoring its settings afterwards. Nothing happens
// when standard input is no terminal or its settings cannot be read.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool saved_ = false;
  // The terminal's settings, in the system's own form.
  alignas(8) std::array<unsigned char, 128> settings_;
};

}  // namespace tavrel::os
