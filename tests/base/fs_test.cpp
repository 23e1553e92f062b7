#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace tavrel::fs {
namespace {

// Many times a pipe's buffer, read in odd-sized pieces: every byte
// arrives, in order; empty data writes nothing and succeeds.
TEST(WriteAll, WritesEverythingInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto r = writeAll(fds[1], data, "pipe");
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(writeAll(-1, "", "nothing to write"));
}

TEST(WriteAll, FailureNamesThePathAndKeepsTheErrno) {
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

}  // namespace tavrel::fs
