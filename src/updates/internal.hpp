// Helpers shared by the files of the updates module.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/files.hpp"

namespace tavrel::updates::internal {

struct TempFile {
  os::Fd fd = os::kNoFd;
  std::string path;
};
// A new file `dir`/`prefix`XXXXXX, mode 0600.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix);
Result<void> syncDir(const std::string& dir);
// Writes `data` to a temporary file in `dir`, flushes, closes and renames
// it over `dir`/`name`; the temporary file is removed on every failure.
Result<void> atomicWrite(const std::string& dir, std::string_view prefix, const std::string& name,
                         std::string_view data);

// A release is either one replacement executable or the program folder of
// `make release`: the executable as bin/NAME and its modules in lib/tavrel/,
// swapped together. Whether `dir` is the program folder for an executable
// called `name`.
inline constexpr std::string_view kReleaseModules = "lib/tavrel";
bool isProgramFolder(const std::string& dir, const std::string& name);

}  // namespace tavrel::updates::internal
