// The project folder preference against real folders: a temporary
// XDG_CONFIG_HOME and HOME with fake XDG user dirs.
#include "prefs/prefs.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "os/files.hpp"

namespace tavrel::prefs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Creates the file or replaces its content; binary mode keeps the bytes exactly as given.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Returns bare names in no particular order. Because of the error code, a folder that cannot be
// opened gives an empty list instead of an exception.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A private HOME and XDG_CONFIG_HOME with Documents and Desktop named in
// user-dirs.dirs; restores the environment afterwards.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::path(::testing::TempDir()) / "prefs-XXXXXX").lexically_normal().string();
    ASSERT_EQ(os::MakeTempFolder(tmpl), 0);
    root_ = tmpl;
    home_ = fs::join(root_, "home");
    config_ = fs::join(home_, ".cfg");
    docs_ = fs::join(home_, "Docs");
    desk_ = fs::join(home_, "Desk");
    for (const auto& d : {home_, config_, docs_, desk_}) stdfs::create_directories(d);
    writeFile(fs::join(config_, "user-dirs.dirs"),
              "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    saveEnv("HOME", home_);
    saveEnv("XDG_CONFIG_HOME", config_);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutput({});
    for (const auto& [k, v] : savedEnv_) {
      setEnv(k, v);
    }
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  void saveEnv(const std::string& key, const std::string& value) {
    const char* old = std::getenv(key.c_str());
    savedEnv_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    setEnv(key, value);
  }
  static void setEnv(const std::string& key, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(key.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
#endif
  }
  // What a manager is made with. POSIX: nothing, so that the environment
  // (XDG_CONFIG_HOME, HOME, user-dirs.dirs) decides. Windows asks the shell
  // for its folders, whatever the environment says: the test's are given.
  Options base() const {
    Options o;
#ifdef _WIN32
    o.ConfigDir = config_;
    o.Folders = [docs = docs_, desk = desk_, home = home_] { return Folders{docs, desk, home}; };
#endif
    return o;
  }
  std::vector<std::string> logsWith(std::string_view needle) {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string prefFile() const { return fs::join(fs::join(config_, "tavrel"), "project_preferences.json"); }
  static PickFunc answer(std::string path, std::string* seenStart = nullptr) {
    return [path, seenStart](const std::string& start) -> Result<std::string> {
      if (seenStart) *seenStart = start;
      return path;
    };
  }

  std::string root_, home_, config_, docs_, desk_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  // Guards logs_, which the log sink appends to and logsWith reads.
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(PrefsTest, FirstStartUsesDocumentsAndWritesNothing) {
  auto m = Manager::New(base());
  EXPECT_EQ(m->path(), prefFile());
  Snapshot s = m->Get();
  EXPECT_EQ(s, (Snapshot{docs_, "documents", true, ""}));
  EXPECT_FALSE(fs::exists(fs::join(config_, "tavrel")));
  EXPECT_THAT(listDir(docs_), IsEmpty()) << "the write probe must not stay behind";
  EXPECT_EQ(logsWith("project preferences: resolved").size(), 1u);

  std::string got;
  ASSERT_TRUE(m->WithRoot([&](const std::string& root) -> Result<void> {
    got = root;
    return {};
  }));
  EXPECT_EQ(got, docs_);
}

TEST_F(PrefsTest, DefaultsFallBackInOrder) {
  // Documents unusable (gone): Desktop, with a warning about Documents.
  stdfs::remove(docs_);
  auto m = Manager::New(base());
  EXPECT_EQ(m->Get(), (Snapshot{desk_, "desktop", true, ""}));
  auto warn = logsWith("project preferences: default unavailable");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("source=documents"));

  // Both gone: home.
  stdfs::remove(desk_);
  EXPECT_EQ(Manager::New(base())->Get(), (Snapshot{home_, "home", true, ""}));
}

TEST_F(PrefsTest, AllDefaultsUnusableShowsTheLastCandidate) {
  const std::string file = fs::join(root_, "not-a-folder");
  writeFile(file, "x");
  Options o = base();
  o.Folders = [&] { return Folders{fs::join(docs_, "missing"), "", file}; };
  auto m = Manager::New(o);
  Snapshot s = m->Get();
  EXPECT_EQ(s.Path, file);
  EXPECT_EQ(s.Source, "home");
  EXPECT_FALSE(s.Usable);
  EXPECT_EQ(s.Error, "Project folder unavailable: " + file + " is not a directory. Select a writable project folder.");
  bool ran = false;
  auto r = m->WithRoot([&](const std::string&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().message(), "project preferences: " + s.Error);

  // The root warning is logged once per distinct message, not on every look.
  m->Get();
  m->Get();
  EXPECT_EQ(logsWith("project preferences: root unavailable").size(), 1u);
}

TEST_F(PrefsTest, NoCandidatesAtAll) {
  Options o = base();
  o.Folders = [] { return Folders{}; };
  Snapshot s = Manager::New(o)->Get();
  EXPECT_EQ(s.Path, "");
  EXPECT_EQ(s.Source, "");
  EXPECT_FALSE(s.Usable);
  EXPECT_EQ(s.Error, "Project folder unavailable: project folder must be an absolute path. Select a writable project folder.");
}

TEST_F(PrefsTest, BadPreferenceFileBlocksUntilASelection) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string inner;  // the load error, "%s" standing for the file's path
  };
  const std::string invalid = "cannot read saved project folder: invalid preference file %s";
  const std::vector<Case> cases = {
      {"relative path", [](const std::string& p) { writeFile(p, R"({"path":"relative/dir"})"); }, invalid},
      {"not JSON", [](const std::string& p) { writeFile(p, "{not json"); }, invalid},
      {"wrong type", [](const std::string& p) { writeFile(p, R"({"path":42})"); }, invalid},
      {"a list", [](const std::string& p) { writeFile(p, R"(["/tmp"])"); }, invalid},
      {"empty file", [](const std::string& p) { writeFile(p, ""); }, invalid},
#ifndef _WIN32  // no FIFOs on Windows
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "cannot read project folder preference: read %s: not a regular file"},
#endif
      {"a folder", [](const std::string& p) { stdfs::create_directory(p); },
       "cannot read project folder preference: read %s: not a regular file"},
      {"8 GiB of holes", [](const std::string& p) {
         writeFile(p, "");
         stdfs::resize_file(p, std::uintmax_t(8) << 30);
       },
       "cannot read project folder preference: read %s: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(fs::join(config_, "tavrel"), ec);
    stdfs::create_directories(fs::join(config_, "tavrel"));
    c.make(prefFile());
    std::string inner = c.inner;
    inner.replace(inner.find("%s"), 2, prefFile());
    const std::string want = "Cannot use the selected project folder: " + inner + ". Select a writable folder and retry.";

    auto m = Manager::New(base());
    for (int i = 0; i < 2; ++i) {
      Snapshot s = m->Get();
      EXPECT_FALSE(s.Usable);
      EXPECT_EQ(s.Error, want);
    }
    bool ran = false;
    auto r = m->WithRoot([&](const std::string&) -> Result<void> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error().message(), "project preferences: " + want);

    if (std::string(c.name) == "a folder") continue;  // cannot be replaced by a file
    Snapshot sel = m->Select(answer(desk_));
    EXPECT_EQ(sel, (Snapshot{desk_, "saved", true, ""}));
    EXPECT_TRUE(m->WithRoot([](const std::string&) -> Result<void> { return {}; }));
    EXPECT_EQ(*fs::readFile(prefFile()), R"({"path":)" + json::Marshal(desk_).value() + "}");
  }
}

TEST_F(PrefsTest, SelectSavesCrashSafelyInAPrivateFolder) {
  auto m = Manager::New(base());
  std::string start = "unset";
  Snapshot s = m->Select(answer(desk_ + "//./sub/..", &start));
  EXPECT_EQ(start, docs_) << "the dialog starts in the usable current folder";
  EXPECT_EQ(s, (Snapshot{desk_, "saved", true, ""}));
  EXPECT_EQ(*fs::readFile(prefFile()), R"({"path":)" + json::Marshal(desk_).value() + "}");
#ifndef _WIN32  // permission bits
  struct stat st {};
  ASSERT_EQ(::stat(fs::join(config_, "tavrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(prefFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
#endif
  EXPECT_EQ(listDir(fs::join(config_, "tavrel")), std::vector<std::string>{"project_preferences.json"});
  EXPECT_EQ(logsWith("project preferences: selected").size(), 1u);

  // A new manager (the next launch) reads the saved choice back.
  auto next = Manager::New(base());
  EXPECT_EQ(next->Get(), (Snapshot{desk_, "saved", true, ""}));
  EXPECT_EQ(logsWith("project preferences: loaded").size(), 1u);
}

TEST_F(PrefsTest, CancelChangesNothingAndWritesNothing) {
  auto m = Manager::New(base());
  Snapshot before = m->Get();
  EXPECT_EQ(m->Select(answer("")), before);
  EXPECT_EQ(m->Get(), before);
  EXPECT_FALSE(fs::exists(fs::join(config_, "tavrel")));
}

TEST_F(PrefsTest, FailedSelectionsKeepThePreviousChoice) {
  auto m = Manager::New(base());
  ASSERT_TRUE(m->Select(answer(desk_)).Usable);
  const std::string saved = *fs::readFile(prefFile());
  const std::string file = fs::join(root_, "clip.mp4");
  writeFile(file, "not a folder");

  struct Case {
    const char* name;
    PickFunc pick;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"a file", answer(file), file + " is not a directory"},
      {"a relative path", answer("rel/dir"), "project folder must be an absolute path"},
      {"a missing folder", answer(fs::join(root_, "gone")), "stat " + fs::join(root_, "gone") + ": no such file or directory"},
      {"a dialog error", [](const std::string&) -> Result<std::string> { return Fail(errors::New("dialog broke")); },
       "dialog broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = m->Select(c.pick);
    EXPECT_EQ(s.Path, desk_);
    EXPECT_EQ(s.Source, "saved");
    EXPECT_EQ(s.Error, "Cannot use the selected project folder: " + c.inner + ". Select a writable folder and retry.");
    EXPECT_EQ(*fs::readFile(prefFile()), saved);
    // The next look re-checks the saved folder, which is still fine.
    EXPECT_EQ(m->Get(), (Snapshot{desk_, "saved", true, ""}));
  }
}

#ifndef _WIN32  // a dangling symbolic link: Wine makes none
TEST_F(PrefsTest, FailedSaveIsReportedAndLeavesNothing) {
  // "tavrel" is a dangling link: reading finds no file, creating the folder fails.
  const std::string cfg = fs::join(root_, "cfg");
  stdfs::create_directory(cfg);
  stdfs::create_symlink(fs::join(root_, "nowhere/tavrel"), fs::join(cfg, "tavrel"));
  Options o = base();
  o.ConfigDir = cfg;
  auto m = Manager::New(o);
  Snapshot before = m->Get();
  ASSERT_TRUE(before.Usable) << before.Error;
  Snapshot s = m->Select(answer(desk_));
  EXPECT_EQ(s.Path, docs_);
  EXPECT_TRUE(s.Usable) << "the folder in use is still fine";
  EXPECT_EQ(s.Error, "Cannot use the selected project folder: mkdir " + cfg +
                         "/tavrel: not a directory. Select a writable folder and retry.");
  EXPECT_FALSE(fs::exists(fs::join(root_, "nowhere")));
  EXPECT_EQ(m->Get(), before) << "the defaults are still in use";

  // No configuration folder at all.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  Options none;
  none.Folders = [&] { return Folders{docs_, "", ""}; };
  auto n = Manager::New(none);
  EXPECT_EQ(n->path(), "");
  EXPECT_FALSE(n->Get().Usable);
  EXPECT_EQ(n->Select(answer(desk_)).Error,
            "Cannot use the selected project folder: OS user-config directory unavailable. Select a writable folder "
            "and retry.");
}
#endif

TEST_F(PrefsTest, DeletedFolderComesBackWithoutANewSelection) {
  auto m = Manager::New(base());
  const std::string chosen = fs::join(root_, "projects");
  stdfs::create_directory(chosen);
  ASSERT_TRUE(m->Select(answer(chosen)).Usable);
  stdfs::remove(chosen);
  Snapshot gone = m->Get();
  EXPECT_FALSE(gone.Usable);
  EXPECT_EQ(gone.Path, chosen);
  EXPECT_EQ(gone.Source, "saved");
  EXPECT_THAT(gone.Error, HasSubstr("Project folder unavailable: stat " + chosen));
  std::string start = "unset";
  m->Select([&](const std::string& s) -> Result<std::string> {
    start = s;
    return std::string();
  });
  EXPECT_EQ(start, "") << "an unusable folder is not offered as the start folder";

  stdfs::create_directory(chosen);
  EXPECT_EQ(m->Get(), (Snapshot{chosen, "saved", true, ""}));
  EXPECT_TRUE(fs::exists(prefFile()));
}

#ifndef _WIN32  // a file-size limit (RLIMIT_FSIZE) and a FIFO: POSIX only
TEST_F(PrefsTest, WriteProbeLeavesNothingBehindWhenTheWriteFails) {
  // A zero file-size limit makes the probe's write fail with EFBIG.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit zero = old;
  zero.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &zero), 0);
  auto r = checkFolder(docs_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("write " + fs::join(docs_, ".tavrel-write-check-")));
  EXPECT_THAT(listDir(docs_), IsEmpty());

  EXPECT_TRUE(checkFolder(docs_));
  EXPECT_THAT(listDir(docs_), IsEmpty());
  const std::string fifo = fs::join(root_, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(checkFolder(fifo).error().message(), fifo + " is not a directory");
  EXPECT_EQ(checkFolder("-rel").error().message(), "project folder must be an absolute path");
}
#endif

#ifndef _WIN32  // the XDG user dirs: POSIX only
TEST_F(PrefsTest, KnownFoldersReadTheUserDirs) {
  writeFile(fs::join(config_, "user-dirs.dirs"),
            "XDG_DOCUMENTS_DIR=\"/srv/my \\\"docs\\\"\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
  Folders f = knownFolders();
  EXPECT_EQ(f.Documents, "/srv/my \"docs\"");
  EXPECT_EQ(f.Desktop, "") << "a user dir equal to $HOME means the folder is disabled";
  EXPECT_EQ(f.Home, home_);
  EXPECT_EQ(logsWith("project preferences: OS folder lookup failed").size(), 1u);

  stdfs::remove(fs::join(config_, "user-dirs.dirs"));
  f = knownFolders();
  EXPECT_EQ(f.Documents, "");
  EXPECT_EQ(f.Desktop, "");
  EXPECT_EQ(logsWith("project preferences: OS folder lookup failed").size(), 3u);
}
#endif

#ifdef _WIN32
// The shell names the folders, whatever HOME or XDG_CONFIG_HOME say (Wine
// passes the Linux environment on).
TEST_F(PrefsTest, KnownFoldersAreTheShells) {
  Folders f = knownFolders();
  for (const std::string& d : {f.Documents, f.Desktop, f.Home}) {
    EXPECT_TRUE(fs::isAbs(d)) << d;
    EXPECT_TRUE(fs::isDir(d)) << d;
  }
  auto config = userConfigDir();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(fs::isAbs(*config)) << *config;
  EXPECT_NE(*config, fs::join(home_, ".config"));
  EXPECT_NE(*config, config_);
}
#endif

TEST_F(PrefsTest, WithRootHoldsTheLockAgainstSelect) {
  auto m = Manager::New(base());
  std::atomic<bool> inside{false}, release{false};
  std::string seen;
  std::thread t([&] {
    (void)m->WithRoot([&](const std::string& root) -> Result<void> {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = root;
      return {};
    });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> selected{false};
  std::thread s([&] {
    m->Select(answer(desk_));
    selected = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(selected) << "Select must wait for WithRoot";
  release = true;
  t.join();
  s.join();
  EXPECT_EQ(seen, docs_);
  EXPECT_EQ(m->Get().Path, desk_);
}

}  // namespace
}  // namespace tavrel::prefs
