#include "base/filelock.hpp"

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
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/system.hpp"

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

LockHolder readHolder(os::Fd fd) {
  char buf[512];
  const int64_t n = os::ReadAt(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  return parseHolder(std::string_view(buf, static_cast<size_t>(n)));
}

// The locks this process holds, by file identity, and the role it writes.
std::mutex heldMu;
std::string& roleLocked() {
  static auto* r = new std::string();
  return *r;
}
std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<FileLock>>& held() {
  static auto* m = new std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<FileLock>>();
  return *m;
}

}  // namespace

std::string HostName() { return os::HostName(); }

void SetLockRole(std::string role) {
  std::lock_guard guard(heldMu);
  roleLocked() = std::move(role);
}

namespace {

Error notALockFile(const std::string& path, os::Kind kind) {
  const char* what = kind == os::Kind::Folder ? "a folder" : kind == os::Kind::Link ? "a link" : kind == os::Kind::Pipe ? "a pipe"
                     : kind == os::Kind::Socket ? "a socket" : kind == os::Kind::Device ? "a device" : "not a regular file";
  return errors::Wrap(ErrLockNotFile, fmt::format("lock: {} is {}, not a lock file", path, what));
}

}  // namespace

Result<std::shared_ptr<FileLock>> FileLock::TryAcquire(const std::string& path, unsigned mode) {
  std::lock_guard guard(heldMu);
  auto& locks = held();
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  os::FileInfo st;
  if (os::LinkStat(path, &st) == 0) {
    auto it = locks.find({st.device, st.inode});
    if (it != locks.end()) {
      if (auto mine = it->second.lock()) return mine;
    }
    if (st.kind != os::Kind::File) return Fail(notALockFile(path, st.kind));
  }
  // Read-write: an exclusive lock carried over NFS needs a writable file.
  // Never through a link, and without waiting on whatever a pipe planted
  // after the check above would do.
  constexpr unsigned flags = os::kNoFollow | os::kNoTerminal | os::kNonBlocking;
  bool writable = true;
  os::Fd fd = os::Open(path, os::kReadWrite | os::kCreate | flags, mode);
  if (fd < 0 && errno == EACCES) {
    // Another user's lock file in a shared folder: a file opened for
    // reading locks just as well on a local file system.
    fd = os::Open(path, os::kRead | flags);
    if (fd < 0) errno = EACCES;
    writable = false;
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return Fail(notALockFile(path, os::Kind::Link));
    if (e == EISDIR) return Fail(notALockFile(path, os::Kind::Folder));
    return Fail(errors::Wrapf(fs::osError("open", path, e), "lock: %w"));
  }
  if (os::StatOf(fd, &st) != 0) {
    const int e = errno;
    os::Close(fd);
    return Fail(errors::Wrapf(fs::osError("stat", path, e), "lock: %w"));
  }
  if (st.kind != os::Kind::File) {
    os::Close(fd);
    return Fail(notALockFile(path, st.kind));
  }
  for (;;) {
    if (os::LockExclusive(fd, false) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      LockHolder h = readHolder(fd);
      os::Close(fd);
      std::string who = h.pid > 0 ? fmt::format("pid {}", h.pid) : std::string("another process");
      if (!h.host.empty()) who += " on " + h.host;
      return Fail(errors::WithPayload(fmt::format("lock: {} is held by {}", path, who), h, &ErrLockHeld));
    }
    os::Close(fd);
    if (e == ENOLCK || e == EOPNOTSUPP) {  // ENOTSUP is the same number here
      std::string reason = std::strerror(e);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Fail(errors::Wrap(ErrNoLocks, fmt::format("lock: {}: the file system has no locks ({})", path, reason)));
    }
    return Fail(errors::Wrapf(fs::osError("lock", path, e), "lock: %w"));
  }
  // Who holds it, for the next one that is refused; the lock stands
  // whether or not this note can be written.
  if (writable && st.links == 1) {
    const std::string host = HostName();
    std::string note = fmt::format("{} {}", os::CurrentProcessId(), host.empty() ? std::string("-") : host);
    if (const std::string& role = roleLocked(); !role.empty()) note += " " + role;
    note += "\n";
    if (os::Truncate(fd, 0) == 0) (void)!os::WriteAt(fd, note.data(), note.size(), 0);
  }
  std::shared_ptr<FileLock> lock(new FileLock(path, fd, st));
  locks[{st.device, st.inode}] = lock;
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) os::Close(fd_);
}

bool FileLock::Locks(const std::string& path) const {
  os::FileInfo other;
  return os::Stat(path, &other) == 0 && other.sameFile(id_);
}

LockHolder ReadLockHolder(const std::string& path) {
  auto text = fs::readFile(path);
  return text ? parseHolder(*text) : LockHolder{};
}

}  // namespace tavrel
