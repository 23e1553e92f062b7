#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace tavrel::fs {

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool isNotExist(const Error& err) {
  const auto* s = errors::As<SysError>(err);
  return s && s->errnum == ENOENT;
}

namespace {

// Reads `fd` to its end, or fails once more than `max` bytes came.
Result<std::string> readAll(int fd, const std::string& path, size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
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

Result<int> openRegular(const std::string& path, std::string_view op, struct stat* out, bool ownFile) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (ownFile ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (ownFile && errno == ELOOP)
      return Fail(errors::WithPayload(fmt::format("{} {}: is a link", op, path), SysError{std::string(op), path, ELOOP}));
    return Fail(osError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(osError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode) || (ownFile && st.st_nlink > 1)) {
    ::close(fd);
    return Fail(errors::WithPayload(
        fmt::format("{} {}: {}", op, path, S_ISREG(st.st_mode) ? "has other names" : "not a regular file"),
        SysError{std::string(op), path, EINVAL}));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (out) *out = st;
  return fd;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  const int fd = TRY(openRegular(path, "read", &st));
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
  std::string parent = dirName(path);
  if (parent != path) TRY(mkdirAll(parent, mode));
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

Result<Folder> Folder::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  return Folder(fd, path);
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The folder `name` inside `dirfd` opened without following a link, and
// only when it belongs to this user.
Result<int> openOwnedAt(int dirfd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      return Fail(errors::WithPayload(fmt::format("{} is not a folder of this user (a link or a file is in its place)", shown),
                                      SysError{"open", shown, e}));
    return Fail(osError("open", shown, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(errors::WithPayload(fmt::format("{} is not a folder of this user (it belongs to another user)", shown),
                                    SysError{"open", shown, EPERM}));
  }
  return fd;
}

}  // namespace

Result<Folder> Folder::OwnedChild(std::string_view name, mode_t mode) const {
  const std::string n(name), shown = join(path_, name);
  if (::mkdirat(fd_, n.c_str(), mode) != 0 && errno != EEXIST) return Fail(osError("mkdir", shown, errno));
  return Folder(TRY(openOwnedAt(fd_, n, shown)), shown);
}

Result<Folder> Folder::MakeTemp(std::string_view prefix, std::string* nameOut) const {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    const std::string shown = join(path_, name);
    if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(osError("mkdirtemp", join(path_, std::string(prefix) + "*"), errno));
    }
    // Checked by descriptor: what another user put at the name since is
    // refused, and this folder is reached through the descriptor only.
    auto fd = openOwnedAt(fd_, name, shown);
    if (!fd) return Fail(fd.error());
    if (nameOut) *nameOut = name;
    return Folder(*fd, shown);
  }
  return Fail(osError("mkdirtemp", join(path_, std::string(prefix) + "*"), EEXIST));
}

std::string Folder::via(std::string_view name) const {
  std::string out = fmt::format("/proc/self/fd/{}", fd_);
  if (!name.empty()) {
    out += '/';
    out += name;
  }
  return out;
}

bool clearFolder(int fd) {
  std::vector<std::string> names;
  if (int dup = ::dup(fd); dup >= 0) {
    if (DIR* d = ::fdopendir(dup)) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    } else {
      ::close(dup);
      return false;
    }
  }
  bool ok = true;
  for (const std::string& e : names)
    if (e != "." && e != "..") ok = removeTreeAt(fd, e) && ok;
  return ok;
}

bool removeTreeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = clearFolder(fd);
  ::close(fd);
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace tavrel::fs
