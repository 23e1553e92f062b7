// The program's own arguments as UTF-8 text.
//
// Linux hands `main` the bytes it was started with; Windows hands it the
// command line converted to the ANSI code page, where every letter outside
// that page is lost. The Windows side reads the UTF-16 command line
// (GetCommandLineW) and splits it as the C runtime does
// (CommandLineToArgvW), so a file name in any script reaches the program
// whole.
//
// Thread safety: any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrel::os {

// Every argument, the program's name first: `argv` as it is on Linux; on
// Windows the command line's own, or `argv` when it cannot be read.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace tavrel::os
