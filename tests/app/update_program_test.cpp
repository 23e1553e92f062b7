// The whole-application update, through the test-only build of the real
// program (updates on, update host and CA from the environment): a copy is
// installed in a temporary folder, started headless with private folders,
// driven over its loopback bridge, and updated from a local HTTPS update
// server whose newer artifact is a small script that records its
// arguments. The old process must exit, the installed file must be
// replaced and the new version started with the original arguments.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/program_helpers.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "model/model.hpp"
#include "bridge/bridge.hpp"
#include "bridge/helpers.hpp"
#include "support/support.hpp"
#include "updates/fixture.hpp"
#include "updates/updates.hpp"

#ifndef TAVREL_UPDATETEST_BINARY
#error "TAVREL_UPDATETEST_BINARY must name the program under test"
#endif

namespace tavrel::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using updates::Snapshot;

std::string readAll(const std::string& path) {
  auto t = fs::readFile(path);
  return t ? *t : std::string();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// An installation of the program with its user's folders, an update server
// with a test CA, and a newer release (1.4.0) whose artifact is a script
// that writes its arguments, one per line, to `marker`.
struct Installation {
  testsupport::TempDir dir{"update-program"};
  testsupport::TestCerts certs = testsupport::MakeTestCerts(dir.path());
  std::unique_ptr<updates::testing::UpdateServer> server = std::make_unique<updates::testing::UpdateServer>(certs);
  // An installation folder whose name a shell or a format string would
  // misread, laid out as an installed program: bin/tavrel beside
  // lib/tavrel/, which holds the build's modules.
  std::string install = dir.file("inst all %s 'q'");
  std::string target = install + "/bin/tavrel";
  std::string config = dir.file("config"), runtime = dir.file("run"), home = dir.file("home"), tmp = dir.file("tmp");
  std::string marker = dir.file("marker");
  std::string manifestURL = server->manifestURL();
  std::string script;
  // The program's arguments, handed on to the new version.
  std::vector<std::string> args = {"--headless", "--url-file", dir.file("run/entry-url"), "two words", "50% 'q' \"x\"",
                                   "-x"};

  Installation() {
    for (const auto& d : {install + "/bin", install + "/lib", config, runtime, home, tmp, home + "/Documents"})
      stdfs::create_directories(d);
    stdfs::copy(TAVREL_BUILD_MODULE_DIR, install + "/lib/tavrel", stdfs::copy_options::recursive);
    ::chmod(runtime.c_str(), 0700);
    writeText(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    stdfs::copy_file(TAVREL_UPDATETEST_BINARY, target);
    ::chmod(target.c_str(), 0755);
    script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
    server->setFile("/update/files/tavrel-1.4.0", script);
    // No platform or architecture: the entry fits whatever host runs this.
    json::Object entry = updates::testing::artifactEntry("files/tavrel-1.4.0", script);
    updates::testing::eraseKey(entry, "platform");
    updates::testing::eraseKey(entry, "arch");
    server->setManifest(updates::testing::makeManifest("1.4.0", entry));
  }
  std::string cacheDir() const { return updates::CacheDir(config, target); }
  std::string expectedMarker() const {
    std::string want;
    for (const auto& a : args) want += a + "\n";
    return want;
  }
  // Waits for the new version's marker.
  bool waitMarker(std::chrono::seconds limit = 60s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return fs::exists(marker);
  }
};

// One run of the installed program.
class Program {
 public:
  explicit Program(const Installation& in) : urlFile_(in.args[2]) {
    static int runs = 0;
    logPath_ = in.dir.file("log-" + std::to_string(++runs) + ".txt");
    ::unlink(urlFile_.c_str());
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", in.config},         {"XDG_RUNTIME_DIR", in.runtime},
        {"HOME", in.home},                      {"TMPDIR", in.tmp},
        {"TAVREL_UPDATE_MANIFEST_URL", in.manifestURL}, {"TAVREL_UPDATE_CA_FILE", in.certs.caFile}};
    std::vector<std::string> argv = {in.target};
    for (const auto& a : in.args) argv.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("FRONTEND_DEVSERVER_URL");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ready_ = waitForURL();
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string log() const { return readAll(logPath_); }

  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return waitExit();
  }
  // The exit status, or -1 when the process did not end in time.
  int waitExit(std::chrono::seconds timeout = 120s) { return testing::waitExitStatus(pid_, exited_, timeout); }

  using Answer = testing::Answer;
  Answer call(std::string_view service, std::string_view method, const std::string& args = "[]") {
    return testing::callBridge(port_, token_, service, method, args);
  }
  // A call that must succeed.
  std::string ok(std::string_view service, std::string_view method, const std::string& args = "[]") {
    return testing::callBridgeOK(port_, token_, service, method, args);
  }
  Snapshot snapshot() {
    auto s = json::Unmarshal<Snapshot>(ok("UpdaterService", "GetSnapshot"));
    EXPECT_TRUE(s);
    return s ? *s : Snapshot{};
  }
  // Polls the update snapshot until its status is `status`.
  Snapshot waitStatus(const std::string& status, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Snapshot s;
    while (std::chrono::steady_clock::now() < end) {
      s = snapshot();
      if (s.Status == status) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "update status stayed " << s.Status << " (" << s.Error << "), wanted " << status << "\n" << log();
    return s;
  }

 private:
  bool waitForURL() { return testing::waitEntryURL(urlFile_, pid_, exited_, port_, token_); }

  std::string urlFile_, logPath_, token_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool ready_ = false;
  uint16_t port_ = 0;
};

// The installed file is the new release, executable, with nothing left
// beside it; the release carries no modules, so the installed ones stay.
void expectSwapped(const Installation& in) {
  EXPECT_EQ(readAll(in.target), in.script);
  struct stat st{};
  ASSERT_EQ(::stat(in.target.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  std::vector<std::string> entries;
  for (const auto& e : stdfs::directory_iterator(in.install + "/bin")) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"tavrel"});
  std::vector<std::string> modules, built;
  for (const auto& e : stdfs::directory_iterator(in.install + "/lib/tavrel")) modules.push_back(e.path().filename().string());
  for (const auto& e : stdfs::directory_iterator(TAVREL_BUILD_MODULE_DIR)) built.push_back(e.path().filename().string());
  std::sort(modules.begin(), modules.end());
  std::sort(built.begin(), built.end());
  EXPECT_EQ(modules, built);
}

TEST(UpdateProgram, InstallThroughTheBridgeSwapsTheExecutableAndStartsTheNewVersion) {
  Installation in;
  // The artifact is held back until the page's event stream is open, so
  // the download and its staging are seen as "update:changed" events.
  in.server->gate.close();
  Program p(in);
  ASSERT_TRUE(p.ready()) << p.log();
  bridge::testing::SSEReader sse(p.port(), p.token());
  ASSERT_TRUE(sse.waitOpen());
  for (int i = 0; i < 1200 && in.server->gate.waiting.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(in.server->gate.waiting.load(), 0) << "the start-up flow did not ask for the artifact\n" << p.log();
  in.server->gate.open();

  Snapshot ready = p.waitStatus("ready");
  EXPECT_TRUE(ready.Ready);
  EXPECT_EQ(ready.Version, "1.4.0");
  EXPECT_EQ(ready.CurrentVersion, "1.3.0");
  EXPECT_FALSE(ready.Deferred);
  EXPECT_TRUE(fs::exists(fs::join(in.cacheDir(), "pending.json")));

  // The page saw the download and the staging, in order, with growing
  // revisions.
  std::vector<Snapshot> seen;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    seen.clear();
    for (const auto& e : sse.events()) {
      if (e.topic != "update:changed") continue;
      auto s = json::Unmarshal<Snapshot>(e.data);
      ASSERT_TRUE(s) << e.data;
      seen.push_back(*s);
    }
    if (!seen.empty() && seen.back().Status == "ready") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Status, "ready");
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Snapshot& s) {
    return s.Status == "downloading" && s.Version == "1.4.0";
  }));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].Revision, seen[i - 1].Revision);

  auto installed = json::Unmarshal<Snapshot>(p.ok("UpdaterService", "Install"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Status, "installing");
  EXPECT_EQ(p.waitExit(), 0) << "the old process must quit after the helper is ready\n" << p.log();

  ASSERT_TRUE(in.waitMarker()) << "the new version did not run\n" << p.log();
  EXPECT_EQ(readAll(in.marker), in.expectedMarker());
  expectSwapped(in);
  const std::string log = p.log();
  EXPECT_THAT(log, HasSubstr("update: restart and apply"));
  EXPECT_THAT(log, HasSubstr("update: executable replaced"));
}

TEST(UpdateProgram, StagedReleaseIsRestoredFromTheCacheWithoutTheServer) {
  Installation in;
  {
    Program first(in);
    ASSERT_TRUE(first.ready()) << first.log();
    first.waitStatus("ready");
    EXPECT_EQ(first.stop(), 0);
  }
  EXPECT_EQ(in.server->fileHits(), 1);
  in.server.reset();  // nothing answers on the update host any more

  Program second(in);
  ASSERT_TRUE(second.ready()) << second.log();
  Snapshot s = second.waitStatus("ready");
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Version, "1.4.0");
  EXPECT_EQ(s.Error, "");
  EXPECT_THAT(second.log(), HasSubstr("update: restore cached release"));
  // What the cache restored is installed like a fresh download.
  auto installed = json::Unmarshal<Snapshot>(second.ok("UpdaterService", "Install"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Status, "installing");
  EXPECT_EQ(second.waitExit(), 0) << second.log();
  ASSERT_TRUE(in.waitMarker()) << second.log();
  EXPECT_EQ(readAll(in.marker), in.expectedMarker());
  expectSwapped(in);
}

TEST(UpdateProgram, DeferredReleaseIsInstalledRightAfterTheNextStart) {
  Installation in;
  {
    Program first(in);
    ASSERT_TRUE(first.ready()) << first.log();
    first.waitStatus("ready");
    auto deferred = json::Unmarshal<Snapshot>(first.ok("UpdaterService", "Defer"));
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->Status, "ready");
    EXPECT_TRUE(deferred->Deferred);
    EXPECT_EQ(first.stop(), 0);
    // Deferring installs nothing in this run.
    EXPECT_FALSE(fs::exists(in.marker));
    EXPECT_EQ(readAll(in.target), readAll(TAVREL_UPDATETEST_BINARY));
  }
  in.server.reset();

  // The next launch restores the release and installs it on its own.
  Program second(in);
  EXPECT_EQ(second.waitExit(), 0) << second.log();
  ASSERT_TRUE(in.waitMarker()) << second.log();
  EXPECT_EQ(readAll(in.marker), in.expectedMarker());
  expectSwapped(in);
  const std::string log = second.log();
  EXPECT_THAT(log, HasSubstr("update: restore cached release"));
  EXPECT_THAT(log, HasSubstr("update: restart and apply"));
}

TEST(UpdateProgram, FailingSaveBeforeRestartKeepsTheProgramAndTheProject) {
  Installation in;
  Program p(in);
  ASSERT_TRUE(p.ready()) << p.log();
  p.ok("StoreService", "NewProject");
  auto project = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  ASSERT_TRUE(project);
  project->Name = "Kept";
  p.ok("StoreService", "SetProject", "[" + *json::Marshal(*project) + "]");
  p.waitStatus("ready");

  // The project folder is replaced by a plain file, so the save before the
  // restart cannot write (whatever the test's privileges).
  const std::string folder = project->OutputDir;
  const std::string aside = in.dir.file("aside");
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& e : stdfs::directory_iterator(folder))
    if (e.is_regular_file()) before.emplace_back(e.path().filename().string(), readAll(e.path().string()));
  ASSERT_FALSE(before.empty());
  stdfs::rename(folder, aside);
  writeText(folder, "not a folder");

  Program::Answer failed = p.call("UpdaterService", "Install");
  EXPECT_NE(failed.status, 200);
  EXPECT_THAT(failed.body, HasSubstr("save before update: "));
  Snapshot s = p.snapshot();
  EXPECT_EQ(s.Status, "error");
  EXPECT_TRUE(s.Ready);
  EXPECT_FALSE(s.Deferred);
  EXPECT_THAT(s.Error, HasSubstr("save before update: "));
  // Still running, the old program, the open project and its files as they were.
  EXPECT_EQ(readAll(in.target), readAll(TAVREL_UPDATETEST_BINARY));
  auto still = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Name, "Kept");
  EXPECT_EQ(still->OutputDir, folder);
  for (const auto& [name, text] : before) EXPECT_EQ(readAll(aside + "/" + name), text) << name;

  // Once the folder is back, the same release installs.
  stdfs::remove(folder);
  stdfs::rename(aside, folder);
  auto installed = json::Unmarshal<Snapshot>(p.ok("UpdaterService", "Install"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Status, "installing");
  EXPECT_EQ(p.waitExit(), 0) << p.log();
  ASSERT_TRUE(in.waitMarker()) << p.log();
  expectSwapped(in);
}

}  // namespace
}  // namespace tavrel::app
