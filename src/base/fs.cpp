/*
 * Wraps POSIX calls so that a failure comes back as an Error built by osError, with the errno kept
 * in a SysError payload for callers such as isNotExist. The two file readers open and vet the
 * descriptor and then hand it to readAll, which loops to the end and closes it. The path functions
 * at the end work on text alone and never touch the disk.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavrel::fs {

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // The cast matters: tolower is undefined for a negative char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg = fmt::format("{} {}: {}", op, path, reason);
  return errors::WithPayload(std::move(msg), SysError{std::string(op), std::string(path), errnum});
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path, errno));
    }
    // A short write moves the window: 4 of 10 bytes written leaves 6 for the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool isNotExist(const Error& err) {
  // The outermost SysError in the chain decides; one with another errno hides an ENOENT further
  // in.
  const auto* s = errors::As<SysError>(err);
  return s && s->errnum == ENOENT;
}

namespace {

// Reads `fd` to its end, or fails once more than `max` bytes came.
Result<std::string> readAll(int fd, const std::string& path, size_t max) {
  // `fd` is owned from here on: success and failure both close it.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append: with a `max` of 10, 10 bytes pass and the 11th fails.
    if (out.size() > max) {
      ::close(fd);
      return Fail(osError("read", path, EFBIG));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  return readAll(fd, path, std::string().max_size());
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    return Fail(osError("read", path, S_ISREG(st.st_mode) ? e : EINVAL));
  }
  // Refuses a large file before reading; readAll repeats the check because the file can grow after
  // fstat.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return Fail(osError("read", path, EFBIG));
  }
  return readAll(fd, path, maxBytes);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(osError("mkdir", path, ENOTDIR));
  }
  // Ancestors come first: for "/a/b/c" with only "/a" present, the recursion makes "/a/b", then
  // this call makes "c".
  std::string parent = dirName(path);
  if (parent != path) TRY(mkdirAll(parent, mode));
  // EEXIST is let through because another process may have created the path since the stat; isDir
  // then tells whether it is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(osError("mkdir", path, errno));
  if (!isDir(path)) return Fail(osError("mkdir", path, ENOTDIR));
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(osError("remove", path, ec.value()));
  return {};
}

bool exists(const std::string& path) {
  // lstat, so a dangling symlink exists; isDir follows links.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "/a/b/" gives "b", and "//" has shrunk to "/".
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".".
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // Exactly one slash is left at the seam: "/a/" and "/b" give "/a/b".
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace tavrel::fs
