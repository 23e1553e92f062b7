// The platform room's own contract where the suites of its callers do not
// pin it: known folders from the environment, the quit-signal mask of a
// thread, and local sockets whose path is longer than the system's
// address holds.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/pipe.hpp"
#include "os/signals.hpp"
#include "os/socket.hpp"
#include "os/system.hpp"

namespace tavrel::os {
namespace {

// Sets the given variables (an empty optional unsets one) for the life of
// the object, restoring what was there.
class Env {
 public:
  explicit Env(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      set(k, v);
    }
  }
  ~Env() {
    for (const auto& [k, v] : saved_) set(k, v);
  }

 private:
  static void set(const std::string& k, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, FollowTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    V home, config, data, cache, runtime, tmp;
    std::string wantHome, wantConfig, wantData, wantCache, wantRuntime, wantTmp;
  };
  const Case cases[] = {
      {"absolute XDG folders win", "/h", "/c", "/d", "/k", "/r", "/t", "/h", "/c", "/d", "/k", "/r", "/t"},
      {"from HOME", "/h", {}, {}, {}, {}, {}, "/h", "/h/.config", "/h/.local/share", "/h/.cache", "", "/tmp"},
      {"relative XDG folders are ignored", "/h", "c", "d", "k", "r", "t", "/h", "/h/.config", "/h/.local/share",
       "/h/.cache", "", "/tmp"},
      {"one slash after a HOME that ends in one", "/h/", {}, {}, {}, {}, {}, "/h/", "/h/.config", "/h/.local/share",
       "/h/.cache", "", "/tmp"},
      // The configuration folder takes any HOME; data and cache only an
      // absolute one.
      {"relative HOME", "h", {}, {}, {}, {}, {}, "h", "h/.config", "", "", "", "/tmp"},
      {"empty HOME", "", "", "", "", "", "", "", "", "", "", "", "/tmp"},
      {"nothing set", {}, {}, {}, {}, {}, {}, "", "", "", "", "", "/tmp"},
  };
  for (const Case& c : cases) {
    Env env({{"HOME", c.home},
             {"XDG_CONFIG_HOME", c.config},
             {"XDG_DATA_HOME", c.data},
             {"XDG_CACHE_HOME", c.cache},
             {"XDG_RUNTIME_DIR", c.runtime},
             {"TMPDIR", c.tmp}});
    EXPECT_EQ(HomeFolder(), c.wantHome) << c.name;
    EXPECT_EQ(ConfigFolder(), c.wantConfig) << c.name;
    EXPECT_EQ(DataFolder(), c.wantData) << c.name;
    EXPECT_EQ(CacheFolder(), c.wantCache) << c.name;
    EXPECT_EQ(RuntimeFolder(), c.wantRuntime) << c.name;
    EXPECT_EQ(TempFolder(), c.wantTmp) << c.name;
  }
}

TEST(KnownFolders, ExecutablePathIsThisTestResolved) {
  std::string exe;
  ASSERT_EQ(ExecutablePath(&exe), 0) << std::strerror(errno);
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
}

bool quitSignalsBlocked() {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1;
}

// A thread that blocks the quit signals opens them only while the guard
// lives, and gets back exactly its own mask (SIGUSR1 stays blocked).
TEST(Signals, QuitSignalsOpenOnlyWhileAlive) {
  std::thread([] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    {
      QuitSignalsOpen open;
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      EXPECT_EQ(sigismember(&now, SIGINT), 0);
      EXPECT_EQ(sigismember(&now, SIGTERM), 0);
      EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    }
    EXPECT_TRUE(quitSignalsBlocked());
  }).join();
  EXPECT_EQ(kInterruptSignal, SIGINT);
  EXPECT_EQ(kTerminateSignal, SIGTERM);
}

// A socket path longer than the address holds (108 bytes) is still bound
// and reached; a path nobody listens on is refused with the error number.
TEST(LocalSocket, LongPathRoundTrip) {
  std::string dir = ::testing::TempDir() + "/os-socket-" + std::to_string(::getpid()) + "/" + std::string(120, 'd');
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/instance.sock";
  ASSERT_GT(path.size(), 108u);

  Handle listening = kNoHandle;
  ASSERT_EQ(ListenLocal(path, 4, &listening), 0);
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "bound at its own path, not elsewhere";
  Handle client = kNoHandle;
  ASSERT_EQ(ConnectLocal(path, &client), 0);
  Handle served = Accept(listening);
  ASSERT_GE(served, 0);
  ASSERT_EQ(Send(client, "raise\n", 6), 6);
  bool ready[1] = {false};
  ASSERT_EQ(WaitReadable(std::span(&served, 1), 5000, ready), 1);
  char buf[16] = {};
  EXPECT_EQ(ReadSome(served, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "raise\n");

  // The peer is gone: a send fails with EPIPE instead of ending the process.
  CloseHandle(served);
  int64_t sent = 0;
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = Send(client, "x", 1);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPIPE);
  CloseHandle(client);
  CloseHandle(listening);

  Handle none = kNoHandle;
  EXPECT_EQ(ConnectLocal(dir + "/nobody.sock", &none), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(none, kNoHandle);
  std::filesystem::remove_all(::testing::TempDir() + "/os-socket-" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace tavrel::os
