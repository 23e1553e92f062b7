// The shell on Windows: the single-instance guard (lock file and named
// pipe) and the headless shell's lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <iostream>

#include "base/context.hpp"
#include "base/filelock.hpp"
#include "base/process.hpp"
#include "os/system.hpp"
#include "shell/app.hpp"
#include "shell/instance.hpp"
#include "support/support.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;

// The other program: this suite again, started with TAVREL_SHELL_TEST_CHILD
// set to "RUN|DATA"; it prints "held" or "acquired".
std::string secondStart(const std::string& run, const std::string& data) {
  const std::wstring value = [&] {
    const std::string v = run + "|" + data;
    return std::wstring(v.begin(), v.end());  // ASCII temporary paths
  }();
  ::SetEnvironmentVariableW(L"TAVREL_SHELL_TEST_CHILD", value.c_str());
  std::string out;
  const process::Exit ex = process::RunCollect(
      Context::Background(),
      {{std::string(os::SelfExecutableFile()), "--gtest_filter=SingleInstanceWin32Child.*"}, ""}, &out);
  ::SetEnvironmentVariableW(L"TAVREL_SHELL_TEST_CHILD", nullptr);
  EXPECT_TRUE(ex.ok()) << out << ex.stderrTail;
  if (out.find("CHILD held") != std::string::npos) return "held";
  if (out.find("CHILD acquired") != std::string::npos) return "acquired";
  return out;
}

TEST(SingleInstanceWin32Child, Acquire) {
  const char* v = std::getenv("TAVREL_SHELL_TEST_CHILD");
  if (!v) GTEST_SKIP() << "only run as the child of ASecondStartMeetsTheLock…";
  const std::string arg(v);
  const size_t bar = arg.find('|');
  auto inst = SingleInstance::Acquire(arg.substr(0, bar), arg.substr(bar + 1));
  std::cout << (inst ? "CHILD acquired" : errors::Is(inst.error(), ErrLockHeld) ? "CHILD held" : inst.error().message())
            << std::endl;
}

TEST(SingleInstanceWin32, ASecondStartMeetsTheLockAndAsksTheHolderOverItsPipe) {
  testsupport::TempDir dir("tavrel-instance");
  // Another data folder: a key of its own, so no test elsewhere meets it.
  const std::string data = dir.file("data");
  auto first = SingleInstance::Acquire(dir.file("run"), data);
  ASSERT_TRUE(first) << first.error().message();

  // Another program over the same data folder meets the lock.
  EXPECT_EQ(secondStart(dir.file("run"), data), "held");

  // No raise function yet (still starting): "no-window".
  EXPECT_FALSE(AskToRaise(dir.file("run"), data, 2s));
  std::atomic<int> raised{0};
  (*first)->OnRaise([&] {
    ++raised;
    return true;
  });
  EXPECT_TRUE(AskToRaise(dir.file("run"), data, 2s));
  EXPECT_TRUE(AskToRaise(dir.file("run"), data, 2s));
  EXPECT_EQ(raised.load(), 2);
  (*first)->OnRaise([] { return false; });
  EXPECT_FALSE(AskToRaise(dir.file("run"), data, 2s));

  // Another data folder's guard is another pipe: nobody answers there.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(AskToRaise(dir.file("run"), dir.file("other"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The holder gone, the next start takes the lock and the pipe.
  first->reset();
  EXPECT_EQ(secondStart(dir.file("run"), data), "acquired");
  auto third = SingleInstance::Acquire(dir.file("run"), data);
  ASSERT_TRUE(third) << third.error().message();
  (*third)->OnRaise([] { return true; });
  EXPECT_TRUE(AskToRaise(dir.file("run"), data, 2s));
}

TEST(SingleInstanceWin32, ManyAsksAtOnceAreEachAnswered) {
  testsupport::TempDir dir("tavrel-instance");
  auto inst = SingleInstance::Acquire(dir.file("run"), dir.file("data"));
  ASSERT_TRUE(inst) << inst.error().message();
  (*inst)->OnRaise([] { return true; });
  std::vector<std::future<bool>> asks;
  for (int i = 0; i < 6; ++i)
    asks.push_back(std::async(std::launch::async, [&] { return AskToRaise(dir.file("run"), dir.file("data"), 5s); }));
  for (auto& a : asks) EXPECT_TRUE(a.get());
}

TEST(HeadlessShellWin32, QuitAndCloseRunTheShutdownHookOnce) {
  for (bool close : {false, true}) {
    std::promise<void> started;
    AppOptions o;
    o.onStarted = [&] { started.set_value(); };
    auto sh = NewHeadlessShell(o);
    std::thread ender([&] {
      started.get_future().wait_for(60s);
      close ? sh->Close() : sh->Quit();
    });
    int hooks = 0;
    EXPECT_TRUE(sh->Run("", [&] { ++hooks; }));
    ender.join();
    EXPECT_EQ(hooks, 1);
  }
  // Quit before Run: Run returns at once, still through the hook.
  auto early = NewHeadlessShell({});
  early->Quit();
  int hooks = 0;
  EXPECT_TRUE(early->Run("", [&] { ++hooks; }));
  EXPECT_EQ(hooks, 1);
}

}  // namespace
}  // namespace tavrel::shell
