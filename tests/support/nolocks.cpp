// Preloaded (LD_PRELOAD) into the real program by tests, this plays a file
// system that keeps no locks for the project lock files only: flock on a
// file named ".tavrel.lock" fails with ENOLCK, as it does on an NFS mount
// whose lock service is gone. Every other flock is the C library's. This is
// the only fake in the lock tests: no file system on the test machines is
// known to answer flock that way, and a FUSE file system that would needs
// fuse3, /dev/fuse and the right to mount, which a test run cannot count on.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" int flock(int fd, int op) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* name = std::strrchr(target, '/');
    if (name && std::strcmp(name, "/.tavrel.lock") == 0) {
      errno = ENOLCK;
      return -1;
    }
  }
  auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, op);
}
