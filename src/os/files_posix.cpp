// The files of a POSIX system (Linux).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "os/files.hpp"

namespace tavrel::os {
namespace {

int toPosix(unsigned flags) {
  int f = O_CLOEXEC;
  if ((flags & kReadWrite) == kReadWrite) f |= O_RDWR;
  else if (flags & kWrite) f |= O_WRONLY;
  else f |= O_RDONLY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kAppend) f |= O_APPEND;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  if (flags & kNonBlocking) f |= O_NONBLOCK;
  if (flags & kFolder) f |= O_DIRECTORY;
  if (flags & kNoTerminal) f |= O_NOCTTY;
  return f;
}

Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Folder;
  if (S_ISLNK(m)) return Kind::Link;
  if (S_ISFIFO(m)) return Kind::Pipe;
  if (S_ISSOCK(m)) return Kind::Socket;
  if (S_ISCHR(m) || S_ISBLK(m)) return Kind::Device;
  return Kind::Other;
}

int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int fill(int rc, const struct stat& st, FileInfo* out) {
  if (rc != 0) return -1;
  if (out) {
    out->kind = kindOf(st.st_mode);
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->links = static_cast<uint64_t>(st.st_nlink);
    out->size = static_cast<int64_t>(st.st_size);
    out->modifiedNs = ns(st.st_mtim);
    out->changedNs = ns(st.st_ctim);
    out->mode = static_cast<unsigned>(st.st_mode & 07777);
    out->mine = st.st_uid == ::geteuid();
    out->owner = static_cast<uint32_t>(st.st_uid);
  }
  return 0;
}

}  // namespace

Fd Open(const std::string& path, unsigned flags, unsigned mode) {
  return ::open(path.c_str(), toPosix(flags), static_cast<mode_t>(mode));
}

Fd OpenAt(Fd dir, const std::string& name, unsigned flags, unsigned mode) {
  return ::openat(dir, name.c_str(), toPosix(flags), static_cast<mode_t>(mode));
}

int Close(Fd fd) { return ::close(fd); }

Fd Duplicate(Fd fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int64_t Read(Fd fd, void* buf, size_t n) { return ::read(fd, buf, n); }
int64_t ReadAt(Fd fd, void* buf, size_t n, int64_t offset) { return ::pread(fd, buf, n, static_cast<off_t>(offset)); }
int64_t Write(Fd fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int64_t WriteAt(Fd fd, const void* buf, size_t n, int64_t offset) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int Truncate(Fd fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int Sync(Fd fd) { return ::fsync(fd); }

int SetNonBlocking(Fd fd, bool on) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  return ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

int SetModeOf(Fd fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

void AdviseSequential(Fd fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

std::string PathVia(Fd dir, std::string_view name) {
  std::string out = "/proc/self/fd/" + std::to_string(dir);
  if (!name.empty()) {
    out += '/';
    out += name;
  }
  return out;
}

int Stat(const std::string& path, FileInfo* out) {
  struct stat st {};
  return fill(::stat(path.c_str(), &st), st, out);
}

int LinkStat(const std::string& path, FileInfo* out) {
  struct stat st {};
  return fill(::lstat(path.c_str(), &st), st, out);
}

int StatOf(Fd fd, FileInfo* out) {
  struct stat st {};
  return fill(::fstat(fd, &st), st, out);
}

int StatAt(Fd dir, const std::string& name, FileInfo* out, bool follow) {
  struct stat st {};
  return fill(::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW), st, out);
}

bool CanRun(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

int MakeFolder(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }
int MakeFolderAt(Fd dir, const std::string& name, unsigned mode) {
  return ::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode));
}
int Remove(const std::string& path) { return ::unlink(path.c_str()); }
std::string ErrorText(int errnum) { return std::strerror(errnum); }

int RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()); }
int RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}
int RemoveAt(Fd dir, const std::string& name, bool folder) {
  return ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0);
}
int Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int RenameAt(Fd fromDir, const std::string& from, Fd toDir, const std::string& to) {
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
}
int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}
int RenameExchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}
int HardLink(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()); }
int MakeLink(const std::string& target, const std::string& path) { return ::symlink(target.c_str(), path.c_str()); }

int ReadLink(const std::string& path, std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *out = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int SetMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }

int RealPath(const std::string& path, std::string* out) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return -1;
  *out = buf;
  return 0;
}

int ListFolder(Fd dir, std::vector<std::string>* out) {
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -1;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int e = errno;
    ::close(dup);
    errno = e;
    return -1;
  }
  // The duplicate shares the read position: start from the first name
  // whoever read the folder before.
  ::rewinddir(d);
  out->clear();
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out->emplace_back(n);
  }
  ::closedir(d);
  return 0;
}

Fd MakeTempFile(std::string& pattern) { return ::mkostemp(pattern.data(), O_CLOEXEC); }

int MakeTempFolder(std::string& pattern) { return ::mkdtemp(pattern.data()) ? 0 : -1; }

}  // namespace tavrel::os
