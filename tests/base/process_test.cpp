#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs.hpp"

using namespace std::chrono_literals;

namespace tavrel::process {
namespace {

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)fs::removeAll(dir_); }

  // A shell script under the test folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = fs::join(dir_, name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

std::vector<std::string> collectLines(const Context& ctx, const Command& cmd, Exit* ex) {
  std::vector<std::string> lines;
  *ex = RunLines(ctx, cmd, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST_F(Process, StreamsLinesDroppingTerminators) {
  auto tool = script("lines.sh", R"(printf 'one\r\ntwo\n\nthree\r\nlast-no-newline')");
  Exit ex;
  auto lines = collectLines(Context::Background(), {{tool}, ""}, &ex);
  EXPECT_TRUE(ex.ok());
  EXPECT_EQ(ex.code, 0);
  EXPECT_FALSE(ex.waitErr.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three", "last-no-newline"}));
}

TEST_F(Process, OverLongLineStopsDeliveryButDrainsTheChild) {
  // 2 MiB without a line feed, then more lines and 4 MB more: the child must
  // still run to its end (it would block on a full pipe if nobody read).
  auto tool = script("long.sh",
                     "echo first\n"
                     "head -c 2097152 /dev/zero | tr '\\0' a\n"
                     "echo\necho after\n"
                     "head -c 4000000 /dev/zero\n"
                     "exit 3");
  Exit ex;
  auto lines = collectLines(Context::Background(), {{tool}, ""}, &ex);
  EXPECT_TRUE(ex.started);
  EXPECT_EQ(ex.code, 3);
  ASSERT_TRUE(ex.waitErr.has_value());
  EXPECT_EQ(ex.waitErr->message(), "exit status 3");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

TEST_F(Process, LineOfExactlyTheLimitIsDelivered) {
  auto tool = script("limit.sh", "head -c " + std::to_string(kMaxLine) + " /dev/zero | tr '\\0' b\necho\necho next");
  Exit ex;
  auto lines = collectLines(Context::Background(), {{tool}, ""}, &ex);
  EXPECT_TRUE(ex.ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxLine, 'b'));
  EXPECT_EQ(lines[1], "next");
}

TEST_F(Process, KeepsExactlyTheLastStderrBytes) {
  std::string data;
  for (int i = 0; data.size() < 20000; i++) data += fmt::format("line {:05d} of the error output\n", i);
  data.resize(20000);
  std::ofstream(fs::join(dir_, "err.txt")) << data;
  auto tool = script("err.sh", "cat " + fs::join(dir_, "err.txt") + " >&2\necho out\nexit 1");
  std::string out;
  Exit ex = RunCollect(Context::Background(), {{tool}, ""}, &out);
  EXPECT_EQ(ex.code, 1);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(ex.stderrTail, data.substr(20000 - kStderrTail));
}

TEST_F(Process, WorkingFolderAndNullStdin) {
  std::string sub = fs::join(dir_, "work");
  ASSERT_TRUE(fs::mkdirAll(sub));
  std::string out;
  // `cat` would wait forever on an inherited terminal; stdin is /dev/null.
  Exit ex = RunCollect(Context::Background(), {{"sh", "-c", "cat; pwd"}, sub}, &out);
  EXPECT_TRUE(ex.ok());
  char real[PATH_MAX];
  ASSERT_NE(::realpath(sub.c_str(), real), nullptr);
  EXPECT_EQ(out, std::string(real) + "\n");
}

TEST_F(Process, ChildGetsOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);
  std::string out;
  Exit ex = RunCollect(Context::Background(), Command{{"/bin/sh", "-c", "ls /proc/$$/fd"}, ""}, &out);
  ::close(57);
  ASSERT_TRUE(ex.ok()) << ex.stderrTail;
  std::vector<std::string> fds;
  for (size_t b = 0, e; b < out.size(); b = e + 1) {
    e = out.find('\n', b);
    if (e == std::string::npos) e = out.size();
    if (e > b) fds.push_back(out.substr(b, e - b));
  }
  // The standard streams, and whatever ls opens itself to read the folder.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "57"), 0) << out;
  for (const char* std : {"0", "1", "2"}) EXPECT_EQ(std::count(fds.begin(), fds.end(), std), 1) << out;
}

TEST_F(Process, StartFailuresCarryTheOsError) {
  struct Case {
    std::string name;
    Command cmd;
    bool notExist;
    std::string prefix;
    bool cannotExecute;  // the program's own failure, not its surroundings'
    bool needsNonRoot = false;
  };
  std::string plain = fs::join(dir_, "plain.txt");
  std::ofstream(plain) << "not a program";
  std::string garbage = fs::join(dir_, "garbage");
  std::ofstream(garbage) << std::string(64, '\x01');
  ::chmod(garbage.c_str(), 0755);
  std::string locked = fs::join(dir_, "locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  std::vector<Case> cases = {
      {"missing path", {{fs::join(dir_, "nope")}, ""}, true, "fork/exec " + fs::join(dir_, "nope") + ": ", true},
      {"missing bare name", {{"tavrel-no-such-tool"}, ""}, true, "fork/exec tavrel-no-such-tool: ", true},
      {"not executable", {{plain}, ""}, false, "fork/exec " + plain + ": permission denied", true},
      {"not a program", {{garbage}, ""}, false, "fork/exec " + garbage + ": exec format error", true},
      {"missing working folder", {{"true"}, fs::join(dir_, "absent")}, true,
       "chdir " + fs::join(dir_, "absent") + ": no such file or directory", false},
      {"working folder is a file", {{"true"}, plain}, false, "chdir " + plain + ": not a directory", false},
      {"denied working folder", {{"true"}, locked}, false, "chdir " + locked + ": permission denied", false, true},
      {"missing program in a denied folder", {{fs::join(dir_, "nope")}, locked}, false,
       "chdir " + locked + ": permission denied", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root enters any folder
    std::string out;
    Exit ex = RunCollect(Context::Background(), c.cmd, &out);
    EXPECT_FALSE(ex.started);
    EXPECT_EQ(ex.code, -1);
    ASSERT_TRUE(ex.startErr.has_value());
    EXPECT_EQ(fs::isNotExist(*ex.startErr), c.notExist) << ex.startErr->message();
    EXPECT_TRUE(ex.startErr->message().starts_with(c.prefix)) << ex.startErr->message();
    EXPECT_EQ(CannotExecute(*ex.startErr), c.cannotExecute) << ex.startErr->message();
  }
  ::chmod(locked.c_str(), 0755);
}

TEST_F(Process, SignalDeathHasNoExitCode) {
  std::string out;
  Exit ex = RunCollect(Context::Background(), {{"sh", "-c", "kill -TERM $$"}, ""}, &out);
  EXPECT_TRUE(ex.started);
  EXPECT_EQ(ex.code, -1);
  ASSERT_TRUE(ex.waitErr.has_value());
  EXPECT_EQ(ex.waitErr->message(), "signal: terminated");
}

// No such process, or only its zombie left for whoever adopted it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = fs::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

TEST_F(Process, CancelKillsTheChildAndWhatItStarted) {
  // The script reports its own pid and that of a background grandchild,
  // both of which would live for a minute.
  auto tool = script("slow.sh", "sleep 60 &\necho $$ $!\nsleep 60");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<pid_t> pids;
  auto began = std::chrono::steady_clock::now();
  Exit ex = RunLines(ctx, {{tool}, ""}, [&, c = cancel](std::string_view line) {
    int a = 0, b = 0;
    if (std::sscanf(std::string(line).c_str(), "%d %d", &a, &b) == 2) pids = {a, b};
    std::thread([c] {
      std::this_thread::sleep_for(100ms);
      c();
    }).detach();
  });
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(ex.started);
  EXPECT_EQ(ex.code, -1);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(::kill(pids[0], 0) != 0 && errno == ESRCH);  // reaped, not even a zombie
  for (int i = 0; i < 100 && !gone(pids[1]); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pids[1]));
}

// The program dies (SIGKILL, no chance to clean up) while a child it
// started from a worker thread runs: the child dies with it and writes
// nothing more.
TEST_F(Process, ChildrenEndWithTheProgram) {
  const std::string pidFile = fs::join(dir_, "pid"), out = fs::join(dir_, "out");
  auto tool = script("stay.sh", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                    "\nwhile :; do echo x >> " + out + "; sleep 0.02; done");
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::execl(PROCESS_ORPHAN, PROCESS_ORPHAN, tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; i++) {
    if (auto text = fs::readFile(pidFile)) child = std::atoi(text->c_str());
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(child, 0);
  ASSERT_FALSE(gone(child));
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  for (int i = 0; i < 200 && !gone(child); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(child));
  if (!gone(child)) ::kill(child, SIGKILL);
  auto size = [&] { return fs::readFile(out).value_or("").size(); };
  const size_t before = size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(size(), before);
}

// The tie is to the program, not to a thread that comes and goes: a child
// started from a short-lived worker thread runs to its end while other
// threads start and end around it.
TEST_F(Process, ChildOfAShortLivedThreadRunsToItsEnd) {
  Exit ex;
  std::vector<std::string> lines;
  std::thread worker([&] { ex = RunLines(Context::Background(), {{"sh", "-c", "sleep 0.3; echo done"}, ""},
                                         [&](std::string_view l) { lines.emplace_back(l); }); });
  for (int i = 0; i < 20; i++) std::thread([] { std::this_thread::sleep_for(1ms); }).join();
  worker.join();
  EXPECT_TRUE(ex.ok()) << (ex.waitErr ? ex.waitErr->message() : "");
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
}

TEST_F(Process, AlreadyCancelledStartsNothing) {
  auto marker = fs::join(dir_, "ran");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::string out;
  Exit ex = RunCollect(ctx, {{"sh", "-c", "touch " + marker}, ""}, &out);
  EXPECT_FALSE(ex.started);
  ASSERT_TRUE(ex.startErr.has_value());
  EXPECT_TRUE(errors::Is(*ex.startErr, ErrCanceled));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Process, ParallelRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (size_t i = 0; i < outs.size(); i++) {
    threads.emplace_back([&, i] {
      RunLines(Context::Background(), {{"sh", "-c", fmt::format("for n in 1 2 3; do echo {}-$n; done", i)}, ""},
               [&](std::string_view l) { outs[i] += std::string(l) + ","; });
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); i++) EXPECT_EQ(outs[i], fmt::format("{0}-1,{0}-2,{0}-3,", i));
}

// A program written and started at once while other threads keep starting
// children: a child forked while the new file was still open for writing
// holds that descriptor until its own exec, which makes the kernel refuse
// to run the file (ETXTBSY) for a moment. Starting it must still succeed.
TEST_F(Process, AFreshlyWrittenProgramStartsWhileOthersAreForked) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> forkers;
  for (int i = 0; i < 3; ++i) {
    forkers.emplace_back([&] {
      while (!stop) (void)RunLines(Context::Background(), {{"true"}, ""}, [](std::string_view) {});
    });
  }
  int failed = 0;
  std::string last;
  for (int round = 0; round < 150; ++round) {
    const std::string path = fs::join(dir_, "fresh-" + std::to_string(round));
    {
      std::ofstream f(path);
      f << "#!/bin/sh\necho ran\n";
    }
    ::chmod(path.c_str(), 0755);
    std::string out;
    Exit ex = RunCollect(Context::Background(), {{path}, ""}, &out);
    if (ex.startErr || out != "ran\n") {
      ++failed;
      last = ex.startErr ? ex.startErr->message() : out;
    }
  }
  stop = true;
  for (auto& t : forkers) t.join();
  EXPECT_EQ(failed, 0) << last;
}

TEST(LookPath, FindsProgramsOnPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->ends_with("/sh"));
  auto missing = LookPath("tavrel-no-such-tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"tavrel-no-such-tool\": executable file not found in $PATH");

  // A program in the current folder is not found through an empty or
  // relative PATH entry.
  std::string dir = ::testing::TempDir() + "/lookpath";
  ASSERT_TRUE(fs::mkdirAll(dir));
  std::ofstream(dir + "/planted-tool") << "#!/bin/sh\n";
  ::chmod((dir + "/planted-tool").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", ("::.:" + saved).c_str(), 1);
  EXPECT_FALSE(LookPath("planted-tool").has_value());
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
  EXPECT_EQ(LookPath("planted-tool").value_or(""), dir + "/planted-tool");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  (void)fs::removeAll(dir);
}

}  // namespace
}  // namespace tavrel::process
