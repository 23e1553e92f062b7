// Small file-system helpers over POSIX calls. Failures are errors of the
// form "OP PATH: reason" (for example "open /a/b: no such file or
// directory") carrying a SysError payload with the errno value.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrel::fs {

struct SysError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// An error "OP PATH: reason" for `errnum`.
Error osError(std::string_view op, std::string_view path, int errnum);
// Whether `err` (or a cause) is an osError for a missing file.
bool isNotExist(const Error& err);

// Writes all of `data` to `fd`, retrying short and interrupted writes; a
// failure is reported as "write PATH: reason".
Result<void> writeAll(int fd, std::string_view data, const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);
// The content of a regular file of at most `maxBytes`: anything else (a
// FIFO, a device, a folder, a larger file) fails at once ("read PATH: …").
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// Creates `path` and every missing ancestor with `mode`; an existing
// directory is success.
Result<void> mkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or a whole tree; a missing path is success.
Result<void> removeAll(const std::string& path);

bool exists(const std::string& path);
bool isDir(const std::string& path);

std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
std::string join(std::string_view a, std::string_view b);

}  // namespace tavrel::fs
