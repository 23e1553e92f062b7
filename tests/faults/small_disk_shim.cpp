// A small disk for the fault suite where a tmpfs cannot be mounted (no
// root): preloaded into the test and, through the environment, into every
// program it starts. With TAVREL_SMALL_DISK=DIR and
// TAVREL_SMALL_DISK_BYTES=N set, writes to regular files under DIR fail
// with ENOSPC (or are cut short) once the files under DIR would hold more
// than N bytes. Without them it only passes writes on.
#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Lets the suite see that the shim is loaded.
extern "C" {
int tavrel_small_disk_shim = 1;
}

namespace {

using WriteFunc = ssize_t (*)(int, const void*, size_t);
WriteFunc real_write;
thread_local off_t used_bytes;

int add_size(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)path;
  (void)ftw;
  if (type == FTW_F && S_ISREG(st->st_mode)) used_bytes += st->st_size;
  return 0;
}

// How many of `n` bytes written to `fd` fit; `n` when the fd is not
// limited.
size_t fitting(int fd, size_t n) {
  const char* dir = getenv("TAVREL_SMALL_DISK");
  const char* cap = getenv("TAVREL_SMALL_DISK_BYTES");
  if (!dir || !*dir || !cap) return n;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return n;
  path[len] = '\0';
  size_t dlen = strlen(dir);
  if (strncmp(path, dir, dlen) != 0 || path[dlen] != '/') return n;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return n;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) pos = st.st_size;
  const off_t end = pos + static_cast<off_t>(n);
  const off_t growth = end > st.st_size ? end - st.st_size : 0;
  used_bytes = 0;
  nftw(dir, add_size, 16, FTW_PHYS);
  const off_t capacity = strtoll(cap, nullptr, 10);
  off_t room = capacity > used_bytes ? capacity - used_bytes : 0;
  if (growth <= room) return n;
  return n - static_cast<size_t>(growth - room);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (!real_write) real_write = reinterpret_cast<WriteFunc>(dlsym(RTLD_NEXT, "write"));
  size_t ok = fitting(fd, n);
  if (ok == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  return real_write(fd, buf, ok);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  ssize_t total = 0;
  for (int i = 0; i < count; i++) {
    ssize_t w = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (w < 0) return total > 0 ? total : -1;
    total += w;
    if (static_cast<size_t>(w) < iov[i].iov_len) break;
  }
  return total;
}
