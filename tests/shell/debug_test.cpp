// Module code is debuggable: gdb, started on the real program, sets a
// breakpoint in a function of the window module before the module is
// loaded, and the program stops there once it opens its window. The window
// is asked for with no display at all (the module's entry runs before GTK
// looks for one), so the test needs neither Xvfb nor a desktop; gdb must not
// hang while the module loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/support.hpp"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(Debug, GdbStopsInAWindowModuleFunction) {
  ASSERT_TRUE(onPath("gdb")) << "gdb is not installed (scripts/deps.sh installs it)";
  tavrel::testsupport::TempDir dir("debug-test");
  const std::string home = dir.file("home"), run = dir.file("run");
  ASSERT_EQ(std::system(("mkdir -p " + quoted(home) + " " + quoted(run) + " && chmod 700 " + quoted(run)).c_str()), 0);
  // Private folders; no display, no session bus. gdb ends the program once
  // its commands are done; the program's output goes to a file, so that a
  // gdb that hangs and is killed leaves nothing holding this end's pipe.
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quoted(home) + " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
      " XDG_DATA_HOME=" + quoted(home + "/.local/share") + " XDG_CACHE_HOME=" + quoted(home + "/.cache") +
      " XDG_RUNTIME_DIR=" + quoted(run) + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + quoted(run + "/no-bus") +
      " timeout -k 10 120 gdb -batch -nx -ex 'set breakpoint pending on' -ex 'set debuginfod enabled off'"
      " -ex 'break window.cpp:newWindowShell' -ex " + quoted("run >" + dir.file("program.log") + " 2>&1") +
      " -ex 'info symbol $pc' -ex 'bt 2' --args " + quoted(TAVREL_BINARY) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // timeout ends a gdb that hangs with 124, or with 137 when it had to kill it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 124 && WEXITSTATUS(status) != 137)
      << "gdb did not finish in time\n" << out;
  // Set before the module exists, resolved when it loads, then hit.
  EXPECT_THAT(out, HasSubstr("Breakpoint 1 (window.cpp:newWindowShell) pending.")) << out;
  EXPECT_THAT(out, MatchesRegex("(.|\n)*Breakpoint 1, tavrel::shell::\\(anonymous namespace\\)::newWindowShell(.|\n)*"
                                "at [^\n]*src/shell/window.cpp:[0-9]+(.|\n)*"))
      << out;
  // The stop is in the module's own file, named by its symbols.
  EXPECT_THAT(out, MatchesRegex("(.|\n)*in section \\.text of [^\n]*/lib/tavrel/tavrel-window\\.so(.|\n)*")) << out;
}

}  // namespace
