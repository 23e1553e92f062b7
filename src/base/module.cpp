// Modules are loaded from an anonymous memory file (memfd) holding a copy of
// the embedded image, opened by the dynamic loader through /proc/self/fd:
// nothing is written to disk, no other process or user can swap the file
// between writing and loading, and nothing is left behind after a crash.
#include "base/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace tavrel::modules {

namespace {

struct loaded {
  void* handle = nullptr;
  std::string error;  // when it could not be loaded: not retried
};

std::mutex mu;
std::map<std::string, loaded, std::less<>>& table() {
  static auto* t = new std::map<std::string, loaded, std::less<>>();  // never destroyed: modules stay
  return *t;
}

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeAll(int fd, std::span<const unsigned char> image) {
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Kernels that refuse executable memory files unless asked (vm.memfd_noexec)
// know MFD_EXEC; older ones refuse the unknown flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

loaded fromMemory(const std::string& name, std::span<const unsigned char> image) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return {nullptr, sysError("memfd_create")};
  if (!writeAll(fd, image)) {
    loaded l{nullptr, sysError("writing the image")};
    ::close(fd);
    return l;
  }
  // Sealed: the loader maps exactly the bytes written.
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  loaded l{handle, handle ? std::string() : std::string(::dlerror())};
  // A loaded module's descriptor stays open: the dynamic loader knows an
  // object by the name it was opened with, so a later module opened as the
  // same /proc/self/fd/N would be taken for this one.
  if (!handle) ::close(fd);
  return l;
}

// Without memory files or /proc: a private file of a unique name in the
// temporary folder, removed once loaded.
loaded fromTempFile(const std::string& name, std::span<const unsigned char> image) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {nullptr, sysError("creating a temporary file")};
  const bool written = writeAll(fd, image);
  loaded l{nullptr, written ? std::string() : sysError("writing the image")};
  ::close(fd);
  if (written) {
    l.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) l.error = ::dlerror();
  }
  ::unlink(path.c_str());
  return l;
}

loaded open(const std::string& name, std::span<const unsigned char> image) {
  if (image.empty()) return {nullptr, "empty image"};
  loaded l = fromMemory(name, image);
  if (l.handle) return l;
  loaded file = fromTempFile(name, image);
  if (file.handle) {
    log::Warn("modules: loaded from a temporary file", {{"module", name}, {"memoryFileError", l.error}});
    return file;
  }
  l.error += "; from a temporary file: " + file.error;
  return l;
}

}  // namespace

Result<void*> Load(std::string_view name, std::span<const unsigned char> image, const char* entry) {
  std::lock_guard lock(mu);
  auto it = table().find(name);
  if (it == table().end()) {
    const auto began = std::chrono::steady_clock::now();
    it = table().emplace(std::string(name), open(std::string(name), image)).first;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (it->second.handle)
      log::Info("modules: loaded", {{"module", std::string(name)}, {"ms", ms}});
    else
      log::Warn("modules: cannot load", {{"module", std::string(name)}, {"error", it->second.error}});
  }
  if (!it->second.handle) return Fail(errors::Errorf("modules: cannot load {}: {}", name, it->second.error));
  ::dlerror();
  void* sym = ::dlsym(it->second.handle, entry);
  if (!sym) return Fail(errors::Errorf("modules: {} has no {}", name, entry));
  return sym;
}

}  // namespace tavrel::modules
