#include "base/fs.hpp"

#include <fcntl.h>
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
}  // namespace tavrel::fs
