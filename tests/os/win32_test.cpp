// The platform room on Windows (run under Wine by make test-windows):
// the Windows variants of files_test.cpp and os_test.cpp. What those test
// and Windows does not have, with the reason:
// - FIFOs and close-on-exec bits (NonBlockingOpenOfAPipe,
//   DescriptorsAreCloseOnExec): Windows has no FIFOs in the file system;
//   handles are made not inheritable, and what a child inherits is tested
//   below through the pipes a child really gets;
// - Unix-domain sockets (LocalSocket.*): the instance guard uses a named
//   pipe on Windows (socket_win32.cpp);
// - signal masks (Signals.*): console control events reach the process,
//   not a thread;
// - the environment rules of the XDG folders (KnownFolders.FollowTheEnvironment):
//   Windows asks the shell (SHGetKnownFolderPath).
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "os/lock.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"
#include "os/system.hpp"

namespace tavrel::os {
namespace {

std::wstring wide(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  w.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                                     static_cast<int>(w.size()))));
  return w;
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempFolder() + "\\os-files-XXXXXX";
    ASSERT_EQ(MakeTempFolder(tmpl), 0) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;  // a long path left by a failed test may be out of its reach
    std::filesystem::remove_all(std::filesystem::path(wide(dir_)), ec);
  }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  void put(const std::string& name, const std::string& text) const {
    Fd fd = Open(path(name), kWrite | kCreate | kTruncate);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(Write(fd, text.data(), text.size()), static_cast<int64_t>(text.size()));
    Close(fd);
  }
  std::string get(const std::string& p) const {
    Fd fd = Open(p, kRead);
    if (fd < 0) return "<" + std::string(std::strerror(errno)) + ">";
    std::string out;
    char buf[4096];
    for (int64_t n; (n = Read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    Close(fd);
    return out;
  }
  std::string dir_;
};

TEST_F(Win32Files, KindIdentityAndErrors) {
  put("a", "12345");
  FileInfo a, viaFd, folder;
  ASSERT_EQ(Stat(path("a"), &a), 0);
  EXPECT_EQ(a.kind, Kind::File);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.links, 1u);
  Fd fd = Open(path("a"), kRead);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(StatOf(fd, &viaFd), 0);
  EXPECT_TRUE(a.sameFile(viaFd));
  Close(fd);
  ASSERT_EQ(Stat(dir_, &folder), 0);
  EXPECT_EQ(folder.kind, Kind::Folder);
  EXPECT_FALSE(folder.sameFile(a));

  ASSERT_EQ(HardLink(path("a"), path("b")), 0) << std::strerror(errno);
  FileInfo b;
  ASSERT_EQ(Stat(path("b"), &b), 0);
  EXPECT_TRUE(a.sameFile(b));
  EXPECT_EQ(b.links, 2u);

  put("c", "other");
  // The errno of each failure, read right after its call (a braced list
  // is evaluated in order).
  auto err = [](int rc) { return rc == -1 ? errno : 0; };
  struct Case {
    const char* name;
    int got, want;
  } cases[] = {
      {"missing", err(Open(path("nothing"), kRead)), ENOENT},
      {"exclusive on a taken name", err(Open(path("a"), kWrite | kCreate | kExclusive)), EEXIST},
      {"folder flag on a file", err(Open(path("a"), kRead | kFolder)), ENOTDIR},
      {"missing parent", err(MakeFolder(path("no\\such"), 0700)), ENOENT},
      {"remove a folder as a file", err(Remove(dir_)), EISDIR},
      {"remove a full folder", err(RemoveFolder(dir_)), ENOTEMPTY},
      {"rename a missing file", err(Rename(path("nothing"), path("x"))), ENOENT},
      {"no-replace onto a taken name", err(RenameNoReplace(path("b"), path("c"))), EEXIST},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << std::strerror(c.got);
}

// Names beyond 260 characters and outside ASCII go through every call.
TEST_F(Win32Files, LongAndNonAsciiPaths) {
  std::string deep = dir_;
  for (int i = 0; deep.size() < 400; ++i) {
    deep += "\\folder-with-a-rather-long-name-" + std::to_string(i) + "-Ærø-видео";
    ASSERT_EQ(MakeFolder(deep, 0700), 0) << deep.size() << ": " << std::strerror(errno);
  }
  const std::string file = deep + "\\клип 日本 ü.txt";
  ASSERT_GT(file.size(), 260u);
  Fd fd = Open(file, kWrite | kCreate | kExclusive, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(Write(fd, "long", 4), 4);
  ASSERT_EQ(Sync(fd), 0);
  Close(fd);
  EXPECT_EQ(get(file), "long");
  FileInfo st;
  ASSERT_EQ(Stat(file, &st), 0);
  EXPECT_EQ(st.size, 4);

  Fd dir = Open(deep, kRead | kFolder);
  ASSERT_GE(dir, 0) << std::strerror(errno);
  std::vector<std::string> names;
  ASSERT_EQ(ListFolder(dir, &names), 0) << std::strerror(errno) << " " << PathVia(dir);
  EXPECT_EQ(names, std::vector<std::string>{"клип 日本 ü.txt"});
  FileInfo viaDir;
  ASSERT_EQ(StatAt(dir, "клип 日本 ü.txt", &viaDir), 0) << std::strerror(errno);
  EXPECT_TRUE(viaDir.sameFile(st));
  Close(dir);

  std::string real;
  ASSERT_EQ(RealPath(file, &real), 0) << std::strerror(errno);
  EXPECT_TRUE(real.ends_with("\\клип 日本 ü.txt")) << real;
  ASSERT_EQ(Rename(file, deep + "\\moved.txt"), 0) << std::strerror(errno);
  EXPECT_EQ(get(deep + "\\moved.txt"), "long");
  ASSERT_EQ(Remove(deep + "\\moved.txt"), 0);
  EXPECT_EQ(RemoveFolder(deep), 0) << std::strerror(errno);
}

// The atomic replace: the new content or the old, never a mix; a target
// another program holds open without delete sharing is waited for briefly,
// and one held for good fails with an error, in bounded time.
TEST_F(Win32Files, AtomicReplaceWaitsBrieflyForAHeldTarget) {
  put("target", "old");
  put("new1", "new one");
  ASSERT_EQ(Rename(path("new1"), path("target")), 0) << std::strerror(errno);
  EXPECT_EQ(get(path("target")), "new one");
  FileInfo gone;
  EXPECT_EQ(Stat(path("new1"), &gone), -1);

  auto hold = [&] {
    return ::CreateFileW(wide(path("target")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  };
  // Held for 150 ms: the replace goes through once the holder lets go.
  put("new2", "new two");
  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::CloseHandle(h);
  });
  EXPECT_EQ(Rename(path("new2"), path("target")), 0) << std::strerror(errno);
  release.join();
  EXPECT_EQ(get(path("target")), "new two");

  // Held for good: a clear failure after the retry window (1.5 s), both
  // files kept.
  put("new3", "new three");
  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Rename(path("new3"), path("target")), -1);
  const int err = errno;
  const auto took = std::chrono::steady_clock::now() - t0;
  ::CloseHandle(h);
  EXPECT_EQ(err, EBUSY) << "told apart from a denial of rights: " << std::strerror(err);
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(get(path("target")), "new two");
  EXPECT_EQ(get(path("new3")), "new three");
}

TEST_F(Win32Files, LocksBelongToTheOpenFileAndLeaveTheContentReadable) {
  put("lock", "holder 42");
  Fd first = Open(path("lock"), kReadWrite);
  Fd second = Open(path("lock"), kReadWrite);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(LockExclusive(first, false), 0) << std::strerror(errno);
  EXPECT_EQ(LockExclusive(second, false), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(LockShared(second, false), -1);
  // The holder's note stays readable by everyone else.
  char buf[16] = {};
  EXPECT_EQ(ReadAt(second, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "holder 42");
  // Another descriptor of the same file closing leaves the lock in place.
  Fd third = Open(path("lock"), kRead);
  ASSERT_GE(third, 0);
  Close(third);
  EXPECT_EQ(LockExclusive(second, false), -1);
  Close(first);
  EXPECT_EQ(LockExclusive(second, false), 0) << std::strerror(errno);
  EXPECT_EQ(Unlock(second), 0);
  Fd shared = Open(path("lock"), kRead);
  EXPECT_EQ(LockShared(second, false), 0);
  EXPECT_EQ(LockShared(shared, false), 0);
  Close(shared);
  Close(second);
}

TEST_F(Win32Files, UniqueTemporariesPositionedIoAndPathVia) {
  std::string p1 = path("tmp-XXXXXX"), p2 = path("tmp-XXXXXX");
  Fd a = MakeTempFile(p1), b = MakeTempFile(p2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(WriteAt(a, "abcdef", 6, 0), 6);
  EXPECT_EQ(WriteAt(a, "XY", 2, 2), 2);
  char buf[8] = {};
  EXPECT_EQ(ReadAt(a, buf, 8, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "abXYef");
  EXPECT_EQ(Truncate(a, 3), 0);
  FileInfo st;
  ASSERT_EQ(StatOf(a, &st), 0);
  EXPECT_EQ(st.size, 3);
  Close(a);
  Close(b);

  Fd dir = Open(dir_, kRead | kFolder);
  ASSERT_GE(dir, 0);
  const std::string name = p1.substr(p1.find_last_of('\\') + 1);
  EXPECT_EQ(get(PathVia(dir, name)), "abX");
  Fd viaAt = OpenAt(dir, name, kRead);
  EXPECT_GE(viaAt, 0);
  Close(viaAt);
  Close(dir);
}

TEST(Win32Pipes, ReadWriteWaitAndEnd) {
  Handle ends[2];
  ASSERT_EQ(MakePipe(ends), 0);
  bool ready = true;
  EXPECT_EQ(WaitReadable(std::span(&ends[0], 1), 0, std::span(&ready, 1)), 0);
  EXPECT_FALSE(ready);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitReadable(std::span(&ends[0], 1), 50, std::span(&ready, 1)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  ASSERT_EQ(WriteSome(ends[1], "abc", 3), 3);
  EXPECT_EQ(WaitReadable(std::span(&ends[0], 1), 1000, std::span(&ready, 1)), 1);
  EXPECT_TRUE(ready);
  char buf[8];
  EXPECT_EQ(ReadSome(ends[0], buf, sizeof buf), 3);
  CloseHandle(ends[1]);
  EXPECT_EQ(WaitReadable(std::span(&ends[0], 1), 1000, std::span(&ready, 1)), 1);  // the hang-up
  EXPECT_EQ(ReadSome(ends[0], buf, sizeof buf), 0);
  EXPECT_EQ(ends[1], kNoHandle);
  Handle high = DuplicateAbove(ends[0], 20);
  EXPECT_GE(high, 20);
  CloseHandle(high);
  CloseHandle(ends[0]);
}

// Reads both pipes of a child as base/process does.
struct ChildRun {
  int rc = 0;
  std::string out, err;
  ExitStatus status;
};
ChildRun runPiped(const std::vector<std::string>& args, const std::string& dir = "") {
  ChildRun r;
  PipedChild c;
  StartStep step;
  r.rc = StartPiped(args, dir, &c, &step);
  if (r.rc != 0) {
    r.rc = errno;
    return r;
  }
  Handle fds[2] = {c.out, c.err};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    Handle wait[2];
    int idx[2];
    size_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        wait[n] = fds[i];
        idx[n++] = i;
      }
    bool ready[2] = {false, false};
    if (WaitReadable(std::span(wait, n), 5000, std::span(ready, n)) <= 0) break;
    for (size_t k = 0; k < n; ++k) {
      if (!ready[k]) continue;
      const int64_t got = ReadSome(fds[idx[k]], buf, sizeof buf);
      if (got <= 0) CloseHandle(fds[idx[k]]);
      else (idx[k] == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  CloseHandle(fds[0]);
  CloseHandle(fds[1]);
  Reap(c.pid, &r.status);
  return r;
}

TEST(Win32Process, PipesExitStatusAndTheSearchPath) {
  auto cmd = FindOnSearchPath("cmd");
  ASSERT_TRUE(cmd) << "no cmd.exe on PATH";
  EXPECT_TRUE(cmd->ends_with("cmd.exe") || cmd->ends_with("CMD.EXE")) << *cmd;
  ChildRun r = runPiped({"cmd", "/c", "echo hello& echo oops 1>&2& exit 3"});
  ASSERT_EQ(r.rc, 0) << std::strerror(r.rc);
  EXPECT_EQ(r.out.substr(0, 5), "hello");
  EXPECT_EQ(r.err.substr(0, 4), "oops");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3);

  PipedChild c;
  StartStep step;
  EXPECT_EQ(StartPiped({"no-such-program-here"}, "", &c, &step), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(step, StartStep::kExec);
  EXPECT_EQ(StartPiped({"cmd", "/c", "exit 0"}, "C:\\no\\such\\folder", &c, &step), -1);
  EXPECT_EQ(step, StartStep::kChdir);
}

// A child filling both pipes far past their buffers never stalls the reader.
TEST(Win32Process, BothPipesFullWithoutDeadlock) {
  const std::string file = TempFolder() + "\\os-big-" + std::to_string(CurrentProcessId()) + ".txt";
  {
    std::ofstream f(std::filesystem::path(wide(file)), std::ios::binary);
    for (int i = 0; i < 20000; ++i) f << "line " << i << " of a file much larger than a pipe buffer\r\n";
  }
  // cmd.exe reads its command by rules of its own: no quotes around a
  // path that needs none.
  ChildRun r = runPiped({"cmd", "/c", "type " + file + " 1>&2 & type " + file});
  ASSERT_EQ(file.find(' '), std::string::npos) << file;
  std::filesystem::remove(std::filesystem::path(wide(file)));
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(r.status.exited);
  EXPECT_GT(r.out.size(), 1000000u);
  EXPECT_EQ(r.out.size(), r.err.size());
}

// The child side of the cancellation test: waits a minute.
TEST(Win32ProcessChild, Wait) {
  const char* mode = std::getenv("TAVREL_OS_TEST_CHILD");
  if (!mode || std::string(mode) != "wait") GTEST_SKIP() << "only run as the child of CancellationEndsTheChild";
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(Win32Process, CancellationEndsTheChild) {
  std::string self;
  ASSERT_EQ(ExecutablePath(&self), 0);
  ::SetEnvironmentVariableW(L"TAVREL_OS_TEST_CHILD", L"wait");
  PipedChild c;
  StartStep step;
  ASSERT_EQ(StartPiped({self, "--gtest_filter=Win32ProcessChild.Wait"}, "", &c, &step), 0) << std::strerror(errno);
  ::SetEnvironmentVariableW(L"TAVREL_OS_TEST_CHILD", nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(HasExited(c.pid));
  const auto t0 = std::chrono::steady_clock::now();
  KillProcessGroup(c.pid);
  WaitExited(c.pid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(HasExited(c.pid));
  ExitStatus st;
  ASSERT_EQ(Reap(c.pid, &st), 0);
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(SignalDescription(st.signal), "Killed");
  CloseHandle(c.out);
  CloseHandle(c.err);
  EXPECT_EQ(Reap(c.pid, &st), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Win32System, KnownFoldersPlatformAndRandom) {
  const std::string config = ConfigFolder();
  EXPECT_TRUE(config.ends_with("\\AppData\\Roaming")) << config;
  EXPECT_TRUE(DataFolder().ends_with("\\AppData\\Local")) << DataFolder();
  EXPECT_FALSE(HomeFolder().empty());
  FileInfo st;
  EXPECT_EQ(Stat(TempFolder(), &st), 0) << TempFolder();
  EXPECT_EQ(st.kind, Kind::Folder);
  std::string exe;
  ASSERT_EQ(ExecutablePath(&exe), 0);
  EXPECT_TRUE(exe.ends_with("os_tests.exe")) << exe;
  EXPECT_TRUE(IsExecutableFile(exe));
  EXPECT_TRUE(CanRun(exe));
  EXPECT_EQ(PlatformName(), "windows");
  EXPECT_EQ(MachineName(), "x86_64");
  EXPECT_GE(UsableProcessors(), 1u);
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(SecureRandom(a, sizeof a));
  ASSERT_TRUE(SecureRandom(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_FALSE(FindOnSearchPath("no-such-program-here"));
}

}  // namespace
}  // namespace tavrel::os

namespace tavrel::os {
namespace {

// A listening socket readied by ListenExclusively keeps every other
// socket off its port, even one that asks to share it (SO_REUSEADDR):
// the bridge's port cannot be taken over by another program.
TEST(Win32Socket, AnExclusiveListenerKeepsOthersOffItsPort) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  auto listener = [](bool exclusive, u_short port, u_short* bound) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    if (exclusive) {
      EXPECT_EQ(ListenExclusively(static_cast<uintptr_t>(s)), 0);
    } else {
      const BOOL on = TRUE;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
      ::closesocket(s);
      return INVALID_SOCKET;
    }
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound) *bound = ntohs(a.sin_port);
    return s;
  };
  u_short port = 0;
  SOCKET first = listener(true, 0, &port);
  ASSERT_NE(first, INVALID_SOCKET);
  SOCKET thief = listener(false, port, nullptr);
  EXPECT_EQ(thief, INVALID_SOCKET) << "a second socket bound port " << port;
  if (thief != INVALID_SOCKET) ::closesocket(thief);
  ::closesocket(first);
  ::WSACleanup();
}

}  // namespace
}  // namespace tavrel::os
