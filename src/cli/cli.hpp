// The windowless commands of the program (tavrel batch, render, export):
// the same store, jobs, stages, renderer, toolchain provider and speech
// client as the window, driven from the command line instead of the page.
//
// Exit statuses: 0 every clip of every project rendered; 1 a project or a
// clip failed; 2 bad usage, no sign-in, no FFmpeg, or a command this build
// lacks; 130 after SIGINT and 143 after SIGTERM (the running job is
// cancelled and the project saved; the window or `tavrel render DIR`
// resumes it). A second signal ends the process at once; the project files
// stay consistent as every commit is journaled.
//
// Unlike the window these commands take no per-user lock: several of them
// (cluster array tasks) run at once for one user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.hpp"
#include "cli/options.hpp"

namespace tavrel::cli {

inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// `args` are the program's arguments, the command first (IsCommand).
int Main(const std::vector<std::string>& args, const app::Settings& settings);

}  // namespace tavrel::cli
