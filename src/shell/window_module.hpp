// The entry of the window module: window.cpp, with GTK 3 and WebKitGTK,
// built as a shared object beside the program (tavrel-window.so) and loaded
// only when a window is asked for (base/module.hpp), so that a headless start never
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
