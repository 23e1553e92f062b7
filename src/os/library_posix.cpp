#include "os/library.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <mutex>

namespace tavrel::os {

namespace {

// dlerror's text is per thread but is overwritten by the next call of that
// thread; reading it right after the failed call under one lock keeps the
// reason with the call that caused it.
std::mutex mu;

// The loader's reason, without the leading "PATH: " it often repeats.
std::string lastError(const std::string& path) {
  const char* e = ::dlerror();
  std::string reason = e ? std::string(e) : std::string("unknown error");
  if (!path.empty() && reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
  return reason;
}

}  // namespace

std::expected<Library, std::string> OpenLibrary(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected("cannot open \"" + path + "\": not an absolute path");
  std::lock_guard lock(mu);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected("cannot open " + path + ": " + lastError(path));
  return Library{handle, path};
}

std::expected<void*, std::string> LibrarySymbol(const Library& lib, const char* symbol) {
  std::lock_guard lock(mu);
  ::dlerror();
  void* sym = ::dlsym(lib.handle, symbol);
  if (!sym) return std::unexpected(lib.path + ": " + lastError(lib.path));
  return sym;
}


}  // namespace tavrel::os
