#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/filelock.hpp"
#include "base/process.hpp"

namespace tavrel::fs {
namespace {

// Many times a pipe's buffer, read in odd-sized pieces: every byte
// arrives, in order; empty data writes nothing and succeeds.
TEST(WriteAll, WritesEverythingInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 * 1024 * 1024 + 7, '\0');
  // 253 does not divide the usual power-of-two buffer sizes, so a lost or repeated block shifts
  // the pattern: 4096 % 253 is 48.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::string got;
  // The reader needs its own thread, as a pipe holds far less than 4 MiB and writeAll would block
  // for good.
  std::thread reader([&] {
    char buf[3000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto r = writeAll(fds[1], data, "pipe");
  ::close(fds[1]);
  // The write end must be closed before this join, since read returns 0 only once no writer is
  // left.
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got.size(), data.size());
  // A plain bool keeps a failure from printing megabytes of data.
  EXPECT_TRUE(got == data);
  // Descriptor -1 would give an error if a write were tried.
  EXPECT_TRUE(writeAll(-1, "", "nothing to write"));
}

TEST(WriteAll, FailureNamesThePathAndKeepsTheErrno) {
  // Opened for reading only, so the write fails with EBADF.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = writeAll(fd, "x", "/dev/null");
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/null: bad file descriptor");
  const auto* sys = errors::As<SysError>(r.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->errnum, EBADF);
  EXPECT_EQ(sys->op, "write");

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  auto r2 = writeAll(full, "data", "out.bin");
  ::close(full);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "write out.bin: no space left on device");
}

// The holder's note comes from a file anyone who may write the folder could
// have written: a host or a role that is not a plain name (control
// characters that would drive a terminal, or something far longer than a
// host name) is not passed on; plain ones are.
TEST(FileLock, AHeldLockNamesOnlyAPlainHolder) {
  char tmpl[] = "/tmp/fs-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string lockPath = std::string(tmpl) + "/x.lock";
  struct Case {
    std::string note;
    int64_t pid;
    std::string host, role, said;
  };
  const std::string longHost(300, 'h');
  for (const auto& tc : {
           Case{"77 farhost window\n", 77, "farhost", "window", "pid 77 on farhost"},
           Case{"77 far\x1b]0;owned\x07host window\n", 77, "", "window", "pid 77"},
           Case{"77 farhost win\x1b[2Jdow\n", 77, "farhost", "", "pid 77 on farhost"},
           Case{"77 " + longHost + "\n", 77, "", "", "pid 77"},
       }) {
    SCOPED_TRACE(tc.note);
    ::unlink(lockPath.c_str());
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, tc.note.data(), tc.note.size()), static_cast<ssize_t>(tc.note.size()));
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto r = FileLock::TryAcquire(lockPath);
    ::close(fd);
    ASSERT_FALSE(r);
    ASSERT_TRUE(errors::Is(r.error(), ErrLockHeld));
    const LockHolder* h = errors::As<LockHolder>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pid, tc.pid);
    EXPECT_EQ(h->host, tc.host);
    EXPECT_EQ(h->role, tc.role);
    EXPECT_EQ(r.error().message(), "lock: " + lockPath + " is held by " + tc.said);
  }
  (void)removeAll(tmpl);
}

}  // namespace
TEST(ReadRegularFile, OnlyRegularFilesUpToTheLimit) {
  char tmpl[] = "/tmp/fs-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/f", fifo = dir + "/p";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(writeAll(fd, "0123456789", file));
    ::close(fd);
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readRegularFile(file, 10).value(), "0123456789");
  struct Case {
    std::string path;
    size_t max;
    std::string message;
  } refused[] = {
      {file, 9, "read " + file + ": file too large"},
      {fifo, 100, "read " + fifo + ": not a regular file"},  // returns at once, no writer needed
      {dir, 100, "read " + dir + ": not a regular file"},
  };
  for (const auto& c : refused) {
    auto r = readRegularFile(c.path, c.max);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(isNotExist(readRegularFile(dir + "/missing", 100).error()));
  (void)removeAll(dir);
}

// A folder made in a folder another user can write to: its path may be
// renamed away and a link put in its place, but what the program writes
// through the held folder (itself, or a child running in it) stays there.
TEST(Folder, ReachesItsOwnFolderWhateverIsDoneToThePath) {
  char tmpl[] = "/tmp/fs-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_TRUE(mkdirAll(root + "/outside"));
  auto parent = Folder::Open(root);
  ASSERT_TRUE(parent) << parent.error().message();
  std::string name;
  auto work = parent->MakeTemp(".work-", &name);
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_EQ(work->path(), root + "/" + name);
  struct stat st {};
  ASSERT_EQ(::stat(work->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::rename((root + "/" + name).c_str(), (root + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/" + name).c_str()), 0);
  int fd = ::open(work->via("mine").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  process::Command cmd{{"sh", "-c", "echo child > theirs"}, work->via()};
  EXPECT_TRUE(process::RunLines(Context::Background(), cmd, nullptr).ok());
  EXPECT_TRUE(exists(root + "/moved/mine"));
  EXPECT_TRUE(exists(root + "/moved/theirs"));
  EXPECT_FALSE(exists(root + "/outside/mine"));
  EXPECT_FALSE(exists(root + "/outside/theirs"));

  EXPECT_TRUE(clearFolder(work->fd()));
  EXPECT_FALSE(exists(root + "/moved/mine"));
  // Cleared again through the same descriptor: the listing starts from
  // the first name, not where the last one ended.
  std::ofstream(work->via("again")) << "again";
  EXPECT_TRUE(clearFolder(work->fd()));
  EXPECT_FALSE(exists(root + "/moved/again"));
  // A tree is removed without following a link inside it.
  ASSERT_TRUE(mkdirAll(root + "/tree/sub"));
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/tree/sub/out").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/tree/out").c_str()), 0);
  std::ofstream(root + "/outside/keep") << "keep";
  EXPECT_TRUE(removeTreeAt(parent->fd(), "tree"));
  EXPECT_FALSE(exists(root + "/tree"));
  EXPECT_TRUE(exists(root + "/outside/keep"));
  (void)removeAll(root);
}

TEST(Folder, OwnedChildIsMadeOrRefusedButNeverFollowed) {
  char tmpl[] = "/tmp/fs-owned-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_TRUE(mkdirAll(root + "/outside"));
  auto parent = Folder::Open(root);
  ASSERT_TRUE(parent);

  auto made = parent->OwnedChild("made", 0755);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(isDir(root + "/made"));
  EXPECT_TRUE(parent->OwnedChild("made", 0755));  // an existing one is taken

  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/link").c_str()), 0);
  std::ofstream(root + "/file") << "x";
  for (const char* odd : {"link", "file"}) {
    auto r = parent->OwnedChild(odd, 0755);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().message(),
              root + "/" + odd + " is not a folder of this user (a link or a file is in its place)");
  }
  EXPECT_TRUE(fs::exists(root + "/outside"));
  if (::geteuid() == 0) {
    ASSERT_TRUE(mkdirAll(root + "/theirs"));
    ASSERT_EQ(::chown((root + "/theirs").c_str(), 65534, 65534), 0);
    auto r = parent->OwnedChild("theirs", 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), root + "/theirs is not a folder of this user (it belongs to another user)");
  }
  (void)removeAll(root);
}

}  // namespace tavrel::fs
