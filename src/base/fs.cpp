#include "base/fs.hpp"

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

Result<void> writeAll(os::Fd fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const int64_t n = os::Write(fd, data.data(), data.size());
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
Result<std::string> readAll(os::Fd fd, const std::string& path, size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    const int64_t n = os::Read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      os::Close(fd);
      return Fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      os::Close(fd);
      return Fail(osError("read", path, EFBIG));
    }
  }
  os::Close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const os::Fd fd = os::Open(path, os::kRead);
  if (fd < 0) return Fail(osError("open", path, errno));
  return readAll(fd, path, std::string().max_size());
}

Result<os::Fd> openRegular(const std::string& path, std::string_view op, os::FileInfo* out, bool ownFile) {
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller.
  const os::Fd fd = os::Open(path, os::kRead | os::kNonBlocking | (ownFile ? os::kNoFollow : 0u));
  if (fd < 0) {
    if (ownFile && errno == ELOOP)
      return Fail(errors::WithPayload(fmt::format("{} {}: is a link", op, path), SysError{std::string(op), path, ELOOP}));
    return Fail(osError("open", path, errno));
  }
  os::FileInfo st;
  if (os::StatOf(fd, &st) != 0) {
    const int e = errno;
    os::Close(fd);
    return Fail(osError("stat", path, e));
  }
  const bool regular = st.kind == os::Kind::File;
  if (!regular || (ownFile && st.links > 1)) {
    os::Close(fd);
    return Fail(errors::WithPayload(
        fmt::format("{} {}: {}", op, path, regular ? "has other names" : "not a regular file"),
        SysError{std::string(op), path, EINVAL}));
  }
  os::SetNonBlocking(fd, false);
  if (out) *out = st;
  return fd;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  os::FileInfo st;
  const os::Fd fd = TRY(openRegular(path, "read", &st));
  if (static_cast<uint64_t>(st.size) > maxBytes) {
    os::Close(fd);
    return Fail(osError("read", path, EFBIG));
  }
  return readAll(fd, path, maxBytes);
}

Result<void> mkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  os::FileInfo st;
  if (os::Stat(path, &st) == 0) {
    if (st.kind == os::Kind::Folder) return {};
    return Fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path) TRY(mkdirAll(parent, mode));
  if (os::MakeFolder(path, mode) != 0 && errno != EEXIST) return Fail(osError("mkdir", path, errno));
  if (!isDir(path)) return Fail(osError("mkdir", path, ENOTDIR));
  return {};
}

Result<void> syncFolder(const std::string& path) {
  const os::Fd fd = os::Open(path, os::kRead | os::kFolder);
  if (fd < 0) return Fail(osError("open", path, errno));
  const int rc = os::Sync(fd);
  const int err = errno;
  os::Close(fd);
  if (rc != 0) return Fail(osError("sync", path, err));
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(osError("remove", path, ec.value()));
  return {};
}

Result<Folder> Folder::Open(const std::string& path) {
  const os::Fd fd = os::Open(path, os::kRead | os::kFolder);
  if (fd < 0) return Fail(osError("open", path, errno));
  return Folder(fd, path);
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) os::Close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) os::Close(fd_);
}

namespace {

// The folder `name` inside `dirfd` opened without following a link, and
// only when it belongs to this user.
Result<os::Fd> openOwnedAt(os::Fd dirfd, const std::string& name, const std::string& shown) {
  const os::Fd fd = os::OpenAt(dirfd, name, os::kRead | os::kFolder | os::kNoFollow);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      return Fail(errors::WithPayload(fmt::format("{} is not a folder of this user (a link or a file is in its place)", shown),
                                      SysError{"open", shown, e}));
    return Fail(osError("open", shown, e));
  }
  os::FileInfo st;
  if (os::StatOf(fd, &st) != 0 || st.kind != os::Kind::Folder || !st.mine) {
    os::Close(fd);
    return Fail(errors::WithPayload(fmt::format("{} is not a folder of this user (it belongs to another user)", shown),
                                    SysError{"open", shown, EPERM}));
  }
  return fd;
}

}  // namespace

Result<Folder> Folder::OwnedChild(std::string_view name, unsigned mode) const {
  const std::string n(name), shown = join(path_, name);
  if (os::MakeFolderAt(fd_, n, mode) != 0 && errno != EEXIST) return Fail(osError("mkdir", shown, errno));
  return Folder(TRY(openOwnedAt(fd_, n, shown)), shown);
}

Result<Folder> Folder::MakeTemp(std::string_view prefix, std::string* nameOut) const {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    const std::string shown = join(path_, name);
    if (os::MakeFolderAt(fd_, name, 0700) != 0) {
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
  return os::PathVia(fd_, name);
}

bool clearFolder(os::Fd fd) {
  std::vector<std::string> names;
  if (os::ListFolder(fd, &names) != 0) return false;
  bool ok = true;
  for (const std::string& e : names) ok = removeTreeAt(fd, e) && ok;
  return ok;
}

bool removeTreeAt(os::Fd dirfd, const std::string& name) {
  os::FileInfo st;
  if (os::StatAt(dirfd, name, &st) != 0) return errno == ENOENT;
  if (st.kind != os::Kind::Folder) return os::RemoveAt(dirfd, name) == 0;
  const os::Fd fd = os::OpenAt(dirfd, name, os::kRead | os::kFolder | os::kNoFollow);
  if (fd < 0) return false;
  const bool ok = clearFolder(fd);
  os::Close(fd);
  return os::RemoveAt(dirfd, name, true) == 0 && ok;
}

bool exists(const std::string& path) {
  return os::LinkStat(path, nullptr) == 0;
}

bool isDir(const std::string& path) {
  os::FileInfo st;
  return os::Stat(path, &st) == 0 && st.kind == os::Kind::Folder;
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
