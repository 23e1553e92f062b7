// The real program, headless, as a user's page or a tool sees it: started
// as a child process with private configuration, runtime and home folders,
// reached over its loopback bridge, and stopped with a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/program_helpers.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "media/fixture.hpp"
#include "model/model.hpp"
#include "bridge/bridge.hpp"
#include "bridge/helpers.hpp"
#include "speech/fake_service.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

#ifndef TAVREL_BINARY
#error "TAVREL_BINARY must name the program under test"
#endif

namespace tavrel::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using media::testing::TempDir;
using ::testing::HasSubstr;

// Compares the build macro's text with "true", so any other text counts as a non-dev build. The
// two tests that override the service origin skip themselves when this is false.
bool devBuild() { return std::string_view(TAVREL_DEV_BUILD_TEXT) == "true"; }

// A file that cannot be read gives the same empty string as an empty file, so pollers and log
// checks need no separate error path.
std::string readAll(const std::string& path) {
  auto t = fs::readFile(path);
  return t ? *t : std::string();
}

// One run of the program. The folders outlive runs, so a second Program
// over the same Home sees what the first one saved.
struct Home {
  TempDir dir;
  // Normalises the path because tests compare it as text with paths the program logs or returns,
  // where a stray "." or doubled slash would break the match.
  std::string at(const std::string& name) const {
    return stdfs::path(dir.file(name)).lexically_normal().string();
  }
  std::string config() const { return at("config"); }
  std::string runtime() const { return at("run"); }
  std::string home() const { return at("home"); }
  std::string tmp() const { return at("tmp"); }
  Home() {
    for (const auto& d : {config(), runtime(), home(), tmp(), home() + "/Documents"}) stdfs::create_directories(d);
    ::chmod(runtime().c_str(), 0700);
    // The program expands $HOME from the HOME that Program sets, so new projects land in this
    // Home's Documents folder and not in that of the user running the tests. The SetProject test
    // checks this through OutputDir.
    media::testing::writeFile(config() + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  }
};

// Owns one child process from fork to reaping. The port and token come from the entry URL file, so
// the call methods work only after a successful wait, in the constructor or in attach(). Whichever
// wait reaps the child sets exited_, which tells the destructor to leave the pid alone.
class Program {
 public:
  // Pass waitReady as false when the run should exit early or writes its URL somewhere else; the
  // test then uses waitExit() or attach(). A given args list replaces the default, so leaving out
  // "--headless" starts a window.
  Program(const Home& h, std::vector<std::pair<std::string, std::string>> env = {}, bool waitReady = true,
          std::vector<std::string> args = {"--headless"})
      : home_(h) {
    // Counts across all runs of the test process, so two Programs over one Home write separate
    // logs, such as log-1.txt and log-2.txt, and neither truncates the other's.
    static int runs = 0;
    logPath_ = h.dir.file("log-" + std::to_string(++runs) + ".txt");
    // The old file is deleted before the fork, otherwise waitForURL() could read the port and
    // token of an earlier run that was killed. A second Program over the same Home also deletes
    // the file of a first that still runs, so the first must have read it by then.
    urlFile_ = h.runtime() + "/tavrel/entry-url";
    ::unlink(urlFile_.c_str());
    // The defaults go in front of the caller's entries. The child applies the list in order and
    // overwrites, so a caller's value wins: passing XDG_RUNTIME_DIR replaces h.runtime().
    env.insert(env.begin(), {{"XDG_CONFIG_HOME", h.config()},
                             {"XDG_RUNTIME_DIR", h.runtime()},
                             {"HOME", h.home()},
                             {"XDG_DATA_HOME", h.home() + "/.local/share"},
                             {"XDG_CACHE_HOME", h.home() + "/.cache"},
                             {"TMPDIR", h.tmp()}});
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard output and error share one open file and so one offset; their lines follow each
      // other in the log and do not overwrite one another.
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      // Runs after the two unsetenv calls, so a DISPLAY given by a window test survives while one
      // inherited from the developer's session does not.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(TAVREL_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      // execv needs the terminating null pointer and returns only on failure. The child then
      // leaves through _exit with 127, which skips the exit handlers and buffered output it
      // inherited from the test process.
      argv.push_back(nullptr);
      ::execv(TAVREL_BINARY, argv.data());
      ::_exit(127);
    }
    // Blocks for up to a minute. ready() stays false both when time ran out and when the program
    // ended first, which is why the tests print the log on failure.
    if (waitReady) ready_ = waitForURL();
  }
  // Cleans up after a test that returned early. The pid_ check matters because kill(-1, ...) would
  // signal every process it may, and the exited_ check because the system may reuse a reaped pid.
  // The blocking waitpid leaves no zombie behind.
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  // Reads the port and token from `file` (a run with --url-file).
  bool attach(const std::string& file) {
    // The file is not deleted first, so a caller that reuses a path must remove it before starting
    // the run. urlFile() returns this path from here on.
    urlFile_ = file;
    ready_ = waitForURL();
    return ready_;
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string log() const { return readAll(logPath_); }
  const std::string& urlFile() const { return urlFile_; }

  // Sends `sig` and waits for the exit status (-1 when it did not end).
  int stop(int sig = SIGTERM, std::chrono::seconds timeout = 120s) {
    ::kill(pid_, sig);
    // A clean quit gives the program's own status, while death by a signal gives 128 plus its
    // number: SIGKILL gives 128 + 9 = 137.
    return waitExit(timeout);
  }
  // Works once per run. After the child is reaped waitpid no longer finds it, so another call
  // would poll for the whole timeout and return -1.
  int waitExit(std::chrono::seconds timeout = 120s) { return testing::waitExitStatus(pid_, exited_, timeout); }

  using Answer = testing::Answer;
  Answer call(std::string_view service, std::string_view method, const std::string& args = "[]") {
    return testing::callBridge(port_, token_, service, method, args);
  }
  // A call that must succeed.
  std::string ok(std::string_view service, std::string_view method, const std::string& args = "[]") {
    // A status other than 200 records a non-fatal failure and the body is still returned, so the
    // test runs on and has to check what it parses from it.
    return testing::callBridgeOK(port_, token_, service, method, args);
  }

 private:
  // May reap the child as a side effect: when the program ends before writing its URL, exited_ is
  // set here and no later wait is needed.
  bool waitForURL() { return testing::waitEntryURL(urlFile_, pid_, exited_, port_, token_); }

  const Home& home_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool ready_ = false;
  std::string logPath_, urlFile_, token_;
  uint16_t port_ = 0;
};

// Quotes and escapes the text so that it can be spliced into the JSON argument array of a call, as
// in "[" + jsonText(path) + "]".
std::string jsonText(const std::string& s) { return *json::Marshal(s); }

// Looks the key up in the raw JSON, since the data part of an event has a different type for each
// topic. A payload without a top-level "revision" gives 0.
uint64_t revisionOf(const std::string& payload) {
  auto v = json::Parse(payload);
  for (const auto& [k, val] : v->asObject()) {
    if (k == "revision") return static_cast<uint64_t>(val.asNumber());
  }
  return 0;
}

TEST(Program, HeadlessServesTheIdleSnapshotAndKeepsTheTokenPrivate) {
  Home h;
  Program p(h);
  ASSERT_TRUE(p.ready()) << p.log();
  struct stat st {};
  ASSERT_EQ(::stat(p.urlFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::dirName(p.urlFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto snap = json::Unmarshal<model::StateSnapshot>(p.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->HasProject);
  EXPECT_EQ(snap->Workflow.Mode, "idle");
  EXPECT_EQ(snap->Workflow.Phase, "idle");
  EXPECT_EQ(p.ok("SystemService", "Platform"), "\"linux\"");
  EXPECT_EQ(p.ok("UpdaterService", "State"), "\"disabled\"");
  EXPECT_EQ(p.ok("AppService", "LoadLastProject"), "false");

  // Without the token the bridge refuses.
  httplib::Client c(bridge::OwnLoopbackAddress(), p.port());
  auto res = c.Post(("/api/call/" + std::to_string(bridge::MethodID("StoreService", "GetSnapshot"))).c_str(), "[]",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  EXPECT_EQ(p.stop(), 0);
  const std::string log = p.log();
  EXPECT_THAT(log, HasSubstr("startup: last project restore complete\" loaded=false"));
  EXPECT_THAT(log, HasSubstr("path=" + p.urlFile()));
  EXPECT_EQ(log.find(p.token()), std::string::npos) << "the launch token must never be logged";
  EXPECT_EQ(log.find("shutdown:"), std::string::npos) << "nothing to cancel or save";
  EXPECT_FALSE(fs::exists(p.urlFile())) << "the entry URL dies with the program";
}

TEST(Program, SetProjectThroughTheBridgeEmitsOrderedEventsOfOneRevision) {
  Home h;
  Program p(h);
  ASSERT_TRUE(p.ready()) << p.log();
  bridge::testing::SSEReader sse(p.port(), p.token());
  ASSERT_TRUE(sse.waitOpen());

  p.ok("StoreService", "NewProject");
  auto project = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  ASSERT_TRUE(project);
  EXPECT_THAT(project->OutputDir, HasSubstr(h.home() + "/Documents/"));
  ASSERT_TRUE(sse.waitEvents(1));
  const size_t before = sse.events().size();

  project->Name = "Events";
  project->TargetTimeSec = 42;
  p.ok("StoreService", "SetProject", "[" + *json::Marshal(*project) + "]");
  ASSERT_TRUE(sse.waitEvents(before + 2));
  // The commit's events arrive together; wait for the workflow event.
  std::vector<bridge::testing::SSEReader::Event> mine;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto all = sse.events();
    mine.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (!mine.empty() && mine.back().topic == "workflow:updated") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.front().topic, "project:updated");
  EXPECT_EQ(mine.back().topic, "workflow:updated");
  for (const auto& e : mine) EXPECT_EQ(revisionOf(e.data), revisionOf(mine.front().data)) << e.topic;
  auto payload = json::Unmarshal<model::StateEvent<model::ProjectData>>(mine.front().data);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Data.Name, "Events");
  EXPECT_THAT(p.log(), HasSubstr("service: SetProject\" name=Events"));
  EXPECT_EQ(p.stop(), 0);
}

TEST(Program, RestoresTheLastProjectBeforeTheFirstRequest) {
  Home h;
  std::string dir;
  {
    Program first(h);
    ASSERT_TRUE(first.ready()) << first.log();
    first.ok("StoreService", "NewProject");
    auto project = json::Unmarshal<model::ProjectData>(first.ok("StoreService", "GetProject"));
    project->Name = "Restored";
    first.ok("StoreService", "SetProject", "[" + *json::Marshal(*project) + "]");
    dir = project->OutputDir;
    // Uses SIGINT where most tests use SIGTERM, so both signals are shown to end in a clean exit.
    // The first run must be over before the second starts, as one data folder admits one running
    // program.
    EXPECT_EQ(first.stop(SIGINT), 0);
  }
  Program second(h);
  ASSERT_TRUE(second.ready()) << second.log();
  // The very first request already sees the restored project.
  auto snap = json::Unmarshal<model::StateSnapshot>(second.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->HasProject);
  EXPECT_EQ(snap->Project.Name, "Restored");
  EXPECT_EQ(snap->Project.OutputDir, dir);
  EXPECT_EQ(second.ok("AppService", "LoadLastProject"), "true");
  EXPECT_EQ(second.ok("AppService", "ActiveRoot"), jsonText(dir));
  const std::string log = second.log();
  // Offsets in the log stand for order in time. The npos check comes first because npos is larger
  // than any offset and would let the order check below pass without the line being there.
  const size_t restored = log.find("startup: last project restore complete\" loaded=true");
  ASSERT_NE(restored, std::string::npos) << log;
  EXPECT_GT(restored, log.find("shell: bridge listening")) << "the bridge listens first; the restore follows";
  EXPECT_EQ(second.stop(), 0);
}

TEST(Program, AnswersWhileTheLastProjectsSourceIsHashedAndQuitsAtOnceMeanwhile) {
  Home h;
  std::string dir, source = h.dir.file("talk.mp4");
  {
    Program first(h);
    ASSERT_TRUE(first.ready()) << first.log();
    first.ok("StoreService", "NewProject");
    auto project = json::Unmarshal<model::ProjectData>(first.ok("StoreService", "GetProject"));
    ASSERT_TRUE(project);
    // The source is small while the first run takes it in, so that run stays quick. It is
    // stretched to 8,589,934,592 bytes only after that run has ended and saved.
    media::testing::writeFile(source, "a small source");
    project->VideoPath = source;
    first.ok("StoreService", "SetProject", "[" + *json::Marshal(*project) + "]");
    dir = project->OutputDir;
    EXPECT_EQ(first.stop(), 0);
  }
  // The source grows to 8 GiB (sparse): the next start hashes it for seconds.
  ASSERT_EQ(::truncate(source.c_str(), int64_t(8) << 30), 0);
  // The pointer file is what leads the next start to the project. Its content is kept here to show
  // that a quit in the middle of a restore neither clears nor rewrites it.
  const std::string pointer = h.config() + "/tavrel/last_project";
  const std::string before = readAll(pointer);

  Program second(h);
  ASSERT_TRUE(second.ready()) << second.log();
  EXPECT_EQ(second.ok("SystemService", "Platform"), "\"linux\"");
  // This prefix is shared by the "complete" and the "stopped by quit" messages, so its absence
  // shows that the restore has not ended either way.
  EXPECT_EQ(second.log().find("startup: last project restore"), std::string::npos)
      << "answered while the restore still runs";
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(second.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 20s) << "the hash is cancelled, not waited for";
  const std::string log = second.log();
  EXPECT_THAT(log, HasSubstr("startup: last project restore stopped by quit"));
  // A restore stopped by the user is not an error, so the failure message must not appear next to
  // the "stopped by quit" one.
  EXPECT_EQ(log.find("restoring last project failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("shutdown:"), std::string::npos) << log;
  EXPECT_EQ(readAll(pointer), before) << "the next start restores the same project";
}

// Opens a project with a one-minute clip and starts rendering it; returns
// once ffmpeg reports progress inside the clip.
model::ProjectData startLongRender(Program& p, const Home& h) {
  model::ProjectData project;
  p.ok("StoreService", "NewProject");
  auto got = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  EXPECT_TRUE(got);
  if (!got) return project;
  project = *got;
  // Long enough that the render is still running when the quit comes.
  project.VideoPath = media::testing::makeSource(h.dir, "talk.mp4", 60, 640, 360, true);
  project.TargetTimeSec = 60;
  p.ok("StoreService", "SetProject", "[" + *json::Marshal(project) + "]");
  model::Clip clip;
  clip.Index = 1;
  clip.StartMs = 0;
  clip.EndMs = 60000;
  clip.Status = "pending";
  clip.Segments = {{"c1", 0, 30000, "first half"}, {"c2", 30000, 60000, "second half"}};
  p.ok("StoreService", "SetClips", "[" + *json::Marshal(std::vector<model::Clip>{clip}) + "]");

  bridge::testing::SSEReader sse(p.port(), p.token());
  EXPECT_TRUE(sse.waitOpen());
  p.ok("StoreService", "StartStage", R"(["rendering"])");
  bool rendering = false;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!rendering && std::chrono::steady_clock::now() < end) {
    for (const auto& e : sse.events()) {
      if (e.topic != "job:progress") continue;
      auto prog = json::Unmarshal<model::JobProgress>(e.data);
      if (prog && prog->ClipPct > 0 && prog->ClipPct < 1) rendering = true;
    }
    if (!rendering) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(rendering) << "no render progress seen";
  return project;
}

// What a quit during that render must leave: the job cancelled, the
// project saved, no clip promoted, and a next launch that restores it.
// `after` is the log written from the quit on.
void expectCancelledAndSaved(const std::string& after, const model::ProjectData& project, const Home& h) {
  EXPECT_THAT(after, HasSubstr("store: cancel requested"));
  EXPECT_THAT(after, HasSubstr("store: wrote"));
  EXPECT_THAT(after, HasSubstr(project.OutputDir + "/project.json"));
  EXPECT_EQ(after.find("shutdown:"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(project.OutputDir + "/rendered/clip_001.mp4")) << "a cancelled render promotes nothing";

  // Starts over the same Home, so the caller must already have waited for the first program to
  // exit; otherwise this start would be turned away.
  Program next(h);
  ASSERT_TRUE(next.ready()) << next.log();
  auto snap = json::Unmarshal<model::StateSnapshot>(next.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->HasProject);
  EXPECT_EQ(snap->Project.VideoPath, project.VideoPath);
  ASSERT_EQ(snap->Clips.size(), 1u);
  EXPECT_NE(snap->Workflow.Phase, "working");
  EXPECT_EQ(next.stop(), 0);
}

TEST(Program, SigtermDuringARenderCancelsItAndSavesTheProject) {
  Home h;
  Program p(h);
  ASSERT_TRUE(p.ready()) << p.log();
  const model::ProjectData project = startLongRender(p, h);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(p.stop(SIGTERM), 0);
  const std::string log = p.log();
  // Cuts the log at the quit, so that a save logged while the project was being set up cannot pass
  // for the save on shutdown.
  const size_t quit = log.find("shell: quit signal received");
  ASSERT_NE(quit, std::string::npos) << log;
  expectCancelledAndSaved(log.substr(quit), project, h);
}

TEST(Program, ClosingTheWindowDuringARenderCancelsItAndSavesTheProject) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  Home h;
  const std::string urlFile = h.at("window-url");
  // The URL goes to a path of the test's choosing, so the constructor must not wait at the default
  // one. The display server is declared before the program and so outlives it.
  Program p(h, {{"DISPLAY", x.display()}}, false, {"--url-file", urlFile});
  // The window run writes the entry URL only because it was asked to.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(urlFile) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.attach(urlFile)) << p.log();
  EXPECT_THAT(p.log(), HasSubstr("headless=false"));
  const model::ProjectData project = startLongRender(p, h);
  ASSERT_FALSE(HasFailure());
  // The page's close button.
  const size_t before = p.log().size();
  p.ok("SystemService", "Close");
  EXPECT_EQ(p.waitExit(), 0);
  expectCancelledAndSaved(p.log().substr(before), project, h);
}

TEST(Program, TheWindowComesBackOnItsPortSoThePageKeepsItsStoredSettings) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  Home h;
  const std::string urlFile = h.at("window-url");
  // Deletes the URL file first, since the constructor clears only the default path; a stale file
  // would hand back the first run's port and make the comparison pass for nothing. Port 0 reports
  // failure, as ASSERT cannot be used in a lambda that returns a value.
  auto windowRun = [&]() -> uint16_t {
    ::unlink(urlFile.c_str());
    Program p(h, {{"DISPLAY", x.display()}}, false, {"--url-file", urlFile});
    if (!p.attach(urlFile)) {  // waits for the file
      ADD_FAILURE() << p.log();
      return 0;
    }
    p.ok("SystemService", "Close");
    EXPECT_EQ(p.waitExit(), 0) << p.log();
    return p.port();
  };
  const uint16_t first = windowRun();
  ASSERT_NE(first, 0);
  const std::string webData = h.home() + "/.local/share/tavrel/webview";
  struct stat st {};
  ASSERT_EQ(::stat(webData.c_str(), &st), 0) << "no web data folder";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Browser storage is kept per origin, and the port is part of the origin. On another port the
  // page would find its stored settings empty.
  EXPECT_EQ(windowRun(), first);

  // A headless run leaves the saved port alone.
  ::unlink(urlFile.c_str());
  Program headless(h);
  ASSERT_TRUE(headless.ready()) << headless.log();
  EXPECT_EQ(headless.stop(), 0);
  // The file must still hold the first window run's port followed by a newline, whatever port the
  // headless run listened on.
  EXPECT_EQ(readAll(webData + "/port"), std::to_string(first) + "\n");
}

TEST(Program, VersionBesideAnotherArgumentStartsTheProgram) {
  Home h;
  Program p(h, {}, true, {"--version", "--headless"});
  ASSERT_TRUE(p.ready()) << p.log();
  EXPECT_EQ(p.stop(), 0);
  EXPECT_THAT(p.log(), HasSubstr("app: starting"));
  // The expected text is six characters with its newline, so this compares the start of the log
  // with what a bare version printout would be.
  EXPECT_NE(p.log().substr(0, 6), "1.3.0\n");
}

TEST(Program, InvalidServiceOriginExitsBeforeServing) {
  if (!devBuild()) GTEST_SKIP() << "the origin override is honoured by dev builds only";
  Home h;
  // An origin is a scheme, a host and an optional port; the "/y" path makes this one invalid. No
  // URL file will appear, so the constructor does not wait for one.
  Program p(h, {{"TAVREL_SERVICE_ORIGIN", "https://x/y"}}, false);
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_THAT(p.log(), HasSubstr("invalid server configuration"));
  EXPECT_FALSE(fs::exists(p.urlFile()));
}

// One running program per user data folder: a second headless start ends
// with status 2 naming the first; a killed first blocks nothing; another
// data folder beside the same runtime folder is another user's program.
TEST(Program, OneRunningProgramPerDataFolder) {
  Home h;
  Program first(h);
  ASSERT_TRUE(first.ready()) << first.log();

  // Not waiting for readiness is essential here, as this run is expected to exit. Status 2 sets it
  // apart from the 1 of a bad configuration and the 127 of a failed exec.
  Program second(h, {}, false);
  EXPECT_EQ(second.waitExit(60s), 2) << second.log();
  const std::string said = second.log();
  EXPECT_THAT(said, HasSubstr("tavrel: already running as pid " + std::to_string(first.pid()) + " for " +
                              h.config() + "/tavrel; not starting another\n"));
  EXPECT_EQ(said.find("shell: bridge listening"), std::string::npos) << "the second serves nothing";
  EXPECT_EQ(first.ok("AppService", "LoadLastProject"), "false") << "the first runs on";

  Home otherUser;
  const std::string otherURL = otherUser.at("url");
  // The caller's XDG_RUNTIME_DIR overrides this Home's own, so the two programs share a runtime
  // folder but not a data folder. A separate URL file keeps this run's port and token apart from
  // the first's.
  Program beside(otherUser, {{"XDG_RUNTIME_DIR", h.runtime()}}, false, {"--headless", "--url-file", otherURL});
  ASSERT_TRUE(beside.attach(otherURL)) << beside.log();
  EXPECT_EQ(beside.stop(), 0);

  // SIGKILL leaves the program no chance to tidy up, so the next start has to cope with whatever
  // the dead holder left behind.
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  Program next(h);
  ASSERT_TRUE(next.ready()) << "a killed holder must not block a start\n" << next.log();
  EXPECT_EQ(next.stop(), 0);
}

// A second start with a window hands over to the running window and ends.
TEST(Program, ASecondWindowedStartRaisesTheRunningWindow) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  Home h;
  const std::string urlFile = h.at("window-url");
  Program first(h, {{"DISPLAY", x.display()}}, false, {"--url-file", urlFile});
  ASSERT_TRUE(first.attach(urlFile)) << first.log();
  // The explicit empty list drops the default "--headless". With a window the second start
  // succeeds with 0 after handing over, where a headless one ends with 2.
  Program second(h, {{"DISPLAY", x.display()}}, false, {});
  EXPECT_EQ(second.waitExit(60s), 0) << second.log();
  EXPECT_THAT(second.log(), HasSubstr("app: already running; its window was raised\" pid=" + std::to_string(first.pid())));
  EXPECT_THAT(first.log(), HasSubstr("shell: another start asked for the window\" raised=true"));
  first.ok("SystemService", "Close");
  EXPECT_EQ(first.waitExit(), 0);
}

// Two users' programs on one shared project folder: the second opens it
// with a clear error instead of both writing it, until the first is gone.
// The error says that a window holds it, and so does a command's.
TEST(Program, AProjectOpenInAnotherProgramIsRefused) {
  Home a, b;
  Program pa(a);
  ASSERT_TRUE(pa.ready()) << pa.log();
  pa.ok("StoreService", "NewProject");
  const auto project = json::Unmarshal<model::ProjectData>(pa.ok("StoreService", "GetProject"));
  ASSERT_TRUE(project);
  const std::string manifest = "[" + jsonText(project->OutputDir + "/project.json") + "]";
  const std::string said = "store: the project is open in the Tavrel window (pid " + std::to_string(pa.pid()) +
                           "); close it there or use that window";

  Program pb(b);
  ASSERT_TRUE(pb.ready()) << pb.log();
  auto refused = pb.call("StoreService", "OpenProject", manifest);
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, HasSubstr(said));
  EXPECT_EQ(pb.call("StoreService", "GetProject").status, 422) << "nothing opened";

  Program command(b, {}, false, {"render", project->OutputDir});
  EXPECT_NE(command.waitExit(), 0) << command.log();
  EXPECT_THAT(command.log(), HasSubstr(said));

  EXPECT_EQ(pa.stop(), 0);
  EXPECT_EQ(pb.call("StoreService", "OpenProject", manifest).status, 200);
  EXPECT_EQ(pb.stop(), 0);
}

// On a file system that keeps no locks (played by a preloaded flock that
// fails with ENOLCK for the project lock files) a project still opens, and
// the page is told, through the snapshot, that its folder is unprotected.
TEST(Program, AFolderOnAFileSystemWithoutLocksOpensWithAWarningForThePage) {
  Home h;
  Program p(h, {{"LD_PRELOAD", TAVREL_NOLOCKS_PRELOAD}});
  ASSERT_TRUE(p.ready()) << p.log();
  p.ok("StoreService", "NewProject");
  auto snap = json::Unmarshal<model::StateSnapshot>(p.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap && snap->HasProject);
  EXPECT_TRUE(snap->Unlocked);
  const std::string dir = snap->Project.OutputDir;
  EXPECT_THAT(p.log(), HasSubstr("store: the project folder's file system keeps no locks; opened without one\" dir=" + dir));
  EXPECT_EQ(p.stop(), 0);

  // Where locks work the same folder opens locked, and the snapshot says
  // nothing.
  Program q(h);
  ASSERT_TRUE(q.ready()) << q.log();
  snap = json::Unmarshal<model::StateSnapshot>(q.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap && snap->HasProject);
  EXPECT_EQ(snap->Project.OutputDir, dir);
  EXPECT_FALSE(snap->Unlocked);
  EXPECT_EQ(q.ok("StoreService", "GetSnapshot").find("unlocked"), std::string::npos);
  EXPECT_EQ(q.stop(), 0);
}

// With no home, configuration or runtime folder the instance lock lives in
// the temporary folder under a name of the user's own; another user's
// "tavrel" there (with a held lock naming a made-up pid) is not looked at,
// and one that takes the user's own name is refused with one line.
TEST(Program, WithoutAHomeTheInstanceFolderIsTheUsersOwnInTheTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  Home h;
  const std::vector<std::pair<std::string, std::string>> bare = {
      {"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}};
  const uid_t other = 12345;
  const std::string shared = h.tmp() + "/tavrel", own = h.tmp() + "/tavrel-" + std::to_string(::geteuid());
  stdfs::create_directory(shared);
  // The other user's "running program": a held lock under the name a
  // shared "tavrel" folder would give this user's data folder.
  const std::string lock = shared + "/instance-" + Sha256Hex(shared).substr(0, 16) + ".lock";
  media::testing::writeFile(lock, "4242 fakehost\n");
  ASSERT_EQ(::chown(lock.c_str(), other, other), 0);
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::chown(shared.c_str(), other, other), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  {
    Program p(h, bare, false);
    ASSERT_TRUE(p.attach(own + "/entry-url")) << p.log();
    EXPECT_THAT(p.log(), ::testing::Not(HasSubstr("4242")));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(p.stop(), 0) << p.log();
  }

  // The user's own name, made by someone else first.
  ASSERT_EQ(::chown(own.c_str(), other, other), 0);
  Program refused(h, bare, false);
  EXPECT_EQ(refused.waitExit(60s), 1) << refused.log();
  EXPECT_THAT(refused.log(), HasSubstr("tavrel: shell: " + own + " belongs to another user (uid 12345); remove it or set "
                                       "XDG_RUNTIME_DIR to a folder of your own\n"));
  EXPECT_EQ(refused.log().find("shell: bridge listening"), std::string::npos) << "nothing is served";
  ::close(held);
}

// Processes other than `self` whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text, pid_t self) {
  std::vector<pid_t> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc with purely numeric names are processes; the others, such as "meminfo", are
    // skipped before the name is turned into a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    // The arguments in cmdline are separated by null bytes, so `text` has to lie within one
    // argument. A process that ends during the scan reads as empty and is not matched.
    std::string cmd = readAll(e.path().string() + "/cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// A program killed during a render leaves its work folder; the next start
// restores the project and removes it, and only it.
TEST(Program, TheNextStartRemovesWhatAKilledRenderLeft) {
  Home h;
  std::string rendered;
  {
    Program p(h);
    ASSERT_TRUE(p.ready()) << p.log();
    const model::ProjectData project = startLongRender(p, h);
    ASSERT_FALSE(HasFailure());
    rendered = project.OutputDir + "/rendered";
    EXPECT_EQ(p.stop(SIGKILL), 128 + SIGKILL);
  }
  // ffmpeg may outlive the program for a moment; the leftovers are what
  // counts here, so it is ended first.
  for (int i = 0; i < 100; ++i) {
    // Matches ffmpeg by the work path on its command line. At most 100 rounds with 50 ms pauses
    // give it about 5 seconds to disappear.
    auto alive = processesMentioning(rendered + "/.render-clip_", ::getpid());
    if (alive.empty()) break;
    for (pid_t pid : alive) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> work;
  for (const auto& e : stdfs::directory_iterator(rendered))
    if (e.path().filename().string().starts_with(".render-clip_001-")) work.push_back(e.path().string());
  ASSERT_EQ(work.size(), 1u) << "the killed render left no work folder";
  // A file beside the leftover folder shows that the cleanup removes just the stale work and not
  // everything in "rendered".
  media::testing::writeFile(rendered + "/keep.txt", "mine");

  Program next(h);
  ASSERT_TRUE(next.ready()) << next.log();
  EXPECT_FALSE(fs::exists(work[0]));
  EXPECT_EQ(readAll(rendered + "/keep.txt"), "mine");
  EXPECT_THAT(next.log(), HasSubstr("store: removed stale temporary\" path=" + work[0]));
  auto snap = json::Unmarshal<model::StateSnapshot>(next.ok("StoreService", "GetSnapshot"));
  ASSERT_TRUE(snap && snap->HasProject);
  ASSERT_EQ(snap->Clips.size(), 1u);
  // The saved clip may still say "rendering" from the killed run; with no job behind it, the
  // restored state must not claim that.
  EXPECT_NE(snap->Clips[0].Status, "rendering");
  EXPECT_EQ(next.stop(), 0);
}

// The whole pipeline as the page drives it, against a local HTTPS peer
// playing the speech service and the real ffmpeg found by discovery.
TEST(Program, WholePipelineThroughTheBridge) {
  if (!devBuild()) GTEST_SKIP() << "the service origin and CA overrides are honoured by dev builds only";
  Home h;
  stdfs::create_directories(h.at("certs"));
  testsupport::TestCerts certs = testsupport::MakeTestCerts(h.at("certs"));
  speech::testing::FakeService peer(&certs);
  peer.addUser("ann", "pw");
  model::Script heard;
  heard.Language = "en";
  for (int i = 0; i < 4; ++i) heard.Segments.push_back({"", i * 1500, (i + 1) * 1500, "cue " + std::to_string(i)});
  peer.setTranscript(heard);

  Program p(h, {{"TAVREL_SERVICE_ORIGIN", peer.origin()},
                {"TAVREL_CA_FILE", certs.caFile},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + h.at("no-bus")}});
  ASSERT_TRUE(p.ready()) << p.log();
  bridge::testing::SSEReader sse(p.port(), p.token());
  ASSERT_TRUE(sse.waitOpen());

  auto session = json::Parse(p.ok("AuthService", "Login", R"(["ann", "pw"])"));
  ASSERT_TRUE(session && session->isObject());
  EXPECT_EQ(peer.logins(), 1);

  // Discovery finds the ffmpeg on the search path.
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    auto snap = json::Unmarshal<model::ToolchainSnapshot>(p.ok("FFmpegSetupService", "GetSnapshot"));
    ready = snap && snap->Phase == "ready";
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << p.log();

  p.ok("StoreService", "NewProject");
  auto project = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  ASSERT_TRUE(project);
  project->VideoPath = media::testing::makeSource(h.dir, "talk.mp4", 6, 320, 240, true);
  project->TargetTimeSec = 3;
  project->Name = "Pipeline";
  p.ok("StoreService", "SetProject", "[" + *json::Marshal(*project) + "]");
  auto runID = json::Unmarshal<std::string>(p.ok("StoreService", "StartPipeline"));
  ASSERT_TRUE(runID && !runID->empty());

  // Acknowledge each presented stage, as the page does after showing it.
  std::set<std::string> acknowledged;
  model::StateSnapshot snap;
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < end) {
    auto read = json::Unmarshal<model::StateSnapshot>(p.ok("StoreService", "GetSnapshot"));
    ASSERT_TRUE(read);
    snap = *read;
    const auto& w = snap.Workflow;
    ASSERT_NE(w.Phase, "error") << w.Error << "\n" << p.log();
    if (w.Phase == "presenting" && !acknowledged.count(w.JobID)) {
      acknowledged.insert(w.JobID);
      p.ok("StoreService", "AdvancePipeline", "[" + jsonText(w.RunID) + "," + jsonText(w.JobID) + "]");
    }
    if (w.Mode == "idle" && w.Rendering.HasResult) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(acknowledged.size(), 2u) << "extraction and splitting are presented";
  EXPECT_EQ(snap.Script.Segments.size(), 4u);
  ASSERT_GE(snap.Clips.size(), 2u);
  for (const auto& c : snap.Clips) {
    EXPECT_EQ(c.Status, "done") << c.Error;
    EXPECT_EQ(c.OutputPath.rfind(project->OutputDir + "/rendered/clip_", 0), 0u) << c.OutputPath;
    struct stat st {};
    EXPECT_EQ(::stat(c.OutputPath.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);
  }
  EXPECT_EQ(peer.requests("/v1/stt/transcribe"), 1);

  // Each clip plays through the URL the page asks for: whole, and from the
  // middle as a player seeks.
  httplib::Client media(bridge::OwnLoopbackAddress(), p.port());
  media.set_read_timeout(120, 0);
  for (const auto& c : snap.Clips) {
    auto url = json::Unmarshal<std::string>(p.ok("SystemService", "MediaURL", "[" + jsonText(c.OutputPath) + "]"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("/media/export/", 0), 0u) << *url;
    const std::string bytes = readAll(c.OutputPath);
    auto whole = media.Get(url->c_str(), {{"X-Tavrel-Token", p.token()}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    EXPECT_TRUE(whole->body == bytes) << "the served clip differs from the file";
    const size_t half = bytes.size() / 2;
    auto part = media.Get(url->c_str(), {{"X-Tavrel-Token", p.token()}, {"Range", "bytes=" + std::to_string(half) + "-"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == bytes.substr(half)) << "the range is not the second half";
  }

  // The page saw the run: progress, clips and the stage ends.
  std::set<std::string> topics;
  for (const auto& e : sse.events()) topics.insert(e.topic);
  for (const char* t : {"auth:changed", "tool:ffmpeg", "job:progress", "job:done", "clips:updated"}) {
    EXPECT_TRUE(topics.count(t)) << t;
  }
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace tavrel::app
