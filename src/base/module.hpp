// Parts of the program that pull in large system libraries (the window's
// WebKitGTK, the preview's libav*) are shared objects in the program's
// library folder (Folder()), opened on first use, so that a start that does
// not need them does not pay for loading those libraries.
//
//   auto entry = modules::Load("tavrel-window", "tavrel_window_module");
//   // opens <Folder()>/tavrel-window.so
//
// A module is built from this program's own sources with the same compiler
// and flags, and resolves the program's functions it calls (log, errors,
// json, …) and the objects it shares with it (sentinel errors) against the
// executable, which exports exactly those (src/module-interface.list). So
// its entry may hand over C++ types; a module and its program are built,
// shipped and updated together.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrel::modules {

// Loads the module `name` (the file "<name>.so" in Folder(); once per name
// for the life of the process: a module is never unloaded) and returns the
// address of its symbol `entry`. Any thread; concurrent first calls load it
// once, and a module that failed to load is not tried again. The error
// names the module and its file and gives the loader's reason.
Result<void*> Load(std::string_view name, const char* entry);

// The module folder of the program whose executable is `executable`:
// TAVREL_MODULE_DIR of the build when absolute, else that path taken from
// the executable's folder ("<exe dir>/../lib/tavrel"), normalised.
std::string FolderOf(const std::string& executable);

// Where Load looks: SetFolder's folder when set, else FolderOf the running
// executable.
std::string Folder();

// Makes Load look in `dir` (an absolute path). For programs that are not
// installed beside their modules (test suites of the build tree); call it
// before the first Load.
void SetFolder(std::string dir);

}  // namespace tavrel::modules
