#include "base/module.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "os/library.hpp"
#include "os/system.hpp"

#ifndef TAVREL_MODULE_DIR
#define TAVREL_MODULE_DIR "../lib/tavrel"
#endif

namespace tavrel::modules {

namespace {

struct loaded {
  os::Library library;
  std::string error;  // when it could not be loaded: not retried
};

// Lock order: mu, then the platform room's loader lock.
std::mutex mu;
std::map<std::string, loaded, std::less<>>& table() {
  static auto* t = new std::map<std::string, loaded, std::less<>>();  // never destroyed: modules stay
  return *t;
}
std::string& folderOverride() {
  static auto* f = new std::string();
  return *f;
}

}  // namespace

std::string FolderOf(const std::string& executable) {
  std::filesystem::path dir(TAVREL_MODULE_DIR);
  if (dir.is_relative()) dir = std::filesystem::path(executable).parent_path() / dir;
  std::string out = dir.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string Folder() {
  {
    std::lock_guard lock(mu);
    if (!folderOverride().empty()) return folderOverride();
  }
  std::string exe;
  return os::ExecutablePath(&exe) == 0 ? FolderOf(exe) : FolderOf(std::string(os::SelfExecutableFile()));
}

void SetFolder(std::string dir) {
  std::lock_guard lock(mu);
  folderOverride() = std::move(dir);
}

Result<void*> Load(std::string_view name, const char* entry) {
  const std::string folder = Folder();
  std::lock_guard lock(mu);
  auto it = table().find(name);
  if (it == table().end()) {
    const auto began = std::chrono::steady_clock::now();
    loaded l;
    auto lib = os::OpenLibrary(folder + "/" + std::string(name) + ".so");
    if (lib) l.library = *lib;
    else l.error = lib.error();
    it = table().emplace(std::string(name), std::move(l)).first;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (it->second.library.handle)
      log::Info("modules: loaded", {{"module", std::string(name)}, {"ms", ms}});
    else
      log::Warn("modules: cannot load", {{"module", std::string(name)}, {"error", it->second.error}});
  }
  if (!it->second.library.handle) return Fail(errors::Errorf("modules: cannot load {}: {}", name, it->second.error));
  auto sym = os::LibrarySymbol(it->second.library, entry);
  if (!sym) return Fail(errors::Errorf("modules: {} has no {}: {}", name, entry, sym.error()));
  return *sym;
}

}  // namespace tavrel::modules
