#include "base/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace tavrel {
namespace {

// Whether a word of the note may be passed on to messages: anyone who may
// write the folder may have written the note, so a host or role goes on
// only as a plain name (printable ASCII, no longer than a DNS name), never
// as control characters that would drive the terminal showing it.
bool plainWord(std::string_view w) {
  return w.size() <= 253 && std::all_of(w.begin(), w.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// "PID HOST [ROLE]": host names hold no white space, so the fields are
// the words; a host written as "-" is unknown, and so is one that is not
// a plain word (as a role that is not).
LockHolder parseHolder(std::string_view text) {
  LockHolder h;
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size() && words.size() < 3;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return h;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), v);
  if (ec == std::errc() && ptr == words[0].data() + words[0].size() && v > 0) h.pid = v;
  if (words.size() > 1 && words[1] != "-" && plainWord(words[1])) h.host = std::string(words[1]);
  if (words.size() > 2 && plainWord(words[2])) h.role = std::string(words[2]);
  return h;
}

LockHolder readHolder(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  return parseHolder(std::string_view(buf, static_cast<size_t>(n)));
}

// The locks this process holds, by file identity, and the role it writes.
std::mutex heldMu;
std::string& roleLocked() {
  static auto* r = new std::string();
  return *r;
}
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileLock>>& held() {
  static auto* m = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileLock>>();
  return *m;
}

}  // namespace

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void SetLockRole(std::string role) {
  std::lock_guard guard(heldMu);
  roleLocked() = std::move(role);
}

namespace {

Error notALockFile(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode) ? "a folder" : S_ISLNK(mode) ? "a link" : S_ISFIFO(mode) ? "a pipe"
                     : S_ISSOCK(mode) ? "a socket" : (S_ISCHR(mode) || S_ISBLK(mode)) ? "a device" : "not a regular file";
  return errors::Wrap(ErrLockNotFile, fmt::format("lock: {} is {}, not a lock file", path, what));
}

}  // namespace

Result<std::shared_ptr<FileLock>> FileLock::TryAcquire(const std::string& path, mode_t mode) {
  std::lock_guard guard(heldMu);
  auto& locks = held();
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto it = locks.find({st.st_dev, st.st_ino});
    if (it != locks.end()) {
      if (auto mine = it->second.lock()) return mine;
    }
    if (!S_ISREG(st.st_mode)) return Fail(notALockFile(path, st.st_mode));
  }
  // Read-write: an exclusive lock carried over NFS needs a writable file.
  // Never through a link, and without waiting on whatever a pipe planted
  // after the check above would do.
  constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, mode);
  if (fd < 0 && errno == EACCES) {
    // Another user's lock file in a shared folder: a file opened for
    // reading locks just as well on a local file system.
    fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) errno = EACCES;
    writable = false;
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return Fail(notALockFile(path, S_IFLNK));
    if (e == EISDIR) return Fail(notALockFile(path, S_IFDIR));
    return Fail(errors::Wrapf(fs::osError("open", path, e), "lock: %w"));
  }
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(errors::Wrapf(fs::osError("stat", path, e), "lock: %w"));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(notALockFile(path, st.st_mode));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      LockHolder h = readHolder(fd);
      ::close(fd);
      std::string who = h.pid > 0 ? fmt::format("pid {}", h.pid) : std::string("another process");
      if (!h.host.empty()) who += " on " + h.host;
      return Fail(errors::WithPayload(fmt::format("lock: {} is held by {}", path, who), h, &ErrLockHeld));
    }
    ::close(fd);
    if (e == ENOLCK || e == EOPNOTSUPP) {  // ENOTSUP is the same number here
      std::string reason = std::strerror(e);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Fail(errors::Wrap(ErrNoLocks, fmt::format("lock: {}: the file system has no locks ({})", path, reason)));
    }
    return Fail(errors::Wrapf(fs::osError("lock", path, e), "lock: %w"));
  }
  // Who holds it, for the next one that is refused; the lock stands
  // whether or not this note can be written.
  if (writable && st.st_nlink == 1) {
    const std::string host = HostName();
    std::string note = fmt::format("{} {}", ::getpid(), host.empty() ? std::string("-") : host);
    if (const std::string& role = roleLocked(); !role.empty()) note += " " + role;
    note += "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, note.data(), note.size(), 0);
  }
  std::shared_ptr<FileLock> lock(new FileLock(path, fd, st.st_dev, st.st_ino));
  locks[{st.st_dev, st.st_ino}] = lock;
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::Locks(const std::string& path) const {
  struct stat other {};
  return ::stat(path.c_str(), &other) == 0 && other.st_dev == dev_ && other.st_ino == ino_;
}

LockHolder ReadLockHolder(const std::string& path) {
  auto text = fs::readFile(path);
  return text ? parseHolder(*text) : LockHolder{};
}

}  // namespace tavrel
