// The entry of the window module: window.cpp, with GTK 3 and WebKitGTK,
// built as a shared object carried in the executable and loaded only when
// a window is asked for (base/module.hpp), so that a headless start never
// loads those libraries.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "shell/app.hpp"

namespace tavrel::shell {

struct windowModule {
  // What NewWindowShell returns.
  Result<std::unique_ptr<Shell>> (*newShell)(AppOptions opts);
};

}  // namespace tavrel::shell

// The module's exported entry.
extern "C" const tavrel::shell::windowModule tavrel_window_module;
// The module's image in the executable (tavrel_embed_module).
extern "C" const unsigned char tavrel_window_image[];
extern "C" const size_t tavrel_window_image_size;
