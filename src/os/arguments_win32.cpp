// The UTF-16 command line split by the system's own rules.
#include "os/win32.hpp"  // windows.h first: shellapi.h needs its types

#include <shellapi.h>

#include "os/arguments.hpp"

namespace tavrel::os {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide && n == argc) {
    for (int i = 0; i < n; ++i) out.push_back(win32::Narrow(wide[i]));
  } else {
    // Not the count the runtime split: keep what it gave rather than guess.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  }
  ::LocalFree(wide);
  return out;
}

}  // namespace tavrel::os
