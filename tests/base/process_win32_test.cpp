// base/process on Windows (the Windows variant of process_test.cpp, whose
// cases run /bin/sh scripts): lines without their "\r\n", exit status and
// the standard error's tail, start failures with the same texts as on
// Linux, and cancellation that ends the child at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "os/system.hpp"

namespace tavrel::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcessWin32, LinesDropTheirTerminatorsAndStatusAndTailArrive) {
  std::vector<std::string> lines;
  Exit ex = RunLines(Context::Background(), {{"cmd", "/c", "echo one& echo two& echo oops 1>&2& exit 3"}, ""},
                     [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(ex.started);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ex.code, 3);
  ASSERT_TRUE(ex.waitErr);
  EXPECT_EQ(ex.waitErr->message(), "exit status 3");
  EXPECT_EQ(ex.stderrTail.substr(0, 4), "oops");

  std::string out;
  ex = RunCollect(Context::Background(), {{"cmd", "/c", "cd"}, os::TempFolder()}, &out);
  EXPECT_TRUE(ex.ok());
  EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), os::TempFolder());
}

TEST(ProcessWin32, StartFailuresCarryTheSameTexts) {
  std::string out;
  Exit ex = RunCollect(Context::Background(), {{"tavrel-no-such-tool"}, ""}, &out);
  EXPECT_FALSE(ex.started);
  ASSERT_TRUE(ex.startErr);
  EXPECT_TRUE(ex.startErr->message().starts_with("fork/exec tavrel-no-such-tool: ")) << ex.startErr->message();
  EXPECT_TRUE(fs::isNotExist(*ex.startErr));
  EXPECT_TRUE(CannotExecute(*ex.startErr));

  const std::string absent = os::TempFolder() + "\\tavrel-absent-folder";
  ex = RunCollect(Context::Background(), {{"cmd", "/c", "exit 0"}, absent}, &out);
  ASSERT_TRUE(ex.startErr);
  EXPECT_EQ(ex.startErr->message(), "chdir " + absent + ": no such file or directory");
  EXPECT_FALSE(CannotExecute(*ex.startErr));
}

// The child side of the cancellation case: waits a minute.
TEST(ProcessWin32Child, Wait) {
  const char* mode = std::getenv("TAVREL_BASE_TEST_CHILD");
  if (!mode || std::string(mode) != "wait") GTEST_SKIP() << "only run as the child of CancelEndsTheChild";
  std::cout << "waiting" << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST(ProcessWin32, CancelEndsTheChild) {
  std::string self;
  ASSERT_EQ(os::ExecutablePath(&self), 0);
  ::SetEnvironmentVariableW(L"TAVREL_BASE_TEST_CHILD", L"wait");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const auto began = std::chrono::steady_clock::now();
  bool sawWaiting = false;
  Exit ex = RunLines(ctx, {{self, "--gtest_filter=ProcessWin32Child.Wait"}, ""}, [&, c = cancel](std::string_view l) {
    if (l != "waiting" || sawWaiting) return;
    sawWaiting = true;
    std::thread([c] {
      std::this_thread::sleep_for(100ms);
      c();
    }).detach();
  });
  ::SetEnvironmentVariableW(L"TAVREL_BASE_TEST_CHILD", nullptr);
  EXPECT_TRUE(sawWaiting);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(ex.started);
  EXPECT_EQ(ex.code, -1);
  ASSERT_TRUE(ex.waitErr);
  EXPECT_EQ(ex.waitErr->message(), "signal: killed");
}

}  // namespace
}  // namespace tavrel::process
