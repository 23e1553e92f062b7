// The swap really happens: a copy of a program built like the application
// is installed in a temporary folder, stages a newer artifact from a local
// HTTPS update server, installs it and exits; the helper then replaces the
// installed file by rename and starts the new version with its arguments.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "fixture.hpp"

extern char** environ;

namespace tavrel::updates {
namespace {

using namespace testing;
using namespace std::chrono_literals;

int runAndWait(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Swap, InstallReplacesTheExecutableAndStartsTheNewVersion) {
  testsupport::TempDir tmp("swap-test");
  auto certs = testsupport::MakeTestCerts(tmp.path());
  UpdateServer server(certs);

  const std::string install = tmp.file("install");
  std::filesystem::create_directories(install);
  const std::string target = install + "/tavrel";
  std::filesystem::copy_file(SWAP_APP_PATH, target);
  ::chmod(target.c_str(), 0755);

  const std::string marker = tmp.file("marker");
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" +
                             marker + "'\n";
  server.setFile("/update/files/tavrel-1.4.0", script);
  server.setManifest(makeManifest("1.4.0", artifactEntry("files/tavrel-1.4.0", script)));

  const int rc = runAndWait({target, server.manifestURL(), certs.caFile, tmp.file("config")}, 60s);
  ASSERT_EQ(rc, 0) << "the old version must stage, install and exit";

  // The helper swaps once the old process is gone, then starts the new one.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker)) << "the new version did not run";
  EXPECT_EQ(fs::readFile(marker).value(), "--after-update\ntwo words\n-x\n");
  EXPECT_EQ(fs::readFile(target).value(), script);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Nothing is left beside the target, and the helper removed its staging.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(install)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
  const std::string cache = CacheDir(tmp.file("config"), target);
  EXPECT_FALSE(fs::exists(cache + "-staging") && !std::filesystem::is_empty(cache + "-staging"));
  // The staged release is still recorded; the new version discards it as
  // not newer at its own start.
  EXPECT_TRUE(fs::exists(fs::join(cache, "pending.json")));
}

}  // namespace
}  // namespace tavrel::updates
