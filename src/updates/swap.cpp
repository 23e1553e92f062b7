// The helper's side of a restart: started by Updater::Restart as a copy of
// the old executable, it waits for the old process to end, replaces the
// target executable by rename and starts the new version.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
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

// Copies `source` next to `target` and renames it over the target, so the
// replacement is atomic even when the two lie on different file systems.
Result<void> replaceTarget(const std::string& source, const std::string& target) {
  os::FileInfo src;
  if (os::LinkStat(source, &src) != 0) return Fail(fs::osError("stat", source, errno));
  if (src.kind != os::Kind::File) return Fail(errors::Errorf("update: {} is not a regular file", source));
  unsigned mode = 0755;
  os::FileInfo old;
  if (os::Stat(target, &old) == 0) mode = old.mode | 0100;
  const std::string dir = fs::dirName(target);
  auto tmp = TRY(internal::createTemp(dir, ".tavrel-update-"));
  auto fail = [&](Error e) -> Result<void> {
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
  if (os::Rename(tmp.path, target) != 0) return fail(fs::osError("rename", tmp.path, errno));
  (void)internal::syncDir(dir);
  return Ok();
}

Result<void> startTarget(const std::string& target, const std::vector<std::string>& restartArgs) {
  os::DetachedSpawn spawn;
  spawn.path = target;
  spawn.args = {target};
  for (const auto& a : restartArgs) spawn.args.push_back(a);
  os::ProcessId pid = 0;
  int rc = os::SpawnDetached(spawn, &pid);
  if (rc != 0) return Fail(fs::osError("start", target, rc));
  log::Info("update: new version started", {{"path", target}, {"pid", pid}});
  return Ok();
}

}  // namespace

std::optional<int> RunSwapMode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kSwapFlag) return std::nullopt;
  os::IgnoreBrokenPipe();
  auto args = parseArgs(argc, argv);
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
    if (n == -EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    char c;
    int64_t k = os::ReadSome(args->lifeFd, &c, 1);
    if (k == -EINTR) continue;
    if (k <= 0) break;
  }
  os::CloseHandle(args->lifeFd);
  if (auto r = replaceTarget(args->source, args->target); !r) {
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
