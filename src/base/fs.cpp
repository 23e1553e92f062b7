#include "base/fs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "os/paths.hpp"

namespace tavrel::fs {

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = os::ErrorText(errnum);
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
  // The outermost SysError in the chain decides; one with another errno hides an ENOENT further
  // in.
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
  if (os::RemoveTree(path) != 0) return Fail(osError("remove", path, errno));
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

namespace {

bool isSep(char c) { return os::IsPathSeparator(c); }

// `path` without the separators at its end, never shorter than its root
// or than one character.
std::string_view trimTrailing(std::string_view path, size_t root) {
  while (path.size() > std::max<size_t>(root, 1) && isSep(path.back())) path.remove_suffix(1);
  return path;
}

// The last separator of `path` at or after `from`, or npos.
size_t lastSep(std::string_view path, size_t from) {
  for (size_t i = path.size(); i > from; --i)
    if (isSep(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// The names of `rest` (what follows a root), empty ones left out.
std::vector<std::string_view> names(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || isSep(rest[i])) {
      if (i > start) out.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The root of `path` as cleanPath writes it: its separators the
// platform's own.
std::string rootText(std::string_view path, size_t root) {
  std::string out(path.substr(0, root));
  for (char& c : out)
    if (isSep(c)) c = os::PathSeparator();
  return out;
}

// Whether the root of `path` (of length `root`) is a folder's root, so
// that ".." above it stays there: a leading separator, a drive with one,
// a share.
bool rootedAt(std::string_view path, size_t root) {
  return root > 0 && (isSep(path[root - 1]) || (root >= 2 && isSep(path[0]) && isSep(path[1])));
}

}  // namespace

std::string baseName(std::string_view path) {
  const size_t root = os::PathRootLength(path);
  path = trimTrailing(path, root);
  if (path.size() <= root) return std::string(path);
  const size_t pos = lastSep(path, root);
  if (pos == std::string_view::npos) return std::string(path.substr(root));
  return std::string(path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  const size_t root = os::PathRootLength(path);
  path = trimTrailing(path, root);
  const size_t pos = lastSep(path, root);
  if (pos == std::string_view::npos) return root > 0 ? std::string(path.substr(0, root)) : std::string(".");
  return std::string(path.substr(0, pos));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // A drive alone ("C:") is a place on that drive: "C:" and "x" make "C:x".
  const bool bareDrive = os::PathRootLength(a) == a.size() && !rootedAt(a, a.size());
  if (!isSep(out.back()) && !bareDrive) out += os::PathSeparator();
  while (!b.empty() && isSep(b.front())) b.remove_prefix(1);
  out += b;
  return out;
}

bool isAbs(std::string_view path) { return os::IsAbsolutePath(path); }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t root = os::PathRootLength(path);
  const bool rooted = rootedAt(path, root);
  std::vector<std::string_view> out;
  size_t fixed = 0;  // leading ".." elements of a relative path, never removed
  for (auto el : names(path.substr(root))) {
    if (el == ".") continue;
    if (el == "..") {
      if (out.size() > fixed) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        ++fixed;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rootText(path, root);
  if (rooted && !out.empty() && !isSep(s.back())) s += os::PathSeparator();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += os::PathSeparator();
    s += out[i];
  }
  if (s.empty()) return ".";
  // A drive alone stands for its current folder, written as such.
  if (out.empty() && !rooted) s += '.';
  return s;
}

Result<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  const std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (os::SamePathName(base, targ)) return std::string(".");
  const size_t baseRoot = os::PathRootLength(base), targRoot = os::PathRootLength(targ);
  auto cannot = [&] {
    return Fail(errors::New("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath)));
  };
  if (!os::SamePathName(std::string_view(base).substr(0, baseRoot), std::string_view(targ).substr(0, targRoot)))
    return cannot();
  // "." is the cleaned empty path: no names.
  auto b = base == "." ? std::vector<std::string_view>{} : names(std::string_view(base).substr(baseRoot));
  auto t = targ == "." ? std::vector<std::string_view>{} : names(std::string_view(targ).substr(targRoot));
  size_t k = 0;
  while (k < b.size() && k < t.size() && os::SamePathName(b[k], t[k])) ++k;
  if (k < b.size() && b[k] == "..") return cannot();
  std::string out;
  for (size_t i = k; i < b.size(); ++i) {
    if (!out.empty()) out += os::PathSeparator();
    out += "..";
  }
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += os::PathSeparator();
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

Result<std::string> absolutePath(std::string_view path) {
  std::string abs;
  if (os::AbsolutePath(std::string(path), &abs) != 0) return Fail(errors::New(std::strerror(errno)));
  return cleanPath(abs);
}

}  // namespace tavrel::fs
