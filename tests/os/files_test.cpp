// The platform room's own contract for files and locks, where base/fs and
// base/filelock do not already pin it: identity, no-follow opens, close-on-
// exec descriptors, folder listings, unique names, links, times before
// 1970 and the ownership of a lock by its open file.
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/lock.hpp"

namespace tavrel::os {
namespace {

class OsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/os-files-XXXXXX";
    ASSERT_EQ(MakeTempFolder(tmpl), 0);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }

  std::string dir_;
};

// What a name stands for, by kind, and two names of one file are the
// same file while a file renamed over a name is another one.
TEST_F(OsFiles, KindAndIdentityOfNamesAndDescriptors) {
  put("a", "12345");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(MakeLink("a", path("link")), 0);
  ASSERT_EQ(MakeFolder(path("sub"), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = path("sock");
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    bool follow;
    Kind kind;
  } cases[] = {
      {path("a"), false, Kind::File},    {path("link"), false, Kind::Link}, {path("link"), true, Kind::File},
      {path("sub"), false, Kind::Folder}, {path("pipe"), false, Kind::Pipe}, {sp, false, Kind::Socket},
      {"/dev/null", true, Kind::Device},
  };
  for (const auto& c : cases) {
    FileInfo st;
    ASSERT_EQ(c.follow ? Stat(c.path, &st) : LinkStat(c.path, &st), 0) << c.path;
    EXPECT_EQ(st.kind, c.kind) << c.path;
  }
  ::close(sock);

  FileInfo a, viaLink;
  ASSERT_EQ(Stat(path("a"), &a), 0);
  ASSERT_EQ(Stat(path("link"), &viaLink), 0);
  EXPECT_TRUE(a.sameFile(viaLink));
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.links, 1u);
  EXPECT_TRUE(a.mine);
  EXPECT_EQ(a.owner, static_cast<uint32_t>(::geteuid()));

  ASSERT_EQ(HardLink(path("a"), path("second")), 0);
  FileInfo second;
  ASSERT_EQ(LinkStat(path("second"), &second), 0);
  EXPECT_TRUE(second.sameFile(a));
  EXPECT_EQ(second.links, 2u);

  // Replaced by rename: the name is another file, the held one is the old.
  const Fd held = Open(path("a"), kRead);
  ASSERT_GE(held, 0);
  put("b", "new");
  ASSERT_EQ(Rename(path("b"), path("a")), 0);
  FileInfo heldInfo, named;
  ASSERT_EQ(StatOf(held, &heldInfo), 0);
  ASSERT_EQ(Stat(path("a"), &named), 0);
  EXPECT_FALSE(heldInfo.sameFile(named));
  EXPECT_TRUE(heldInfo.sameFile(second));
  EXPECT_EQ(named.size, 3);
  Close(held);

  // At a folder's descriptor: the link itself unless followed.
  const Fd d = Open(dir_, kRead | kFolder);
  ASSERT_GE(d, 0);
  FileInfo at;
  ASSERT_EQ(StatAt(d, "link", &at), 0);
  EXPECT_EQ(at.kind, Kind::Link);
  ASSERT_EQ(StatAt(d, "link", &at, true), 0);
  EXPECT_TRUE(at.sameFile(named));
  Close(d);
}

// A link is refused, never followed, wherever no-follow is asked; an
// exclusive create refuses a dangling link instead of making its target.
TEST_F(OsFiles, NoFollowRefusesLinks) {
  put("target", "x");
  ASSERT_EQ(MakeFolder(path("folder"), 0700), 0);
  ASSERT_EQ(MakeLink(path("target"), path("tolink")), 0);
  ASSERT_EQ(MakeLink(path("folder"), path("folderlink")), 0);
  ASSERT_EQ(MakeLink(path("nowhere"), path("dangling")), 0);

  errno = 0;
  EXPECT_EQ(Open(path("tolink"), kRead | kNoFollow), kNoFd);
  EXPECT_EQ(errno, ELOOP);
  const Fd d = Open(dir_, kRead | kFolder);
  ASSERT_GE(d, 0);
  errno = 0;
  EXPECT_EQ(OpenAt(d, "folderlink", kRead | kFolder | kNoFollow), kNoFd);
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  errno = 0;
  EXPECT_EQ(OpenAt(d, "target", kRead | kFolder), kNoFd);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(Open(path("dangling"), kWrite | kCreate | kExclusive, 0600), kNoFd);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(LinkStat(path("nowhere"), nullptr), 0);
  Close(d);

  // Followed when not asked otherwise.
  const Fd fd = Open(path("tolink"), kRead);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(Read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  Close(fd);
}

// Every descriptor this room opens is close-on-exec, so no child process
// carries one by accident.
TEST_F(OsFiles, DescriptorsAreCloseOnExec) {
  put("f", "");
  std::string temp = path("t-XXXXXX");
  const Fd folder = Open(dir_, kRead | kFolder);
  ASSERT_GE(folder, 0);
  const Fd fds[] = {Open(path("f"), kRead), Open(path("f"), kReadWrite | kAppend), OpenAt(folder, "f", kWrite),
                    Duplicate(folder), MakeTempFile(temp), folder};
  for (const Fd fd : fds) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  for (const Fd fd : fds) Close(fd);
}

// A FIFO with no writer opens at once without blocking; waiting turned
// back on is what the descriptor then does.
TEST_F(OsFiles, NonBlockingOpenOfAPipe) {
  ASSERT_EQ(::mkfifo(path("p").c_str(), 0600), 0);
  const Fd fd = Open(path("p"), kRead | kNonBlocking);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(SetNonBlocking(fd, false), 0);
  EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  Close(fd);
}

// The names of a folder, without "." and "..", the same on every call on
// one descriptor (the listing does not consume the descriptor's place).
TEST_F(OsFiles, ListFolderNamesEveryEntryOnEveryCall) {
  put("one", "");
  put(".hidden", "");
  ASSERT_EQ(MakeFolder(path("sub"), 0700), 0);
  const Fd d = Open(dir_, kRead | kFolder);
  ASSERT_GE(d, 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names;
    ASSERT_EQ(ListFolder(d, &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "sub"})) << "round " << round;
  }
  Close(d);
  std::vector<std::string> names;
  errno = 0;
  EXPECT_EQ(ListFolder(d, &names), -1);
  EXPECT_EQ(errno, EBADF);
}

// Unique names: the pattern's XXXXXX replaced in place, a new private
// file or folder each time, and a missing parent reported.
TEST_F(OsFiles, UniqueTemporaries) {
  std::string f1 = path(".tmp-XXXXXX"), f2 = f1, d1 = path("work-XXXXXX"), d2 = d1;
  const Fd a = MakeTempFile(f1), b = MakeTempFile(f2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(f1, f2);
  EXPECT_EQ(f1.find("XXXXXX"), std::string::npos);
  ASSERT_EQ(MakeTempFolder(d1), 0);
  ASSERT_EQ(MakeTempFolder(d2), 0);
  EXPECT_NE(d1, d2);
  FileInfo st;
  ASSERT_EQ(Stat(f1, &st), 0);
  EXPECT_EQ(st.kind, Kind::File);
  EXPECT_EQ(st.mode, 0600u);
  ASSERT_EQ(Stat(d1, &st), 0);
  EXPECT_EQ(st.kind, Kind::Folder);
  EXPECT_EQ(st.mode, 0700u);
  Close(a);
  Close(b);
  std::string missing = path("no/such-XXXXXX");
  errno = 0;
  EXPECT_EQ(MakeTempFile(missing), kNoFd);
  EXPECT_EQ(errno, ENOENT);
}

// Renames: the no-replace one leaves both files as they were when the
// name is taken; a long link target reads whole.
TEST_F(OsFiles, RenamesAndLinks) {
  put("a", "a");
  put("b", "b");
  errno = 0;
  EXPECT_EQ(RenameNoReplace(path("a"), path("b")), -1);
  EXPECT_EQ(errno, EEXIST);
  std::ifstream ia(path("a")), ib(path("b"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ia), {}), "a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ib), {}), "b");
  EXPECT_EQ(RenameNoReplace(path("a"), path("c")), 0);
  EXPECT_NE(LinkStat(path("a"), nullptr), 0);

  const Fd d = Open(dir_, kRead | kFolder);
  ASSERT_GE(d, 0);
  ASSERT_EQ(MakeFolder(path("into"), 0700), 0);
  const Fd into = Open(path("into"), kRead | kFolder);
  ASSERT_GE(into, 0);
  EXPECT_EQ(RenameAt(d, "c", into, "c"), 0);
  EXPECT_EQ(LinkStat(path("into/c"), nullptr), 0);
  EXPECT_EQ(RemoveAt(into, "c"), 0);
  Close(into);
  EXPECT_EQ(RemoveAt(d, "into", true), 0);
  Close(d);

  const std::string target = "/" + std::string(700, 'x') + "/end";
  ASSERT_EQ(MakeLink(target, path("long")), 0);
  std::string got;
  ASSERT_EQ(ReadLink(path("long"), &got), 0);
  EXPECT_EQ(got, target);
  errno = 0;
  EXPECT_EQ(ReadLink(path("b"), &got), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Whole seconds of a modification time round down, as the system's own
// seconds field does, also before 1970.
TEST_F(OsFiles, ModificationTimesInNanosecondsAndSeconds) {
  put("f", "");
  struct Case {
    time_t sec;
    long nsec;
  } cases[] = {{1700000000, 123456789}, {0, 0}, {-1, 500000000}, {-100, 1}, {-100, 0}};
  for (const auto& c : cases) {
    const timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    struct stat raw {};
    ASSERT_EQ(::stat(path("f").c_str(), &raw), 0);
    FileInfo st;
    ASSERT_EQ(Stat(path("f"), &st), 0);
    EXPECT_EQ(st.modifiedNs, int64_t(raw.st_mtim.tv_sec) * 1000000000 + raw.st_mtim.tv_nsec) << c.sec;
    EXPECT_EQ(st.modifiedSeconds(), int64_t(raw.st_mtim.tv_sec)) << c.sec << "." << c.nsec;
  }
}

// A lock belongs to the open file: a second open of the same file is
// refused, closing that second descriptor leaves the lock in place, a
// duplicate shares it, and closing the holder frees it.
TEST_F(OsFiles, ALockBelongsToItsOpenFile) {
  put("lock", "");
  const Fd holder = Open(path("lock"), kReadWrite);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(LockExclusive(holder, false), 0);

  const Fd other = Open(path("lock"), kReadWrite);
  ASSERT_GE(other, 0);
  errno = 0;
  EXPECT_EQ(LockExclusive(other, false), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(LockShared(other, false), -1);
  Close(other);

  const Fd dup = Duplicate(holder);
  ASSERT_GE(dup, 0);
  EXPECT_EQ(LockExclusive(dup, false), 0);  // the same open file: already its own
  const Fd third = Open(path("lock"), kRead);
  ASSERT_GE(third, 0);
  EXPECT_EQ(LockExclusive(third, false), -1) << "closing a second open file dropped the lock";
  Close(dup);
  EXPECT_EQ(LockExclusive(third, false), -1) << "closing a duplicate dropped the lock";
  Close(holder);
  EXPECT_EQ(LockExclusive(third, false), 0);
  EXPECT_EQ(Unlock(third), 0);
  EXPECT_EQ(LockShared(third, false), 0);
  Close(third);
}

// Reads and writes at an offset leave the file position alone; the size
// is what Truncate sets; PathVia reaches a name through the descriptor.
TEST_F(OsFiles, PositionedIoTruncateAndPathVia) {
  const Fd fd = Open(path("f"), kReadWrite | kCreate | kExclusive, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Write(fd, "hello world", 11), 11);
  ASSERT_EQ(WriteAt(fd, "W", 1, 6), 1);
  char buf[16] = {};
  ASSERT_EQ(ReadAt(fd, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  ASSERT_EQ(Truncate(fd, 5), 0);
  FileInfo st;
  ASSERT_EQ(StatOf(fd, &st), 0);
  EXPECT_EQ(st.size, 5);
  ASSERT_EQ(Sync(fd), 0);
  ASSERT_EQ(SetModeOf(fd, 0640), 0);
  ASSERT_EQ(StatOf(fd, &st), 0);
  EXPECT_EQ(st.mode, 0640u);
  Close(fd);

  const Fd d = Open(dir_, kRead | kFolder);
  ASSERT_GE(d, 0);
  ASSERT_EQ(Rename(dir_, dir_ + "-moved"), 0);
  FileInfo via;
  EXPECT_EQ(Stat(PathVia(d, "f"), &via), 0);
  EXPECT_EQ(via.size, 5);
  ASSERT_EQ(Rename(dir_ + "-moved", dir_), 0);
  Close(d);
}

}  // namespace
}  // namespace tavrel::os
