// Shared objects opened at run time: the one place that speaks to the
// dynamic loader. A library is opened with every symbol bound at once
// (a missing one fails the open, not a later call) and kept to itself
// (its symbols do not satisfy other libraries' references).
//
//   auto lib = os::OpenLibrary("/opt/tavrel/lib/tavrel/tavrel_window_module.so");
//   if (!lib) report(lib.error());  // "cannot open /opt/…/tavrel_window_module.so: libgtk-3.so.0: …"
//   auto entry = os::LibrarySymbol(*lib, "tavrel_window_module");
//
// The platform room sits below every other library: errors are plain
// texts, wrapped by the callers into their own error values.
//
// Thread safety: any thread. A library is never closed: code of it may be
// running or referenced (vtables, callbacks) until the process ends.
#pragma once

#include <expected>
#include <string>

namespace tavrel::os {

struct Library {
  void* handle = nullptr;
  std::string path;
};

// Opens the shared object at `path` (an absolute path: no search). The
// error names the file and gives the loader's reason (a library it needs
// that is missing, a symbol it cannot bind, a file that is no shared
// object).
std::expected<Library, std::string> OpenLibrary(const std::string& path);

// The address of `symbol` in `lib`; the error names the file and gives the
// loader's reason ("PATH: undefined symbol: NAME").
std::expected<void*, std::string> LibrarySymbol(const Library& lib, const char* symbol);

}  // namespace tavrel::os
