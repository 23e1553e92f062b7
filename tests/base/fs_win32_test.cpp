// The Windows variant of fs_test.cpp (run under Wine). What that suite
// tests and Windows does not have, with the reason:
// - FIFOs where a regular file belongs: Windows has none in the file
//   system (a folder in its place is refused the same way, below);
// - /dev/full: no such device; a descriptor opened for reading stands in
//   for a write that fails;
// - a folder reached through /proc/self/fd after its path was moved, and
//   links on the way: Wine makes no symbolic links, and a folder held open
//   here cannot be renamed away (its handle has no delete sharing to give);
// - a folder of another user: ownership is an access list on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/filelock.hpp"
#include "base/fs.hpp"
#include "os/files.hpp"
#include "os/lock.hpp"
#include "os/pipe.hpp"
#include "os/system.hpp"

namespace tavrel::fs {
namespace {

class FsWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = join(os::TempFolder(), "fs-win32-XXXXXX");
    ASSERT_EQ(os::MakeTempFolder(pattern), 0);
    root_ = pattern;
  }
  void TearDown() override { (void)removeAll(root_); }
  std::string file(const std::string& name, std::string_view content) const {
    const std::string p = join(root_, name);
    const os::Fd fd = os::Open(p, os::kWrite | os::kCreate | os::kTruncate);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, content, p));
    os::Close(fd);
    return p;
  }
  std::string root_;
};

// Many times a pipe's buffer, read in odd-sized pieces: every byte
// arrives, in order.
TEST(FsWin32Pipes, WriteAllWritesEverythingInOrder) {
  os::Handle ends[2];
  ASSERT_EQ(os::MakePipe(ends), 0);
  std::string data(1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    for (int64_t n; (n = os::ReadSome(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto r = writeAll(ends[1], data, "pipe");
  os::CloseHandle(ends[1]);
  reader.join();
  os::CloseHandle(ends[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(got == data);
}

TEST_F(FsWin32, WriteFailureNamesThePathAndKeepsTheErrno) {
  const std::string p = file("ro.txt", "x");
  const os::Fd fd = os::Open(p, os::kRead);
  ASSERT_GE(fd, 0);
  auto r = writeAll(fd, "more", p);
  os::Close(fd);
  ASSERT_FALSE(r);
  const auto* sys = errors::As<SysError>(r.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->op, "write");
  EXPECT_EQ(sys->errnum, EACCES);
  EXPECT_EQ(r.error().message(), "write " + p + ": permission denied");
}

TEST_F(FsWin32, ReadRegularFileOnlyUpToTheLimit) {
  const std::string f = file("f", "0123456789");
  EXPECT_EQ(readRegularFile(f, 10).value(), "0123456789");
  ASSERT_TRUE(mkdirAll(join(root_, "d")));
  struct Case {
    std::string path;
    size_t max;
    std::string message;
  } refused[] = {
      {f, 9, "read " + f + ": file too large"},
      {join(root_, "d"), 100, "read " + join(root_, "d") + ": not a regular file"},
  };
  for (const auto& c : refused) {
    auto r = readRegularFile(c.path, c.max);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(isNotExist(readRegularFile(join(root_, "missing"), 100).error()));
}

// The holder's note is read while the lock is held (the lock is a byte
// range past the content); only a plain host or role is passed on.
TEST_F(FsWin32, AHeldLockNamesOnlyAPlainHolder) {
  const std::string lockPath = join(root_, "x.lock");
  struct Case {
    std::string note;
    int64_t pid;
    std::string host, role, said;
  } cases[] = {
      {"77 farhost window\n", 77, "farhost", "window", "pid 77 on farhost"},
      {"77 far\x1b]0;owned\x07host window\n", 77, "", "window", "pid 77"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.note);
    (void)os::Remove(lockPath);
    const os::Fd fd = os::Open(lockPath, os::kReadWrite | os::kCreate, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, tc.note, lockPath));
    ASSERT_EQ(os::LockExclusive(fd, false), 0);
    auto r = FileLock::TryAcquire(lockPath);
    os::Close(fd);
    ASSERT_FALSE(r);
    ASSERT_TRUE(errors::Is(r.error(), ErrLockHeld));
    const LockHolder* h = errors::As<LockHolder>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pid, tc.pid);
    EXPECT_EQ(h->host, tc.host);
    EXPECT_EQ(h->role, tc.role);
    EXPECT_EQ(r.error().message(), "lock: " + lockPath + " is held by " + tc.said);
  }
}

// A temporary folder made in a held folder, and a child folder that is
// made, taken when it exists, or refused when a file is in its place.
TEST_F(FsWin32, FolderMakesTemporariesAndOwnedChildren) {
  auto parent = Folder::Open(root_);
  ASSERT_TRUE(parent) << parent.error().message();
  std::string name;
  auto work = parent->MakeTemp(".work-", &name);
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_EQ(work->path(), join(root_, name));
  EXPECT_TRUE(isDir(join(root_, name)));
  const std::string inside = work->via("mine");
  const os::Fd fd = os::Open(inside, os::kWrite | os::kCreate | os::kExclusive, 0600);
  ASSERT_GE(fd, 0) << inside;
  os::Close(fd);
  EXPECT_TRUE(exists(join(join(root_, name), "mine")));
  EXPECT_TRUE(clearFolder(work->fd()));
  EXPECT_FALSE(exists(join(join(root_, name), "mine")));

  EXPECT_TRUE(parent->OwnedChild("made", 0755));
  EXPECT_TRUE(isDir(join(root_, "made")));
  EXPECT_TRUE(parent->OwnedChild("made", 0755)) << "an existing one is taken";
  file("file", "x");
  auto r = parent->OwnedChild("file", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), join(root_, "file") + " is not a folder of this user (a link or a file is in its place)");

  ASSERT_TRUE(mkdirAll(join(root_, "tree/sub")));
  file("tree/sub/leaf", "leaf");
  EXPECT_TRUE(removeTreeAt(parent->fd(), "tree"));
  EXPECT_FALSE(exists(join(root_, "tree")));
}

}  // namespace
}  // namespace tavrel::fs
