#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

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
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace

bool AllowedURL(const std::optional<http::URL>& origin, const std::optional<http::URL>& c) {
  if (!origin || !c) return false;
  if (c->scheme != "https") return false;
  if (c->hostPort() != origin->hostPort()) return false;
  if (!c->user.empty() || !c->password.empty()) return false;
  // The rules hold for the path the server will serve: "%2e%2e" is "..".
  const std::optional<std::string> path = decodedPath(c->path);
  if (!path) return false;
  if (!path->starts_with("/update/")) return false;
  if (path->find("/../") != std::string::npos || path->ends_with("/..") || path->find('\\') != std::string::npos)
    return false;
  return true;
}

bool AllowedURL(std::string_view origin, std::string_view candidate) {
  auto o = http::ParseURL(origin);
  auto c = http::ParseURL(candidate);
  return AllowedURL(o ? std::optional<http::URL>(*o) : std::nullopt, c ? std::optional<http::URL>(*c) : std::nullopt);
}

http::Client NewUpdateClient(const std::string& manifestURL, const std::string& caFile) {
  http::Options opt;
  opt.caFile = caFile;
  opt.timeout = std::chrono::milliseconds(0);
  opt.redirects.mode = http::RedirectMode::Follow;
  opt.redirects.maxRequests = 10;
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
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("create", pattern, errno));
  return TempFile{fd, buf.data()};
}

bool isProgramFolder(const std::string& dir, const std::string& name) {
  struct stat st{};
  const std::string exe = fs::join(fs::join(dir, "bin"), name);
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string modules = fs::join(dir, std::string(kReleaseModules));
  return ::lstat(modules.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(fs::osError("sync", dir, err));
  return Ok();
}

Result<void> atomicWrite(const std::string& dir, std::string_view prefix, const std::string& name,
                         std::string_view data) {
  auto tmp = TRY(createTemp(dir, prefix));
  auto cleanup = [&] {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
  };
  if (auto r = fs::writeAll(tmp.fd, data, tmp.path); !r) {
    cleanup();
    return r;
  }
  if (::fsync(tmp.fd) != 0) {
    auto e = fs::osError("sync", tmp.path, errno);
    cleanup();
    return Fail(e);
  }
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) {
    auto e = fs::osError("close", tmp.path, errno);
    cleanup();
    return Fail(e);
  }
  const std::string target = fs::join(dir, name);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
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
  struct stat st{};
  if (::stat(artifact.c_str(), &st) != 0) return Fail(fs::osError("stat", artifact, errno));
  if (!S_ISREG(st.st_mode) || (rec.release.artifact.size > 0 && st.st_size != rec.release.artifact.size))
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
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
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

Result<void> CachedProvider::Commit(const UpdateRelease& rel, bool deferred) {
  PendingRecord rec;
  rec.schema = 1;
  rec.target = target_;
  rec.deferred = deferred;
  rec.release = rel;
  return writeRecord(rec);
}

Result<void> CachedProvider::SetDeferred(const CheckRequest& req, bool deferred) {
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
  cached_ = false;
  if (auto rec = Pending(req)) {
    cached_ = true;
    log::Info("update: restore cached release", {{"version", rec->release.version}, {"deferred", rec->deferred}});
    return std::optional<UpdateRelease>(rec->release);
  }
  auto rel = TRY(remote_->Check(ctx, req));
  if (!rel) return std::optional<UpdateRelease>();
  TRY(validateRelease(*rel));
  return rel;
}

Result<void> CachedProvider::Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                                      const ProgressFunc& progress) {
  if (cached_) {
    const std::string path = fs::join(dir_, "artifact.bin");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(fs::osError("open", path, errno));
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (auto err = ctx.Err()) {
        ::close(fd);
        return Fail(*err);
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        auto e = fs::osError("read", path, errno);
        ::close(fd);
        return Fail(e);
      }
      if (n == 0) break;
      if (auto r = dst(std::string_view(buf.data(), static_cast<size_t>(n))); !r) {
        ::close(fd);
        return r;
      }
    }
    ::close(fd);
    return Ok();
  }

  TRY(fs::mkdirAll(dir_, 0700));
  auto tmp = TRY(internal::createTemp(dir_, ".download-"));
  auto fail = [&](Error e) -> Result<void> {
    if (tmp.fd >= 0) ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  };
  WriteFunc both = [&](std::string_view bytes) -> Result<void> {
    TRY(dst(bytes));
    return fs::writeAll(tmp.fd, bytes, tmp.path);
  };
  if (auto r = remote_->Download(ctx, rel, both, progress); !r) return fail(r.error());
  if (::fsync(tmp.fd) != 0) return fail(fs::osError("sync", tmp.path, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(fs::osError("close", tmp.path, errno));
  const std::string artifact = fs::join(dir_, "artifact.bin");
  if (::rename(tmp.path.c_str(), artifact.c_str()) != 0) return fail(fs::osError("rename", tmp.path, errno));
  (void)internal::syncDir(dir_);
  return Ok();
}

}  // namespace tavrel::updates
