#include <cerrno>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

// The folder name is the first 24 hexadecimal digits (96 bits) of the target's SHA-256.
// Installations that share a configuration folder thus get separate caches, and a path full of
// slashes becomes one plain name.
std::string CacheDir(const std::string& configDir, const std::string& target) {
  std::string digest = Sha256Hex(target);
  return fs::join(fs::join(fs::join(configDir, "Tavrel"), "updates"), digest.substr(0, 24));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the server reads it, percent-escapes decoded. None for a
// malformed escape, and for an escaped slash or backslash: a server may
// take either for a separator where the checks saw one segment, so such a
// path is refused outright.
std::optional<std::string> decodedPath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the string: "%2" at the end has i + 2 == size and is refused,
    // while "%2e" just fits.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2e" gives 2 * 16 + 14 = 46, a dot. The result is not decoded again, so "%252e" ends as the
    // text "%2e".
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace

// Only the origin's host and port count; its path plays no part. The candidate must be HTTPS,
// carry no user or password, and stay under "/update/" once decoded: "/update/%2e%2e/x" becomes
// "/update/../x" and is refused.
bool AllowedURL(const std::optional<http::URL>& origin, const std::optional<http::URL>& c) {
  if (!origin || !c) return false;
  if (c->scheme != "https") return false;
  if (c->hostPort() != origin->hostPort()) return false;
  if (!c->user.empty() || !c->password.empty()) return false;
  // The rules hold for the path the server will serve: "%2e%2e" is "..".
  const std::optional<std::string> path = decodedPath(c->path);
  if (!path) return false;
  if (!path->starts_with("/update/")) return false;
  // Only a whole ".." segment is refused, in the middle or at the end, so a name such as "a..b"
  // passes. The backslash test catches the literal one; decodedPath has already refused the
  // escaped form.
  if (path->find("/../") != std::string::npos || path->ends_with("/..") || path->find('\\') != std::string::npos)
    return false;
  return true;
}

bool AllowedURL(std::string_view origin, std::string_view candidate) {
  auto o = http::ParseURL(origin);
  auto c = http::ParseURL(candidate);
  // Text that does not parse becomes none, which the other overload refuses.
  return AllowedURL(o ? std::optional<http::URL>(*o) : std::nullopt, c ? std::optional<http::URL>(*c) : std::nullopt);
}

http::Client NewUpdateClient(const std::string& manifestURL, const std::string& caFile) {
  http::Options opt;
  opt.caFile = caFile;
  opt.timeout = std::chrono::milliseconds(0);
  opt.redirects.mode = http::RedirectMode::Follow;
  opt.redirects.maxRequests = 10;
  // The manifest URL is copied into the check because the client outlives this call's arguments. A
  // redirect has to satisfy the same rule as the artifact's own URL.
  opt.redirects.check = [origin = manifestURL](std::string_view url, int made) -> Result<void> {
    if (made >= 10 || !AllowedURL(origin, url))
      return Fail(errors::Errorf("update redirect outside trusted origin: {}", url));
    return Ok();
  };
  return http::Client(opt);
}

namespace internal {

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  std::string pattern = fs::join(dir, std::string(prefix) + "XXXXXX");
  std::string path = pattern;
  const os::Fd fd = os::MakeTempFile(path);
  if (fd < 0) return Fail(fs::osError("create", pattern, errno));
  return TempFile{fd, std::move(path)};
}

bool isProgramFolder(const std::string& dir, const std::string& name) {
  os::FileInfo st;
  const std::string exe = fs::join(fs::join(dir, "bin"), name);
  if (os::LinkStat(exe, &st) != 0 || st.kind != os::Kind::File) return false;
  const std::string modules = fs::join(dir, std::string(kReleaseModules));
  return os::LinkStat(modules, &st) == 0 && st.kind == os::Kind::Folder;
}

Result<void> syncDir(const std::string& dir) { return fs::syncFolder(dir); }

Result<void> atomicWrite(const std::string& dir, std::string_view prefix, const std::string& name,
                         std::string_view data) {
  auto tmp = TRY(createTemp(dir, prefix));
  auto cleanup = [&] {
    if (tmp.fd >= 0) os::Close(tmp.fd);
    os::Remove(tmp.path);
  };
  if (auto r = fs::writeAll(tmp.fd, data, tmp.path); !r) {
    cleanup();
    return r;
  }
  if (os::Sync(tmp.fd) != 0) {
    auto e = fs::osError("sync", tmp.path, errno);
    cleanup();
    return Fail(e);
  }
  int fd = tmp.fd;
  tmp.fd = -1;
  if (os::Close(fd) != 0) {
    auto e = fs::osError("close", tmp.path, errno);
    cleanup();
    return Fail(e);
  }
  const std::string target = fs::join(dir, name);
  if (os::Rename(tmp.path, target) != 0) {
    auto e = fs::osError("rename", tmp.path, errno);
    cleanup();
    return Fail(e);
  }
  (void)syncDir(dir);
  return Ok();
}

}  // namespace internal

CachedProvider::CachedProvider(std::shared_ptr<ReleaseProvider> remote, std::string dir, std::string target,
                               std::string origin)
    : remote_(std::move(remote)), dir_(std::move(dir)), target_(std::move(target)), origin_(std::move(origin)) {}

// Looks at the release's description only: the digest must be base64 of exactly 32 bytes, the
// length of a SHA-256, and the artifact URL must pass AllowedURL. No archive bytes are hashed
// here.
Result<void> CachedProvider::validateRelease(const UpdateRelease& rel) const {
  static const Error noDigest = errors::New("update artifact requires a SHA-256 digest");
  if (!rel.verification || rel.verification->digestAlgo != "sha256") return Fail(noDigest);
  auto raw = Base64Decode(rel.verification->digest);
  if (!raw || raw->size() != 32) return Fail(noDigest);
  auto origin = TRY(http::ParseURL(origin_));
  auto candidate = http::ParseURL(rel.artifactURL());
  if (!candidate || !AllowedURL(origin, *candidate))
    return Fail(errors::New("update artifact must use HTTPS on the configured /update/ origin"));
  return Ok();
}

Result<void> CachedProvider::validateRecord(const PendingRecord& rec, const CheckRequest& req) const {
  if (rec.schema != 1 || rec.target != target_)
    return Fail(errors::New("cache belongs to a different installation or schema"));
  auto current = TRY(ParseStrict(req.currentVersion));
  auto cached = ParseStrict(rec.release.version);
  if (!cached || Compare(*cached, current) <= 0) return Fail(errors::New("cached version is not newer"));
  if (rec.release.artifact.platform != req.platform || rec.release.artifact.arch != req.arch)
    return Fail(errors::New("cached artifact has a different platform/architecture"));
  TRY(validateRelease(rec.release));
  const std::string artifact = fs::join(dir_, "artifact.bin");
  os::FileInfo st;
  if (os::Stat(artifact, &st) != 0) return Fail(fs::osError("stat", artifact, errno));
  if (st.kind != os::Kind::File || (rec.release.artifact.size > 0 && st.size != rec.release.artifact.size))
    return Fail(errors::New("cached archive is missing, incomplete or not a regular file"));
  return Ok();
}

std::optional<PendingRecord> CachedProvider::Pending(const CheckRequest& req) {
  const std::string path = fs::join(dir_, "pending.json");
  auto discard = [&](const Error& err) -> std::optional<PendingRecord> {
    log::Warn("update: discard invalid or obsolete cache", {{"error", err}});
    if (auto r = fs::removeAll(dir_); !r) log::Warn("update: cache cleanup failed", {{"error", r.error()}});
    return std::nullopt;
  };
  os::FileInfo st;
  if (os::LinkStat(path, &st) != 0 && errno == ENOENT) return std::nullopt;
  if (os::LinkStat(path, &st) == 0 && st.kind != os::Kind::File)
    return discard(errors::Errorf("read {}: not a regular file", path));
  auto text = fs::readFile(path);
  if (!text) {
    if (fs::isNotExist(text.error())) return std::nullopt;
    return discard(text.error());
  }
  auto rec = json::Unmarshal<PendingRecord>(*text);
  if (!rec) return discard(rec.error());
  if (!ValidTime(rec->release.publishedAt)) return discard(errors::New("cached release has an invalid publication time"));
  if (auto v = validateRecord(*rec, req); !v) return discard(v.error());
  return *rec;
}

Result<void> CachedProvider::writeRecord(const PendingRecord& rec) {
  auto text = TRY(json::Marshal(rec));
  TRY(fs::mkdirAll(dir_, 0700));
  return internal::atomicWrite(dir_, ".pending-", "pending.json", text);
}

// Call it after Download has put artifact.bin in place: Pending discards a record whose archive is
// missing.
Result<void> CachedProvider::Commit(const UpdateRelease& rel, bool deferred) {
  PendingRecord rec;
  rec.schema = 1;
  rec.target = target_;
  rec.deferred = deferred;
  rec.release = rel;
  return writeRecord(rec);
}

Result<void> CachedProvider::SetDeferred(const CheckRequest& req, bool deferred) {
  // Pending validates the record again, so the flag is never written to one that no longer fits
  // this installation.
  auto rec = Pending(req);
  if (!rec) return Fail(errors::New("verified pending update is unavailable"));
  rec->deferred = deferred;
  return writeRecord(*rec);
}

Result<void> CachedProvider::Discard() {
  // The staging copies made from this cache go with it (those of running
  // instances excepted).
  RemoveStaleStaging(StagingRoot(dir_));
  return fs::removeAll(dir_);
}

Result<std::optional<UpdateRelease>> CachedProvider::Check(const Context& ctx, const CheckRequest& req) {
  // Reset first, so that after a failed or empty remote check Download does not replay the disk
  // copy.
  cached_ = false;
  if (auto rec = Pending(req)) {
    cached_ = true;
    log::Info("update: restore cached release", {{"version", rec->release.version}, {"deferred", rec->deferred}});
    return std::optional<UpdateRelease>(rec->release);
  }
  auto rel = TRY(remote_->Check(ctx, req));
  if (!rel) return std::optional<UpdateRelease>();
  // A cached release went through the same validation inside Pending.
  TRY(validateRelease(*rel));
  return rel;
}

Result<void> CachedProvider::Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                                      const ProgressFunc& progress) {
  if (cached_) {
    const std::string path = fs::join(dir_, "artifact.bin");
    os::Fd fd = os::Open(path, os::kRead | os::kNoFollow);
    if (fd < 0) return Fail(fs::osError("open", path, errno));
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (auto err = ctx.Err()) {
        os::Close(fd);
        return Fail(*err);
      }
      int64_t n = os::Read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        auto e = fs::osError("read", path, errno);
        os::Close(fd);
        return Fail(e);
      }
      if (n == 0) break;
      if (auto r = dst(std::string_view(buf.data(), static_cast<size_t>(n))); !r) {
        os::Close(fd);
        return r;
      }
    }
    os::Close(fd);
    return Ok();
  }

  TRY(fs::mkdirAll(dir_, 0700));
  auto tmp = TRY(internal::createTemp(dir_, ".download-"));
  auto fail = [&](Error e) -> Result<void> {
    if (tmp.fd >= 0) os::Close(tmp.fd);
    os::Remove(tmp.path);
    return Fail(std::move(e));
  };
  WriteFunc both = [&](std::string_view bytes) -> Result<void> {
    TRY(dst(bytes));
    return fs::writeAll(tmp.fd, bytes, tmp.path);
  };
  if (auto r = remote_->Download(ctx, rel, both, progress); !r) return fail(r.error());
  if (os::Sync(tmp.fd) != 0) return fail(fs::osError("sync", tmp.path, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (os::Close(fd) != 0) return fail(fs::osError("close", tmp.path, errno));
  const std::string artifact = fs::join(dir_, "artifact.bin");
  if (os::Rename(tmp.path, artifact) != 0) return fail(fs::osError("rename", tmp.path, errno));
  (void)internal::syncDir(dir_);
  return Ok();
}

}  // namespace tavrel::updates
