#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "os/folder_locks.hpp"
#include "os/lock.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/system.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

namespace {

// Whether `s` ends with `suffix`, whatever the case of its letters.
bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a suffix
  // longer than `s`.
  return s.size() >= suffix.size() && equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The artifact's file name reduced to one safe path element.
std::string safeName(const std::string& filename) {
  std::string base = fs::baseName(filename);
  // Backslashes are cut here as well, so "..\\dir\\app.zip" becomes "app.zip".
  if (auto b = base.rfind('\\'); b != std::string::npos) base = base.substr(b + 1);
  std::string out;
  for (char c : base)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  // Tested after the control characters are gone, since a dot, a control byte and a dot would only
  // now have become "..".
  if (out.empty() || out == "." || out == "..") return "artifact";
  // A leading dash could be read as an option by a command given this name: "-x" becomes "_-x".
  if (out[0] == '-') out = "_" + out;
  return out;
}

Result<void> copyFile(const std::string& from, const std::string& to, unsigned mode) {
  os::Fd in = os::Open(from, os::kRead);
  if (in < 0) return Fail(fs::osError("open", from, errno));
  os::Fd out = os::Open(to, os::kWrite | os::kCreate | os::kExclusive, mode);
  if (out < 0) {
    auto e = fs::osError("create", to, errno);
    os::Close(in);
    return Fail(e);
  }
  std::vector<char> buf(64 * 1024);
  Result<void> res = Ok();
  for (;;) {
    int64_t n = os::Read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      res = Fail(fs::osError("read", from, errno));
      break;
    }
    if (n == 0) break;
    res = fs::writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to);
    if (!res) break;
  }
  if (res && os::Sync(out) != 0) res = Fail(fs::osError("sync", to, errno));
  if (os::Close(out) != 0 && res) res = Fail(fs::osError("close", to, errno));
  os::Close(in);
  if (!res) os::Remove(to);
  return res;
}

// Shared by makeStagingDir and RemoveStaleStaging: cleanup recognises staging folders by this
// prefix alone.
constexpr std::string_view kStagingPrefix = ".staging-";

// The lock of a staging folder where folders take none (Windows): this
// file inside it, made by the instance that made the folder.
constexpr std::string_view kStagingLockFile = ".lock";

// Takes the lock that stands for the staging folder `dir`: on the folder
// itself, or where folders take none on its lock file (made when `create`).
// The descriptor holding it, or -1 with errno and `*op` (may be null) the
// step that failed, "open" or "lock".
os::Fd lockStaging(const std::string& dir, bool create, const char** op = nullptr) {
  if (op) *op = "open";
  os::Fd fd = os::FoldersTakeLocks()
                  ? os::Open(dir, os::kRead | os::kFolder | os::kNoFollow)
                  : os::Open(fs::join(dir, std::string(kStagingLockFile)),
                             os::kReadWrite | os::kNoFollow | (create ? os::kCreate | os::kExclusive : 0u), 0600);
  if (fd < 0) return -1;
  if (op) *op = "lock";
  if (os::LockExclusive(fd, false) != 0) {
    const int e = errno;
    os::Close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A fresh staging folder in `root`, locked (flock) through `*lockFd` for as
// long as this process uses it: RemoveStaleStaging skips locked folders, so
// another running instance of the same installation keeps its staged
// release.
Result<std::string> makeStagingDir(const std::string& root, int* lockFd) {
  TRY(fs::mkdirAll(root, 0700));
  std::string pattern = fs::join(root, std::string(kStagingPrefix) + "XXXXXX");
  for (int attempt = 0;; ++attempt) {
    std::string dir = pattern;
    if (os::MakeTempFolder(dir) != 0) return Fail(fs::osError("mkdtemp", pattern, errno));
    const std::string held = os::FoldersTakeLocks() ? dir : fs::join(dir, std::string(kStagingLockFile));
    const char* op = "open";
    os::Fd fd = lockStaging(dir, true, &op);
    // (A lock file that cannot be made in a folder just gone: made anew.)
    const bool vanished = fd < 0 && errno == ENOENT && !os::FoldersTakeLocks() && attempt < 3;
    if (fd < 0 && !vanished) return Fail(fs::osError(op, held, errno));
    // Another instance's cleanup may have taken the folder between its
    // creation and the lock: then it is gone, and a new one is made.
    os::FileInfo locked, named;
    if (fd >= 0 && os::StatOf(fd, &locked) == 0 && os::LinkStat(held, &named) == 0 && locked.sameFile(named)) {
      *lockFd = fd;
      return dir;
    }
    if (fd >= 0) os::Close(fd);
    if (attempt == 3) return Fail(errors::Errorf("update: staging folder {:?} vanished", dir));
  }
}

// Removes the staging folder `dir` that this process holds through `fd`:
// where the lock is a file inside it, that file is closed first (Windows
// removes no open file).
void removeHeldStaging(const std::string& dir, os::Fd fd) {
  if (os::FoldersTakeLocks()) {
    (void)fs::removeAll(dir);
    os::Close(fd);
    return;
  }
  os::Close(fd);
  (void)fs::removeAll(dir);
}

}  // namespace

// The root lies beside the cache folder and not in it: "/x/cache" gives "/x/cache-staging".
std::string StagingRoot(const std::string& cacheDir) { return cacheDir + "-staging"; }

void RemoveStaleStaging(const std::string& root) {
  const os::Fd d = os::Open(root, os::kRead | os::kFolder);
  if (d < 0) return;
  std::vector<std::string> names;
  const int listed = os::ListFolder(d, &names);
  os::Close(d);
  if (listed != 0) return;
  for (const auto& name : names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    const std::string dir = fs::join(root, name);
    if (!os::FoldersTakeLocks()) {
      // The lock file: locked, another running instance's staged release;
      // missing, a folder without one (or not a folder), nothing to keep.
      const os::Fd fd = lockStaging(dir, false);
      if (fd < 0 && errno != ENOENT && errno != ENOTDIR) continue;
      if (fd >= 0) os::Close(fd);
      if (auto r = fs::removeAll(dir); !r) log::Warn("update: staging cleanup failed", {{"error", r.error()}});
      continue;
    }
    const os::Fd fd = os::Open(dir, os::kRead | os::kFolder | os::kNoFollow);
    if (fd < 0) {
      // Not a folder (or already gone): nothing of ours to keep.
      if (errno != ENOENT) (void)fs::removeAll(dir);
      continue;
    }
    // A folder another running instance holds is its staged release.
    if (os::LockExclusive(fd, false) == 0) {
      if (auto r = fs::removeAll(dir); !r) log::Warn("update: staging cleanup failed", {{"error", r.error()}});
    }
    os::Close(fd);
  }
}

// Allows four times the archive's size, kept between kMinExtractBytes and kMaxExtractBytes. A
// small archive thus still gets the minimum, and a huge one never more than the maximum.
int64_t ExtractLimit(int64_t archiveBytes) {
  // Comparing with a quarter of the maximum first keeps the multiplication from overflowing. A
  // negative size counts as 0.
  const int64_t ratio = archiveBytes > kMaxExtractBytes / 4 ? kMaxExtractBytes : 4 * std::max<int64_t>(archiveBytes, 0);
  return std::min(kMaxExtractBytes, std::max(kMinExtractBytes, ratio));
}

namespace {

Result<std::string> unpackSingle(const std::string& archivePath, const std::string& dir, int64_t limit) {
  static const Error bad = errors::New("update: unreadable archive");
  if (limit <= 0) {
    os::FileInfo st;
    if (os::Stat(archivePath, &st) != 0) return Fail(fs::osError("stat", archivePath, errno));
    limit = ExtractLimit(st.size);
  }
  TRY(fs::mkdirAll(dir, 0700));
  struct archive* a = archive_read_new();
  const bool zip = endsWith(archivePath, ".zip");
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  struct archive* w = archive_write_disk_new();
  // Entry names are checked below and joined to `dir`, so the written
  // paths are absolute by design; ".." and writing through links are
  // still refused by libarchive as well.
  archive_write_disk_set_options(w, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  auto done = [&] {
    archive_read_free(a);
    archive_write_free(w);
  };
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    auto e = errors::Wrapf(bad, "update: opening archive: {}", archive_error_string(a) ? archive_error_string(a) : "");
    done();
    return Fail(e);
  }
  std::set<std::string> tops;
  int64_t total = 0;  // bytes extracted so far (the extent of each file)
  int entries = 0;    // entries written so far, folders included
  struct archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      auto e = errors::Wrapf(bad, "update: reading archive: {}", archive_error_string(a) ? archive_error_string(a) : "");
      done();
      return Fail(e);
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name = name.substr(2);
    if (name.empty() || name == ".") continue;
    if (name[0] == '/' || name.find('\\') != std::string::npos || name == ".." || name.starts_with("../") ||
        name.find("/../") != std::string::npos || name.ends_with("/..")) {
      done();
      return Fail(errors::Errorf("update: unsafe archive entry {:?}", name));
    }
    tops.insert(name.substr(0, name.find('/')));
    const std::string dest = fs::join(dir, name);
    archive_entry_set_pathname(entry, dest.c_str());
    // Only plain files and folders: a link could point the staged
    // executable at any file of the system.
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      done();
      return Fail(errors::Errorf("update: unsupported archive entry {:?}", name));
    }
    // What the header declares is refused before anything is written;
    // what the data produces is counted as it comes (a header may lie).
    // The entry belongs to the reader: read what it says before done().
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limit - total) {
      const int64_t declared = archive_entry_size(entry);
      done();
      return Fail(errors::Errorf("update: archive entry {:?} declares {} bytes, over the extraction limit of {} bytes",
                                 name, declared, limit));
    }
    if (++entries > kMaxArchiveEntries) {
      done();
      return Fail(errors::Errorf("update: archive holds more than {} entries", kMaxArchiveEntries));
    }
    if (archive_write_header(w, entry) != ARCHIVE_OK) {
      auto e = errors::Errorf("update: extracting {:?}: {}", name, archive_error_string(w) ? archive_error_string(w) : "");
      done();
      return Fail(e);
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    int64_t extent = 0;
    for (;;) {
      int rr = archive_read_data_block(a, &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK) {
        auto e = errors::Errorf("update: extracting {:?}: {}", name, archive_error_string(a) ? archive_error_string(a) : "");
        done();
        return Fail(e);
      }
      if (offset < 0 || offset > limit - total || static_cast<int64_t>(size) > limit - total - offset) {
        done();
        return Fail(errors::Errorf("update: archive expands past the extraction limit of {} bytes", limit));
      }
      extent = std::max<int64_t>(extent, offset + static_cast<int64_t>(size));
      if (archive_write_data_block(w, block, size, offset) != ARCHIVE_OK) {
        auto e = errors::Errorf("update: extracting {:?}: {}", name, archive_error_string(w) ? archive_error_string(w) : "");
        done();
        return Fail(e);
      }
    }
    if (archive_write_finish_entry(w) != ARCHIVE_OK) {
      auto e = errors::Errorf("update: extracting {:?}: {}", name, archive_error_string(w) ? archive_error_string(w) : "");
      done();
      return Fail(e);
    }
    total += extent;
  }
  done();
  if (tops.size() != 1)
    return Fail(errors::Errorf("update: archive must hold exactly one top-level entry, found {}", tops.size()));
  return fs::join(dir, *tops.begin());
}

}  // namespace

Result<std::string> UnpackSingle(const std::string& archivePath, const std::string& dir, int64_t limit) {
  // `dir` itself is removed along with its content, so callers should pass a folder made for this
  // purpose.
  auto unpacked = unpackSingle(archivePath, dir, limit);
  // Nothing of a refused archive stays behind (`dir` was empty).
  if (!unpacked) (void)fs::removeAll(dir);
  return unpacked;
}

Updater::Updater(UpdaterOptions opts) : opts_(std::move(opts)) {
  if (opts_.executable.empty()) opts_.executable = std::string(os::SelfExecutableFile());
  // Staging folders of earlier launches: a release staged then is kept in
  // the cache and staged anew when needed, so the copies only pile up.
  if (!opts_.stagingRoot.empty()) RemoveStaleStaging(opts_.stagingRoot);
}

Updater::~Updater() {
  if (stagingLock_ >= 0) os::Close(stagingLock_);
}

void Updater::dropStaging() {
  if (stagingLock_ >= 0 && !stagingDir_.empty()) removeHeldStaging(stagingDir_, stagingLock_);
  else if (!stagingDir_.empty()) (void)fs::removeAll(stagingDir_);
  else if (stagingLock_ >= 0) os::Close(stagingLock_);
  stagingLock_ = -1;
  stagingDir_.clear();
  staged_.clear();
}

// Asks the providers in order, and the first one with a release wins. The earlier pending release
// is forgotten at once, so after a failed or empty check DownloadAndInstall has nothing to
// install.
Result<std::optional<UpdateRelease>> Updater::Check(const Context& ctx) {
  pending_.reset();
  pendingProvider_.reset();
  std::vector<std::string> failures;
  bool answered = false;
  for (const auto& p : opts_.providers) {
    auto r = p->Check(ctx, opts_.request);
    if (!r) {
      // If the context has ended, the remaining providers are not asked.
      if (auto err = ctx.Err()) return Fail(errors::Wrapf(r.error(), "update check with provider {}: %w", p->Name()));
      failures.push_back(fmt::format("{}: {}", p->Name(), r.error().message()));
      if (opts_.providers.size() == 1)
        return Fail(errors::Wrapf(r.error(), "update check with provider {}: %w", p->Name()));
      continue;
    }
    // One answer is enough for success: if the first provider fails and the second reports nothing
    // new, the result is an empty optional and not an error.
    answered = true;
    if (*r) {
      UpdateRelease rel = **r;
      rel.provider = p->Name();
      pending_ = rel;
      // The provider is kept with the release because DownloadAndInstall must fetch from the one
      // that offered it.
      pendingProvider_ = p;
      return pending_;
    }
  }
  if (!answered && !failures.empty()) {
    std::string all;
    for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
    return Fail(errors::Errorf("update check failed with every provider: {}", all));
  }
  return std::optional<UpdateRelease>();
}

Result<void> Updater::DownloadAndInstall(const Context& ctx) {
  if (!pending_ || !pendingProvider_) return Fail(errors::New("update: no pending release"));
  const UpdateRelease rel = *pending_;
  dropStaging();

  if (!rel.verification || rel.verification->digestAlgo != "sha256")
    return Fail(errors::New("update: release has no SHA-256 digest"));
  // No verification key is configured: a signed release cannot be checked.
  if (!rel.verification->signature.empty() || !rel.verification->signatureAlgo.empty())
    return Fail(errors::New("update: release is signed but no verification key is configured"));
  auto want = Base64Decode(rel.verification->digest);
  if (!want || want->size() != 32) return Fail(errors::New("update: release digest is not a SHA-256 digest"));

  int lockFd = -1;
  const std::string dir = TRY(makeStagingDir(opts_.stagingRoot, &lockFd));
  auto fail = [&](Error e) -> Result<void> {
    (void)fs::removeAll(dir);
    os::Close(lockFd);
    return Fail(std::move(e));
  };
  const std::string name = safeName(rel.artifact.filename);
  const std::string file = fs::join(dir, name);
  os::Fd fd = os::Open(file, os::kWrite | os::kCreate | os::kExclusive, 0700);
  if (fd < 0) return fail(fs::osError("create", file, errno));

  Sha256 hash;
  int64_t written = 0;
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  Clock::time_point lastEmit{};
  bool emitted = false;
  int64_t lastTotal = rel.artifact.size;
  auto emit = [&](bool force) {
    const auto now = Clock::now();
    if (!force && emitted && now - lastEmit < std::chrono::milliseconds(100)) return;
    emitted = true;
    lastEmit = now;
    if (!opts_.onProgress) return;
    DownloadProgress p;
    p.written = written;
    p.total = lastTotal;
    const double secs = std::chrono::duration<double>(now - begun).count();
    p.rate = secs > 0 ? static_cast<double>(written) / secs : 0;
    p.provider = pendingProvider_->Name();
    opts_.onProgress(p);
  };
  // The manifest's size when it gives one (the artifact must be exactly
  // that long), else a fixed ceiling: a server cannot fill the disk.
  const int64_t cap = rel.artifact.size > 0 ? rel.artifact.size : opts_.maxDownloadBytes;
  WriteFunc dst = [&](std::string_view bytes) -> Result<void> {
    if (static_cast<int64_t>(bytes.size()) > cap - written) {
      if (rel.artifact.size > 0)
        return Fail(errors::Errorf("update: download is larger than the expected {} bytes", cap));
      return Fail(errors::Errorf("update: download exceeds the limit of {} bytes", cap));
    }
    TRY(fs::writeAll(fd, bytes, file));
    hash.update(bytes);
    written += static_cast<int64_t>(bytes.size());
    emit(false);
    return Ok();
  };
  ProgressFunc progress = [&](int64_t, int64_t total) {
    if (total > 0) lastTotal = total;
  };
  auto r = pendingProvider_->Download(ctx, rel, dst, progress);
  if (!r) {
    os::Close(fd);
    return fail(r.error());
  }
  if (os::Sync(fd) != 0 || os::Close(fd) != 0) return fail(fs::osError("write", file, errno));
  emit(true);

  const std::string got = hash.hexDigest();
  if (got != HexEncode(*want))
    return fail(errors::Errorf("update: checksum mismatch: got {}, want {}", got, HexEncode(*want)));

  std::string staged = file;
  if (endsWith(name, ".zip") || endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) {
    auto unpacked = UnpackSingle(file, fs::join(dir, "unpacked"));
    if (!unpacked) return fail(unpacked.error());
    staged = *unpacked;
  }
  stagingDir_ = dir;
  stagingLock_ = lockFd;
  staged_ = staged;
  log::Info("update: release staged", {{"version", rel.version}, {"path", staged}});
  return Ok();
}

Result<std::string> Updater::DownloadedPath() {
  if (staged_.empty()) return Fail(errors::New("no update has been staged"));
  os::FileInfo st;
  if (os::LinkStat(staged_, &st) != 0) return Fail(fs::osError("stat", staged_, errno));
  return staged_;
}

Result<void> Updater::Restart(const Context& ctx) {
  const std::string staged = TRY(DownloadedPath());
  if (opts_.target.empty()) return Fail(errors::New("update: no target executable"));
  const std::string helper = fs::join(stagingDir_, "tavrel-update-helper");
  os::Remove(helper);
  TRY(copyFile(opts_.executable, helper, 0700));

  os::Handle ready[2], life[2];
  if (os::MakePipe(ready) != 0) return Fail(fs::osError("pipe", "", errno));
  if (os::MakePipe(life) != 0) {
    const int e = errno;
    os::CloseHandle(ready[0]);
    os::CloseHandle(ready[1]);
    return Fail(fs::osError("pipe", "", e));
  }
  // Move the child's ends above 10 so the dup2s onto 3 and 4 cannot clash.
  os::Handle readyW = os::DuplicateAbove(ready[1], 10);
  os::Handle lifeR = os::DuplicateAbove(life[0], 10);
  os::CloseHandle(ready[1]);
  os::CloseHandle(life[0]);

  os::DetachedSpawn spawn;
  spawn.path = helper;
  spawn.args = {helper,    std::string(kSwapFlag), "--pid",   std::to_string(os::CurrentProcessId()),
                "--target", opts_.target,          "--source", staged,
                "--cleanup", stagingDir_,          "--ready-fd", "3",
                "--life-fd", "4",                  "--"};
  for (const auto& a : opts_.restartArgs) spawn.args.push_back(a);
  spawn.handles = {{readyW, 3}, {lifeR, 4}};
  spawn.resetSignals = true;
  os::ProcessId pid = 0;
  // The helper was written moments ago: a child that another thread forked
  // meanwhile holds a copy of the writing descriptor until its own exec,
  // and the kernel refuses to run a file open for writing (ETXTBSY). That
  // ends within milliseconds; a brief retry rides it out.
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = os::SpawnDetached(spawn, &pid) == 0 ? 0 : errno;
    if (rc != ETXTBSY || attempt >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  os::CloseHandle(readyW);
  os::CloseHandle(lifeR);
  if (rc != 0) {
    os::CloseHandle(ready[0]);
    os::CloseHandle(life[1]);
    return Fail(fs::osError("start", helper, rc));
  }

  // Wait for "ready" from the helper, its exit, the time-out or ctx.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + opts_.readyTimeout;
  std::optional<Error> err;
  for (;;) {
    if (auto e = ctx.Err()) {
      err = *e;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      err = errors::Errorf("update: helper did not report ready within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(opts_.readyTimeout).count());
      break;
    }
    bool readable = false;
    int n = os::WaitReadable(std::span(&ready[0], 1), 100, std::span(&readable, 1));
    if (n <= 0) continue;
    char buf[64];
    int64_t k = os::ReadSome(ready[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      os::ExitStatus status;  // a failed wait reads as status 0, as a zeroed wait status does
      status.exited = true;
      status.code = 0;
      os::Reap(pid, &status);
      err = errors::Errorf("update: helper ended before it was ready (status {})",
                           status.exited ? status.code : 128 + status.signal);
      pid = 0;
      break;
    }
    got.append(buf, static_cast<size_t>(k));
    if (got.find("ready\n") != std::string::npos) break;
  }
  os::CloseHandle(ready[0]);
  if (err) {
    if (pid > 0) {
      os::KillProcess(pid);
      os::ExitStatus ignored;
      os::Reap(pid, &ignored);
    }
    os::CloseHandle(life[1]);
    return Fail(*err);
  }
  // life[1] stays open until this process ends: its closing is the
  // helper's signal to swap.
  log::Info("update: helper ready", {{"pid", pid}});
  if (opts_.quit) opts_.quit();
  return Ok();
}

}  // namespace tavrel::updates
