// The helper's side of a restart: started by Updater::Restart as a copy of
// the old executable, it waits for the old process to end, replaces the
// target executable (and, for a program folder, its modules with it) by
// rename and starts the new version.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/module.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

extern char** environ;

namespace tavrel::updates {

namespace {

struct SwapArgs {
  long pid = 0;
  std::string target, source, cleanup;
  int readyFd = -1, lifeFd = -1;
  std::vector<std::string> restartArgs;
};

std::optional<SwapArgs> parseArgs(int argc, char** argv) {
  SwapArgs a;
  int i = 2;
  for (; i < argc; ++i) {
    std::string_view k = argv[i];
    if (k == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (k == "--pid") a.pid = std::atol(v.c_str());
    else if (k == "--target") a.target = v;
    else if (k == "--source") a.source = v;
    else if (k == "--cleanup") a.cleanup = v;
    else if (k == "--ready-fd") a.readyFd = std::atoi(v.c_str());
    else if (k == "--life-fd") a.lifeFd = std::atoi(v.c_str());
    else return std::nullopt;
  }
  for (; i < argc; ++i) a.restartArgs.emplace_back(argv[i]);
  if (a.target.empty() || a.source.empty() || a.lifeFd < 0) return std::nullopt;
  return a;
}

// Copies the regular file `source` to a new temporary file in `dir`
// (flushed, mode `mode`) and returns its path; nothing is left on failure.
Result<std::string> copyInto(const std::string& source, const std::string& dir, mode_t mode) {
  struct stat src{};
  if (::lstat(source.c_str(), &src) != 0) return Fail(fs::osError("stat", source, errno));
  if (!S_ISREG(src.st_mode)) return Fail(errors::Errorf("update: {} is not a regular file", source));
  auto tmp = TRY(internal::createTemp(dir, ".tavrel-update-"));
  auto fail = [&](Error e) -> Result<std::string> {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(fs::osError("open", source, errno));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = fs::osError("read", source, errno);
      ::close(in);
      return fail(e);
    }
    if (n == 0) break;
    if (auto r = fs::writeAll(tmp.fd, std::string_view(buf.data(), static_cast<size_t>(n)), tmp.path); !r) {
      ::close(in);
      return fail(r.error());
    }
  }
  ::close(in);
  if (::fchmod(tmp.fd, mode) != 0) return fail(fs::osError("chmod", tmp.path, errno));
  if (::fsync(tmp.fd) != 0) return fail(fs::osError("sync", tmp.path, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(fs::osError("close", tmp.path, errno));
  return tmp.path;
}

// The mode of the replacement: the old executable's, executable by its owner.
mode_t executableMode(const std::string& target) {
  struct stat old{};
  if (::stat(target.c_str(), &old) == 0) return (old.st_mode & 07777) | 0100;
  return 0755;
}

// Copies `source` next to `target` and renames it over the target, so the
// replacement is atomic even when the two lie on different file systems.
Result<void> replaceTarget(const std::string& source, const std::string& target) {
  const std::string dir = fs::dirName(target);
  const std::string tmp = TRY(copyInto(source, dir, executableMode(target)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = fs::osError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  (void)internal::syncDir(dir);
  return Ok();
}

// A copy of the release's module folder `from` as a new hidden folder beside
// `modules` (the installation's module folder), every file flushed; nothing
// is left on failure. Only regular files: a module folder holds no more.
Result<std::string> copyModules(const std::string& from, const std::string& modules) {
  const std::string parent = fs::dirName(modules);
  TRY(fs::mkdirAll(parent, 0755));
  std::string pattern = fs::join(parent, ".tavrel-update-XXXXXX");
  if (!::mkdtemp(pattern.data())) return Fail(fs::osError("create", pattern, errno));
  const std::string dir = pattern;
  auto fail = [&](Error e) -> Result<std::string> {
    (void)fs::removeAll(dir);
    return Fail(std::move(e));
  };
  if (::chmod(dir.c_str(), 0755) != 0) return fail(fs::osError("chmod", dir, errno));
  DIR* d = ::opendir(from.c_str());
  if (!d) return fail(fs::osError("open", from, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string src = fs::join(from, name);
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0) return fail(fs::osError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) return fail(errors::Errorf("update: {} is not a regular file", src));
    auto tmp = copyInto(src, dir, 0644);
    if (!tmp) return fail(tmp.error());
    if (::rename(tmp->c_str(), fs::join(dir, name).c_str()) != 0) return fail(fs::osError("rename", *tmp, errno));
  }
  if (auto r = internal::syncDir(dir); !r) return fail(r.error());
  return dir;
}

// Puts the folder `fresh` in the place of `modules` and returns where the
// old folder went ("" when there was none). The two trade places in one
// step where the file system can; otherwise the old one is renamed aside
// first, and put back if the second rename fails.
Result<std::string> putModules(const std::string& fresh, const std::string& modules) {
  struct stat st{};
  if (::lstat(modules.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(fs::osError("stat", modules, errno));
    if (::rename(fresh.c_str(), modules.c_str()) != 0) return Fail(fs::osError("rename", fresh, errno));
    return std::string();
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, modules.c_str(), RENAME_EXCHANGE) == 0) return fresh;
  if (errno != EINVAL && errno != ENOSYS) return Fail(fs::osError("exchange", modules, errno));
  const std::string aside = fresh + "-old";
  if (::rename(modules.c_str(), aside.c_str()) != 0) return Fail(fs::osError("rename", modules, errno));
  if (::rename(fresh.c_str(), modules.c_str()) != 0) {
    auto e = fs::osError("rename", fresh, errno);
    (void)::rename(aside.c_str(), modules.c_str());
    return Fail(e);
  }
  return aside;
}

// Undoes putModules: the old folder back in place, the fresh one removed.
void restoreModules(const std::string& modules, const std::string& old) {
  if (old.empty()) {
    (void)fs::removeAll(modules);
    return;
  }
  if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, modules.c_str(), RENAME_EXCHANGE) != 0) {
    const std::string fresh = old + "-fresh";
    if (::rename(modules.c_str(), fresh.c_str()) == 0) (void)::rename(old.c_str(), modules.c_str());
    (void)fs::removeAll(fresh);
    return;
  }
  (void)fs::removeAll(old);
}

// Swaps the program and its modules together: from the program folder
// `release` (bin/NAME, lib/tavrel/) onto the executable `target` and its
// module folder. Everything is copied beside its place and flushed first,
// so a failure up to there leaves the installation untouched; then the
// module folder trades places with the new one and the new executable is
// renamed over the old one. Should that last rename fail, the old modules
// are put back: the installation is the old pair or the new pair.
Result<void> replaceProgram(const std::string& release, const std::string& target) {
  const std::string modules = modules::FolderOf(target);
  const std::string dir = fs::dirName(target);
  const std::string exe = TRY(copyInto(fs::join(fs::join(release, "bin"), fs::baseName(target)), dir,
                                       executableMode(target)));
  auto fresh = copyModules(fs::join(release, std::string(internal::kReleaseModules)), modules);
  if (!fresh) {
    ::unlink(exe.c_str());
    return Fail(fresh.error());
  }
  auto old = putModules(*fresh, modules);
  if (!old) {
    ::unlink(exe.c_str());
    (void)fs::removeAll(*fresh);
    return Fail(old.error());
  }
  if (::rename(exe.c_str(), target.c_str()) != 0) {
    auto e = fs::osError("rename", exe, errno);
    restoreModules(modules, *old);
    ::unlink(exe.c_str());
    return Fail(e);
  }
  if (!old->empty()) (void)fs::removeAll(*old);
  (void)internal::syncDir(dir);
  (void)internal::syncDir(fs::dirName(modules));
  return Ok();
}

Result<void> startTarget(const std::string& target, const std::vector<std::string>& restartArgs) {
  std::vector<std::string> args = {target};
  for (const auto& a : restartArgs) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, target.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(fs::osError("start", target, rc));
  log::Info("update: new version started", {{"path", target}, {"pid", pid}});
  return Ok();
}

}  // namespace

std::optional<int> RunSwapMode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kSwapFlag) return std::nullopt;
  ::signal(SIGPIPE, SIG_IGN);
  auto args = parseArgs(argc, argv);
  if (!args) {
    log::Error("update: swap helper: bad arguments");
    return 2;
  }
  // Descriptors the old process leaked without close-on-exec (a listening
  // socket, say) must not live on in the helper or the new version.
  const int keep = std::max(args->readyFd, args->lifeFd);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
  for (int fd = 3; fd < keep; ++fd)
    if (fd != args->readyFd && fd != args->lifeFd) ::close(fd);
  if (args->readyFd >= 0) {
    const char msg[] = "ready\n";
    (void)!::write(args->readyFd, msg, sizeof msg - 1);
    ::close(args->readyFd);
  }
  // The old process holds the other end of this pipe; end of file means it
  // has exited. Give up after ten minutes rather than swap under it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Error("update: swap helper: the old process did not exit", {{"pid", args->pid}});
      return 1;
    }
    pollfd p{args->lifeFd, POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    char c;
    ssize_t k = ::read(args->lifeFd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
  }
  ::close(args->lifeFd);
  struct stat source{};
  const bool folder = ::stat(args->source.c_str(), &source) == 0 && S_ISDIR(source.st_mode);
  if (auto r = folder ? replaceProgram(args->source, args->target) : replaceTarget(args->source, args->target); !r) {
    log::Error("update: swap failed", {{"target", args->target}, {"error", r.error()}});
    return 1;
  }
  log::Info("update: executable replaced", {{"target", args->target}});
  if (!args->cleanup.empty()) (void)fs::removeAll(args->cleanup);
  if (auto r = startTarget(args->target, args->restartArgs); !r) {
    log::Error("update: starting the new version failed", {{"error", r.error()}});
    return 1;
  }
  return 0;
}

}  // namespace tavrel::updates
