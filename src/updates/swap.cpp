// The helper's side of a restart: started by Updater::Restart as a copy of
// the old executable, it waits for the old process to end, replaces the
// target executable (and, for a program folder, its modules with it) by
// rename and starts the new version.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/module.hpp"
#include "os/arguments.hpp"
#include "os/files.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/signals.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

namespace {

struct SwapArgs {
  long pid = 0;
  std::string target, source, cleanup;
  int readyFd = -1, lifeFd = -1;
  std::vector<std::string> restartArgs;
};

std::optional<SwapArgs> parseArgs(const std::vector<std::string>& argv) {
  const size_t argc = argv.size();
  SwapArgs a;
  size_t i = 2;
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
Result<std::string> copyInto(const std::string& source, const std::string& dir, unsigned mode) {
  os::FileInfo src;
  if (os::LinkStat(source, &src) != 0) return Fail(fs::osError("stat", source, errno));
  if (src.kind != os::Kind::File) return Fail(errors::Errorf("update: {} is not a regular file", source));
  auto tmp = TRY(internal::createTemp(dir, ".tavrel-update-"));
  auto fail = [&](Error e) -> Result<std::string> {
    if (tmp.fd >= 0) os::Close(tmp.fd);
    os::Remove(tmp.path);
    return Fail(std::move(e));
  };
  os::Fd in = os::Open(source, os::kRead);
  if (in < 0) return fail(fs::osError("open", source, errno));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    int64_t n = os::Read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = fs::osError("read", source, errno);
      os::Close(in);
      return fail(e);
    }
    if (n == 0) break;
    if (auto r = fs::writeAll(tmp.fd, std::string_view(buf.data(), static_cast<size_t>(n)), tmp.path); !r) {
      os::Close(in);
      return fail(r.error());
    }
  }
  os::Close(in);
  if (os::SetModeOf(tmp.fd, mode) != 0) return fail(fs::osError("chmod", tmp.path, errno));
  if (os::Sync(tmp.fd) != 0) return fail(fs::osError("sync", tmp.path, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (os::Close(fd) != 0) return fail(fs::osError("close", tmp.path, errno));
  return tmp.path;
}

// The mode of the replacement: the old executable's, executable by its owner.
unsigned executableMode(const std::string& target) {
  os::FileInfo old;
  if (os::Stat(target, &old) == 0) return (old.mode & 07777) | 0100;
  return 0755;
}

// Renames `fresh` over the executable `target` and returns where the old
// file went: "" when the rename replaced it. Windows neither replaces nor
// removes a program file that some process still runs (another instance,
// or the old one not quite gone), but it renames one: then the old file is
// renamed aside first and `fresh` takes its name, and should that fail the
// old file is put back. (Linux replaces a running program in one rename.)
Result<std::string> renameOverProgram(const std::string& fresh, const std::string& target) {
  if (os::Rename(fresh, target) == 0) return std::string();
  const int first = errno;
  const auto failed = fs::osError("rename", fresh, first);
  if (first != EACCES && first != EBUSY) return Fail(failed);
  std::string aside;
  for (int n = 0;; ++n) {
    aside = fmt::format("{}.tavrel-old-{}-{}", target, os::CurrentProcessId(), n);
    if (os::RenameNoReplace(target, aside) == 0) break;
    if (errno != EEXIST || n >= 100) return Fail(failed);
  }
  if (os::Rename(fresh, target) != 0) {
    auto e = fs::osError("rename", fresh, errno);
    (void)os::RenameNoReplace(aside, target);
    return Fail(e);
  }
  log::Info("update: the old executable was in use and renamed aside", {{"path", aside}});
  return aside;
}

// Removes the old executable renamed aside once no process runs it any
// more, waiting for that at most `limit`.
void removeAside(const std::string& aside, std::chrono::seconds limit) {
  if (aside.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (os::Remove(aside) != 0 && errno != ENOENT) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Warn("update: the old executable is still in use and stays", {{"path", aside}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Copies `source` next to `target` and renames it over the target, so the
// replacement is atomic even when the two lie on different file systems.
// `*aside` gets where a target still in use went (renameOverProgram).
Result<void> replaceTarget(const std::string& source, const std::string& target, std::string* aside) {
  const std::string dir = fs::dirName(target);
  const std::string tmp = TRY(copyInto(source, dir, executableMode(target)));
  auto moved = renameOverProgram(tmp, target);
  if (!moved) {
    os::Remove(tmp);
    return Fail(moved.error());
  }
  *aside = std::move(*moved);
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
  if (os::MakeTempFolder(pattern) != 0) return Fail(fs::osError("create", pattern, errno));
  const std::string dir = pattern;
  auto fail = [&](Error e) -> Result<std::string> {
    (void)fs::removeAll(dir);
    return Fail(std::move(e));
  };
  if (os::SetMode(dir, 0755) != 0) return fail(fs::osError("chmod", dir, errno));
  const os::Fd d = os::Open(from, os::kRead | os::kFolder);
  if (d < 0) return fail(fs::osError("open", from, errno));
  std::vector<std::string> names;
  const int listed = os::ListFolder(d, &names);
  const int listErr = errno;
  os::Close(d);
  if (listed != 0) return fail(fs::osError("read", from, listErr));
  for (const auto& name : names) {
    const std::string src = fs::join(from, name);
    os::FileInfo st;
    if (os::LinkStat(src, &st) != 0) return fail(fs::osError("stat", src, errno));
    if (st.kind != os::Kind::File) return fail(errors::Errorf("update: {} is not a regular file", src));
    auto tmp = copyInto(src, dir, 0644);
    if (!tmp) return fail(tmp.error());
    if (os::Rename(*tmp, fs::join(dir, name)) != 0) return fail(fs::osError("rename", *tmp, errno));
  }
  if (auto r = internal::syncDir(dir); !r) return fail(r.error());
  return dir;
}

// Puts the folder `fresh` in the place of `modules` and returns where the
// old folder went ("" when there was none). The two trade places in one
// step where the file system can; otherwise the old one is renamed aside
// first, and put back if the second rename fails.
Result<std::string> putModules(const std::string& fresh, const std::string& modules) {
  os::FileInfo st;
  if (os::LinkStat(modules, &st) != 0) {
    if (errno != ENOENT) return Fail(fs::osError("stat", modules, errno));
    if (os::Rename(fresh, modules) != 0) return Fail(fs::osError("rename", fresh, errno));
    return std::string();
  }
  if (os::RenameExchange(fresh, modules) == 0) return fresh;
  if (errno != EINVAL && errno != ENOSYS) return Fail(fs::osError("exchange", modules, errno));
  const std::string aside = fresh + "-old";
  if (os::Rename(modules, aside) != 0) return Fail(fs::osError("rename", modules, errno));
  if (os::Rename(fresh, modules) != 0) {
    auto e = fs::osError("rename", fresh, errno);
    (void)os::Rename(aside, modules);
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
  if (os::RenameExchange(old, modules) != 0) {
    const std::string fresh = old + "-fresh";
    if (os::Rename(modules, fresh) == 0) (void)os::Rename(old, modules);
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
Result<void> replaceProgram(const std::string& release, const std::string& target, std::string* aside) {
  const std::string modules = modules::FolderOf(target);
  const std::string dir = fs::dirName(target);
  const std::string exe = TRY(copyInto(fs::join(fs::join(release, "bin"), fs::baseName(target)), dir,
                                       executableMode(target)));
  auto fresh = copyModules(fs::join(release, std::string(internal::kReleaseModules)), modules);
  if (!fresh) {
    os::Remove(exe);
    return Fail(fresh.error());
  }
  auto old = putModules(*fresh, modules);
  if (!old) {
    os::Remove(exe);
    (void)fs::removeAll(*fresh);
    return Fail(old.error());
  }
  auto moved = renameOverProgram(exe, target);
  if (!moved) {
    restoreModules(modules, *old);
    os::Remove(exe);
    return Fail(moved.error());
  }
  *aside = std::move(*moved);
  if (!old->empty()) (void)fs::removeAll(*old);
  (void)internal::syncDir(dir);
  (void)internal::syncDir(fs::dirName(modules));
  return Ok();
}

Result<void> startTarget(const std::string& target, const std::vector<std::string>& restartArgs) {
  os::DetachedSpawn spawn;
  spawn.path = target;
  spawn.args = {target};
  for (const auto& a : restartArgs) spawn.args.push_back(a);
  os::ProcessId pid = 0;
  if (os::SpawnDetached(spawn, &pid) != 0) return Fail(fs::osError("start", target, errno));
  log::Info("update: new version started", {{"path", target}, {"pid", pid}});
  return Ok();
}

}  // namespace

std::optional<int> RunSwapMode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kSwapFlag) return std::nullopt;
  return RunSwapMode(os::ProgramArguments(argc, argv));
}

std::optional<int> RunSwapMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] != kSwapFlag) return std::nullopt;
  os::IgnoreBrokenPipe();
  auto args = parseArgs(argv);
  if (!args) {
    log::Error("update: swap helper: bad arguments");
    return 2;
  }
  // Descriptors the old process leaked without close-on-exec (a listening
  // socket, say) must not live on in the helper or the new version.
  const int keep = std::max(args->readyFd, args->lifeFd);
  os::CloseHandlesFrom(keep + 1);
  for (int fd = 3; fd < keep; ++fd)
    if (fd != args->readyFd && fd != args->lifeFd) (void)os::CloseHandleChecked(fd);
  if (args->readyFd >= 0) {
    const char msg[] = "ready\n";
    (void)os::WriteSome(args->readyFd, msg, sizeof msg - 1);
    os::CloseHandle(args->readyFd);
  }
  // The old process holds the other end of this pipe; end of file means it
  // has exited. Give up after ten minutes rather than swap under it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Error("update: swap helper: the old process did not exit", {{"pid", args->pid}});
      return 1;
    }
    bool readable = false;
    int n = os::WaitReadable(std::span(&args->lifeFd, 1), 1000, std::span(&readable, 1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    char c;
    int64_t k = os::ReadSome(args->lifeFd, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
  }
  os::CloseHandle(args->lifeFd);
  os::FileInfo source;
  const bool folder = os::Stat(args->source, &source) == 0 && source.kind == os::Kind::Folder;
  std::string aside;
  if (auto r = folder ? replaceProgram(args->source, args->target, &aside)
                      : replaceTarget(args->source, args->target, &aside);
      !r) {
    log::Error("update: swap failed", {{"target", args->target}, {"error", r.error()}});
    return 1;
  }
  log::Info("update: executable replaced", {{"target", args->target}});
  if (!args->cleanup.empty()) (void)fs::removeAll(args->cleanup);
  const auto started = startTarget(args->target, args->restartArgs);
  if (!started) log::Error("update: starting the new version failed", {{"error", started.error()}});
  // The new version runs meanwhile; an instance of the old one still
  // running (another window, a batch run) is given a minute to end.
  removeAside(aside, std::chrono::seconds(60));
  return started ? 0 : 1;
}

}  // namespace tavrel::updates
