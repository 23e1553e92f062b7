// POSIX path rules: "/" alone separates, a leading "/" is the root.
#include "os/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavrel::os {

char PathSeparator() { return '/'; }
bool IsPathSeparator(char c) { return c == '/'; }
size_t PathRootLength(std::string_view path) { return !path.empty() && path.front() == '/' ? 1 : 0; }
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }
bool SamePathName(std::string_view a, std::string_view b) { return a == b; }

int AbsolutePath(const std::string& path, std::string* out) {
  if (IsAbsolutePath(path)) {
    *out = path;
    return 0;
  }
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return -1;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  if (path.empty()) {
    *out = cwd;
  } else {
    *out = cwd.back() == '/' ? cwd + path : cwd + "/" + path;
  }
  return 0;
}

}  // namespace tavrel::os
