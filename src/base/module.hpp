// Parts of the program that pull in large system libraries (the window's
// WebKitGTK, the preview's libav*) are built as shared objects and carried
// inside the executable itself, so the program stays one file (updates
// replace exactly one executable) while a start that does not need them
// does not pay for loading those libraries.
//
//   extern const unsigned char tavrel_window_image[];  // TAVREL_EMBED_MODULE
//   auto entry = modules::Load("tavrel-window", image, "tavrel_window_module");
//
// A module is built from this program's own sources with the same compiler
// and flags, and resolves the program's functions it calls (log, errors,
// json, …) against the executable, which exports them (host-symbols.list).
// So its entry may hand over C++ types; nothing crosses a version boundary.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tavrel::modules {

// Loads the shared object whose bytes are `image` (once per name for the
// life of the process: a module is never unloaded) and returns the address
// of its symbol `entry`. Any thread; concurrent first calls load it once.
// Fails with a message naming the module when the image cannot be mapped
// or a library it needs is missing.
Result<void*> Load(std::string_view name, std::span<const unsigned char> image, const char* entry);

}  // namespace tavrel::modules
