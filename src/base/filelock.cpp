/*
 * Takes an exclusive flock without waiting and keeps a process-wide table from file identity
 * (device and inode) to the live FileLock, so that a repeated acquire in this process gets the
 * same object back. TryAcquire does the lookup, the open, the flock and the registration under one
 * mutex. The table holds weak pointers: the last shared_ptr to go closes the descriptor, which
 * ends the lock. The holder's note is written once the lock is won and read back by parseHolder
 * for a refusal or for ReadLockHolder.
 */
#include "base/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace tavrel {
namespace {

LockHolder parseHolder(std::string_view text) {
  LockHolder h;
  text = trimSpace(text);
  const size_t space = text.find(' ');
  const std::string_view pid = text.substr(0, space);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
  // The whole first word must be a positive number: "4711 box" gives pid 4711, "47x box" leaves
  // pid 0 but still keeps the host.
  if (ec == std::errc() && ptr == pid.data() + pid.size() && v > 0) h.pid = v;
  if (space != std::string_view::npos) h.host = std::string(trimSpace(text.substr(space + 1)));
  return h;
}

LockHolder readHolder(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  return parseHolder(std::string_view(buf, static_cast<size_t>(n)));
}

// The locks this process holds, by file identity.
std::mutex heldMu;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileLock>>& held() {
  // Never deleted, so the table stays usable while other statics are being destroyed.
  static auto* m = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileLock>>();
  return *m;
}

}  // namespace

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::shared_ptr<FileLock>> FileLock::TryAcquire(const std::string& path, mode_t mode) {
  std::lock_guard guard(heldMu);
  auto& locks = held();
  // The destructor leaves the table alone, so entries of released locks are swept here.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  struct stat st {};
  // lstat, like O_NOFOLLOW below, looks at the link itself and not at its target.
  if (::lstat(path.c_str(), &st) == 0) {
    auto it = locks.find({st.st_dev, st.st_ino});
    if (it != locks.end()) {
      if (auto mine = it->second.lock()) return mine;
    }
  }
  // Read-write: an exclusive lock carried over NFS needs a writable file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
  if (fd < 0) return Fail(errors::Wrapf(fs::osError("open", path, errno), "lock: %w"));
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(errors::Wrapf(fs::osError("stat", path, e), "lock: %w"));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      // The note is read through the refused descriptor, so before the close.
      LockHolder h = readHolder(fd);
      ::close(fd);
      std::string who = h.pid > 0 ? fmt::format("pid {}", h.pid) : std::string("another process");
      if (!h.host.empty()) who += " on " + h.host;
      return Fail(errors::WithPayload(fmt::format("lock: {} is held by {}", path, who), h, &ErrLockHeld));
    }
    ::close(fd);
    return Fail(errors::Wrapf(fs::osError("lock", path, e), "lock: %w"));
  }
  // Who holds it, for the next one that is refused; the lock stands
  // whether or not this note can be written.
  const std::string note = fmt::format("{} {}\n", ::getpid(), HostName());
  // Truncating first keeps the tail of a longer old note from surviving behind a shorter new one.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, note.data(), note.size(), 0);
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
