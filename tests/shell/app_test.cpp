// The headless shell's lifecycle, the dev-build picker file and the entry
// URL file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "shell/app.hpp"

namespace tavrel::shell {
namespace {

using namespace tavrel::bridge;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The tests drive the headless shell, its dialog answers, the saved port and the entry URL file
// through real files, environment variables and signals instead of mocks. File tests work inside
// their own TempDir, where spit plants input and modeOf checks the resulting permissions. EnvVar
// changes the environment for a scope and puts it back. Environment, signals and working threads
// belong to the whole process, so the tests depend on that restoring and on joining every thread
// before its captured locals go away.
class TempDir {
 public:
  // mkdtemp overwrites the trailing X characters in place, so it needs the mutable buffer of t.
  // path_ is set only once the folder exists. An empty TMPDIR counts as unset.
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-app-XXXXXX";
    if (::mkdtemp(t.data())) path_ = t;
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope.
class EnvVar {
 public:
  // A null value unsets the variable. The old value is copied before setenv runs, because that
  // call may invalidate the pointer from getenv. The name is kept as a bare pointer and must
  // outlive the object.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was unset before, which differs from set to an empty string.
  std::optional<std::string> old_;
};

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky. stat
// follows links, and a failed call leaves the zeroed struct, so the result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PickerFile, AnswersLineByLineAndAnEmptyLineCancels) {
  TempDir d;
  const std::string f = d.path() + "/answers";
  // The file holds four answers, the second being a bare CR LF that reads as empty. The fifth call
  // finds the file used up and also gets an empty answer.
  spit(f, "/videos/talk one.mp4\n\r\n/out\r\nlast-without-newline");
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto a = TakePickerAnswer(f);
    ASSERT_TRUE(a) << a.error().message();
    got.push_back(*a);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/videos/talk one.mp4", "", "/out", "last-without-newline", ""}));
  auto missing = TakePickerAnswer(d.path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  // A folder where the file belongs is an error, not a silent cancel.
  stdfs::create_directories(d.path() + "/dir");
  EXPECT_FALSE(TakePickerAnswer(d.path() + "/dir"));
}

TEST(PickerFile, OnlyDevBuildsReadTheEnvironment) {
  EnvVar v("TAVREL_PICKER_FILE", "/tmp/answers");
  EXPECT_EQ(PickerFileFromEnv(true), "/tmp/answers");
  EXPECT_EQ(PickerFileFromEnv(false), "");
}

TEST(HeadlessShell, DialogsComeFromThePickerFileOrAreCancelled) {
  TempDir d;
  const std::string f = d.path() + "/answers";
  spit(f, "/a.mp4\n\n/folder\n");
  AppOptions o;
  o.pickerFile = f;
  auto sh = NewHeadlessShell(o);
  EXPECT_TRUE(sh->Headless());
  DialogOptions dlg{"Select video", "", false, {{"Video", "*.mp4;*.mov"}}};
  EXPECT_EQ(sh->OpenDialog(Context::Background(), dlg).value(), "/a.mp4");
  EXPECT_EQ(sh->OpenDialog(Context::Background(), dlg).value(), "");
  EXPECT_EQ(sh->OpenDialog(Context::Background(), dlg).value(), "/folder");
  EXPECT_EQ(sh->OpenDialog(Context::Background(), dlg).value(), "");

  // The answers are used up by now, so an empty success would be the normal result; the error can
  // come only from the cancelled context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = sh->OpenDialog(ctx, dlg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));

  auto none = NewHeadlessShell({});
  EXPECT_EQ(none->OpenDialog(Context::Background(), dlg).value(), "");
  none->Minimise();  // nothing to do, nothing breaks
  none->Maximise();
}

TEST(HeadlessShell, QuitAndSignalsRunTheShutdownHookOnce) {
  struct Case {
    std::string name;
    std::function<void(Shell&)> end;
  };
  const std::vector<Case> cases = {
      {"Quit", [](Shell& s) { s.Quit(); }},
      {"Close", [](Shell& s) { s.Close(); }},
      {"SIGTERM", [](Shell&) { ::kill(::getpid(), SIGTERM); }},
      {"SIGINT", [](Shell&) { ::kill(::getpid(), SIGINT); }},
  };
  for (auto& c : cases) {
    std::promise<void> started;
    AppOptions o;
    o.onStarted = [&] { started.set_value(); };
    auto sh = NewHeadlessShell(o);
    // The signal must wait until Run has started, since its default action would kill the test
    // process. If the start never comes, Quit after 60 seconds keeps Run from hanging.
    std::thread ender([&] {
      if (started.get_future().wait_for(60s) == std::future_status::ready) c.end(*sh);
      else sh->Quit();
    });
    std::atomic<int> hooks{0};
    auto r = sh->Run("http://127.0.0.1:1/?token=x", [&] { ++hooks; });
    ender.join();
    EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(hooks.load(), 1) << c.name;
    sh->Quit();  // after the end: harmless
  }
  // A program that blocks the quit signals in its threads (to wait for
  // them itself) still has SIGTERM end Run.
  {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The mask belongs to the thread and is inherited by threads created later, so it has to be
    // set before ender exists. Otherwise ender itself could take the signal.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::promise<void> started;
    AppOptions o;
    o.onStarted = [&] { started.set_value(); };
    auto sh = NewHeadlessShell(o);
    std::thread ender([&] {  // inherits the blocked mask
      if (started.get_future().wait_for(60s) == std::future_status::ready) ::kill(::getpid(), SIGTERM);
      else sh->Quit();
    });
    int hooks = 0;
    EXPECT_TRUE(sh->Run("", [&] { ++hooks; }));
    ender.join();
    EXPECT_EQ(hooks, 1);
    sigset_t after;
    // One call restores the old mask and reports the one in force just before, which must still
    // block SIGTERM as it did before Run.
    pthread_sigmask(SIG_SETMASK, &old, &after);
    EXPECT_TRUE(sigismember(&after, SIGTERM)) << "Run left the mask changed";
  }
  // Quit before Run: Run returns at once, still through the hook.
  auto early = NewHeadlessShell({});
  early->Quit();
  int hooks = 0;
  EXPECT_TRUE(early->Run("", [&] { ++hooks; }));
  EXPECT_EQ(hooks, 1);
}

TEST(LastPort, RoundTripsInAPrivateFolderAndAnythingOddReadsAsNone) {
  TempDir d;
  const std::string dir = d.path() + "/data/tavrel/webview";
  EXPECT_EQ(ReadLastPort(dir), 0) << "no folder yet";
  EXPECT_EQ(ReadLastPort(""), 0);
  ASSERT_TRUE(SaveLastPort(dir, 41234));
  EXPECT_EQ(ReadLastPort(dir), 41234);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/port"), 0600u);
  EXPECT_FALSE(SaveLastPort("", 1));

  const std::string file = dir + "/port";
  struct Case {
    const char* text;
    uint16_t want;
  };
  // Zero stands for no port. Cutting -1 down to 16 bits would give 65535, so the expected 0 shows
  // that it is refused instead of wrapped. The last number does not even fit in 64 bits.
  for (const Case& c : {Case{" 8123\n", 8123}, Case{"65535", 65535}, Case{"0", 0}, Case{"65536", 0},
                        Case{"-1", 0}, Case{"80x", 0}, Case{"", 0}, Case{"123456789012345678", 0},
                        Case{"99999999999999999999", 0}}) {
    spit(file, c.text);
    EXPECT_EQ(ReadLastPort(dir), c.want) << '"' << c.text << '"';
  }
  // A FIFO (a read would block), a folder and a link are no port.
  ::unlink(file.c_str());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(ReadLastPort(dir), 0);
  ::unlink(file.c_str());
  stdfs::create_directory(file);
  EXPECT_EQ(ReadLastPort(dir), 0);
  stdfs::remove(file);
  // The target holds a valid port, so reading 0 through the link shows that the link itself is
  // refused, not its content.
  spit(d.path() + "/elsewhere", "8123");
  stdfs::create_symlink(d.path() + "/elsewhere", file);
  EXPECT_EQ(ReadLastPort(dir), 0);
  // Saving replaces the link itself, not what it points at.
  ASSERT_TRUE(SaveLastPort(dir, 9000));
  EXPECT_EQ(ReadLastPort(dir), 9000);
  EXPECT_EQ(fs::readFile(d.path() + "/elsewhere").value(), "8123");
}

TEST(LastPort, WebDataFolderFollowsXDGDataHome) {
  {
    EnvVar data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(DefaultWebDataDir(), "/x/data/tavrel/webview");
  }
  // A relative XDG_DATA_HOME is ignored in favour of HOME.
  EnvVar data("XDG_DATA_HOME", "relative");
  EnvVar home("HOME", "/home/u");
  EXPECT_EQ(DefaultWebDataDir(), "/home/u/.local/share/tavrel/webview");
  // This second guard on HOME is destroyed first, putting back /home/u before the outer guard
  // restores the original. With neither variable usable the result is the empty path that
  // SaveLastPort refuses.
  EnvVar noHome("HOME", nullptr);
  EXPECT_EQ(DefaultWebDataDir(), "");
}

TEST(EntryURLFile, PrivateFileInAPrivateFolder) {
  TempDir d;
  const std::string run = d.path() + "/run";
  stdfs::create_directories(run);
  {
    EnvVar rt("XDG_RUNTIME_DIR", run.c_str());
    const std::string path = DefaultEntryURLFile();
    EXPECT_EQ(path, run + "/tavrel/entry-url");
    // A folder left wide by someone else is narrowed.
    stdfs::create_directories(run + "/tavrel");
    ::chmod((run + "/tavrel").c_str(), 0755);
    ASSERT_TRUE(WriteEntryURLFile(path, "http://127.0.0.1:5/?token=t1"));
    EXPECT_EQ(fs::readFile(path).value(), "http://127.0.0.1:5/?token=t1\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(run + "/tavrel"), 0700u);
    // A second start replaces it, still private, and leaves no temporary file.
    ::chmod(path.c_str(), 0644);
    // The mode was widened to 0644 just before, so 0600 afterwards shows that the old file's
    // permissions are not carried over.
    ASSERT_TRUE(WriteEntryURLFile(path, "http://127.0.0.1:6/?token=t2"));
    EXPECT_EQ(fs::readFile(path).value(), "http://127.0.0.1:6/?token=t2\n");
    EXPECT_EQ(modeOf(path), 0600u);
    // Counting the directory entries gives 1 only if nothing but entry-url remains.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(run + "/tavrel"), stdfs::directory_iterator{}), 1);
  }
  {
    EnvVar rt("XDG_RUNTIME_DIR", nullptr);
    // setenv copies the value, so the temporary string may die at the end of this line.
    EnvVar cfg("XDG_CONFIG_HOME", (d.path() + "/config").c_str());
    EXPECT_EQ(DefaultEntryURLFile(), d.path() + "/config/tavrel/entry-url");
  }
  // A chosen path gets missing folders made private; an existing folder
  // of the caller's is left as it is.
  const std::string chosen = d.path() + "/deep/er/url";
  ASSERT_TRUE(WriteEntryURLFile(chosen, "u"));
  EXPECT_EQ(modeOf(d.path() + "/deep/er"), 0700u);
  EXPECT_EQ(modeOf(chosen), 0600u);
  ::chmod(d.path().c_str(), 0755);
  // The folder was set to 0755 first because mkdtemp creates it as 0700, where an unwanted
  // narrowing would not show.
  ASSERT_TRUE(WriteEntryURLFile(d.path() + "/url", "u"));
  EXPECT_EQ(modeOf(d.path()), 0755u);
  // A folder where the file belongs fails with an error.
  stdfs::create_directories(d.path() + "/isdir");
  EXPECT_FALSE(WriteEntryURLFile(d.path() + "/isdir", "u"));
}

}  // namespace
}  // namespace tavrel::shell
