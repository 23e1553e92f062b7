// POSIX (Linux) answers about the user, the machine and the program.
#include "os/system.hpp"

#include <limits.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavrel::os {
namespace {

const char* env(const char* name) { return std::getenv(name); }
bool absolute(const char* v) { return v && *v == '/'; }

// $VAR when absolute, else $HOME + suffix by the rule for $HOME.
std::string xdg(const char* var, const char* suffix, bool homeMustBeAbsolute) {
  if (const char* x = env(var); absolute(x)) return x;
  const char* h = env("HOME");
  if (!h || !*h || (homeMustBeAbsolute && *h != '/')) return {};
  std::string out(h);
  if (out.back() == '/') out.pop_back();
  return out + suffix;
}

}  // namespace

std::string HomeFolder() {
  const char* h = env("HOME");
  return h && *h ? h : "";
}

std::string ConfigFolder() { return xdg("XDG_CONFIG_HOME", "/.config", false); }
std::string DataFolder() { return xdg("XDG_DATA_HOME", "/.local/share", true); }
std::string CacheFolder() { return xdg("XDG_CACHE_HOME", "/.cache", true); }

std::string RuntimeFolder() {
  const char* r = env("XDG_RUNTIME_DIR");
  return absolute(r) ? r : "";
}

std::string TempFolder() {
  const char* t = env("TMPDIR");
  return absolute(t) ? t : "/tmp";
}

std::string_view SelfExecutableFile() { return "/proc/self/exe"; }

int ExecutablePath(std::string* out) {
  char buf[PATH_MAX];
  if (!::realpath("/proc/self/exe", buf)) return -1;
  *out = buf;
  return 0;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> FindOnSearchPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path = env("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

uint64_t UserId() { return ::getuid(); }
uint64_t EffectiveUserId() { return ::geteuid(); }

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string_view PlatformName() { return "linux"; }

std::string MachineName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

bool UtcCalendar(std::time_t t, std::tm* out) { return ::gmtime_r(&t, out) != nullptr; }
bool LocalCalendar(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }
std::time_t UtcSeconds(std::tm tm) { return ::timegm(&tm); }

void SecureWipe(void* buf, size_t n) { explicit_bzero(buf, n); }

bool SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

size_t UsableProcessors() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  return cores;
}

}  // namespace tavrel::os
