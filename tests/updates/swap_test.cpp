// The swap really happens: a copy of a program built like the application
// is installed in a temporary folder, stages a newer artifact from a local
// HTTPS update server, installs it and exits; the helper then replaces the
// installed file by rename and starts the new version with its arguments.
// A release that is the program folder (bin/, lib/tavrel/) replaces the
// program and its modules together, or, when the swap fails, neither.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "fixture.hpp"

extern char** environ;

namespace tavrel::updates {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs `args` to its end; its output (and the helper's, which inherits it)
// goes to `output` when given.
int runAndWait(const std::vector<std::string>& args, std::chrono::seconds limit, const std::string& output = "") {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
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

void writeFile(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
  EXPECT_EQ(fs::readFile(path).value_or(""), body) << path;
}

// The names and contents of the files in `dir`.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_regular_file() ? fs::readFile(e.path().string()).value_or("?") : "<folder>";
  return out;
}

// An installation laid out as `make release` lays it out: bin/tavrel (the
// program wired like the application) and lib/tavrel/ with its modules.
struct ProgramFolderInstall {
  testsupport::TempDir tmp{"swap-folder-test"};
  testsupport::TestCerts certs = testsupport::MakeTestCerts(tmp.path());
  UpdateServer server{certs};
  std::string root = tmp.file("inst all");
  std::string target = root + "/bin/tavrel";
  std::string modules = root + "/lib/tavrel";
  std::string marker = tmp.file("marker");
  std::string output = tmp.file("output.log");
  std::map<std::string, std::string> oldModules = {{"tavrel-window.so", "old window"},
                                                   {"tavrel-compose.so", "old compose"}};
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker +
                       "'\n";

  ProgramFolderInstall() {
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(modules);
    std::filesystem::copy_file(SWAP_APP_PATH, target);
    ::chmod(target.c_str(), 0755);
    for (const auto& [name, body] : oldModules) writeFile(modules + "/" + name, body);
  }
  // Serves a release archive of `files` (paths under the program folder).
  void serveRelease(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string stage = tmp.file("release");
    std::filesystem::remove_all(stage);
    for (const auto& [path, body] : files) {
      std::filesystem::create_directories(std::filesystem::path(stage + "/tavrel-1.4.0/" + path).parent_path());
      writeFile(stage + "/tavrel-1.4.0/" + path, body);
    }
    std::filesystem::create_directories(stage + "/tavrel-1.4.0/lib/tavrel");
    const std::string archive = tmp.file("tavrel-1.4.0.tar.gz");
    const std::string cmd = "tar -C '" + stage + "' -czf '" + archive + "' tavrel-1.4.0";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = fs::readFile(archive).value();
    server.setFile("/update/files/tavrel-1.4.0.tar.gz", bytes);
    server.setManifest(makeManifest("1.4.0", artifactEntry("files/tavrel-1.4.0.tar.gz", bytes)));
  }
  int runOld() { return runAndWait({target, server.manifestURL(), certs.caFile, tmp.file("config")}, 60s, output); }
  // Nothing but the installed names is left in bin/ and lib/.
  void expectNothingBeside() const {
    std::set<std::string> bin, lib;
    for (const auto& e : std::filesystem::directory_iterator(root + "/bin")) bin.insert(e.path().filename().string());
    for (const auto& e : std::filesystem::directory_iterator(root + "/lib")) lib.insert(e.path().filename().string());
    EXPECT_EQ(bin, std::set<std::string>{"tavrel"});
    EXPECT_EQ(lib, std::set<std::string>{"tavrel"});
  }
};

TEST(Swap, AProgramFolderReplacesTheProgramAndItsModulesTogether) {
  ProgramFolderInstall in;
  in.serveRelease({{"bin/tavrel", in.script}, {"lib/tavrel/tavrel-window.so", "new window"},
                   {"lib/tavrel/tavrel-render.so", "new render"}});
  ASSERT_EQ(in.runOld(), 0) << fs::readFile(in.output).value_or("");
  for (int i = 0; i < 600 && !fs::exists(in.marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(in.marker)) << "the new version did not run\n" << fs::readFile(in.output).value_or("");
  EXPECT_EQ(fs::readFile(in.marker).value(), "--after-update\ntwo words\n-x\n");
  EXPECT_EQ(fs::readFile(in.target).value(), in.script);
  struct stat st{};
  ASSERT_EQ(::stat(in.target.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The module folder is the release's, exactly: a module the old version
  // had and the new one has not is gone with it.
  const std::map<std::string, std::string> want = {{"tavrel-window.so", "new window"},
                                                   {"tavrel-render.so", "new render"}};
  EXPECT_EQ(filesIn(in.modules), want);
  in.expectNothingBeside();
}

// The release's module folder holds what no module folder may (a folder):
// the swap fails after the new executable was already copied beside the
// old one, and the installation is the old pair, with nothing left beside.
TEST(Swap, AFailedSwapLeavesTheOldProgramAndModules) {
  ProgramFolderInstall in;
  in.serveRelease({{"bin/tavrel", in.script}, {"lib/tavrel/tavrel-window.so", "new window"},
                   {"lib/tavrel/nested/tavrel-compose.so", "new compose"}});
  const std::string old = fs::readFile(in.target).value();
  ASSERT_EQ(in.runOld(), 0) << fs::readFile(in.output).value_or("");
  bool failed = false;
  for (int i = 0; i < 600 && !failed; ++i) {
    std::this_thread::sleep_for(50ms);
    failed = fs::readFile(in.output).value_or("").find("msg=\"update: swap failed\"") != std::string::npos;
  }
  ASSERT_TRUE(failed) << fs::readFile(in.output).value_or("");
  EXPECT_FALSE(fs::exists(in.marker)) << "a new version was started";
  EXPECT_EQ(fs::readFile(in.target).value(), old);
  EXPECT_EQ(filesIn(in.modules), in.oldModules);
  in.expectNothingBeside();
}

}  // namespace
}  // namespace tavrel::updates
