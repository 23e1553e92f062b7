// Installation: the release table, download with measurement, verification,
// promotion into the managed folder.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

#ifndef TAVREL_FFMPEG_BASE_URL
// Installs the managed pair for one release. Install holds mu_ throughout and works in a staging
// folder inside the managed folder: download streams the archive to disk while hashing and
// counting it, verifyArchive compares that measurement with the release, extractPair unpacks the
// tools, and the probe runs them. Only then does promoteDir rename the result into place, so a
// failure in an earlier step leaves the previous folder as it was. The release comes from the
// injected option or from the table in ReleaseFor.
#define TAVREL_FFMPEG_BASE_URL ""
#endif
#ifndef TAVREL_FFMPEG_SHA256_WINDOWS_AMD64
#define TAVREL_FFMPEG_SHA256_WINDOWS_AMD64 ""
#endif
#ifndef TAVREL_FFMPEG_SHA256_DARWIN_ARM64
#define TAVREL_FFMPEG_SHA256_DARWIN_ARM64 ""
#endif

namespace tavrel::toolchain {

std::string DefaultReleaseBaseURL() { return TAVREL_FFMPEG_BASE_URL; }

std::string Release::URL() const {
  const std::string base = BaseURL.empty() ? DefaultReleaseBaseURL() : BaseURL;
  // No separator is put between base and version, so a base URL has to end with its own slash. For
  // the windows row the part after it is "9.0.2/ffmpeg-windows-x64.zip".
  return fmt::format("{}{}/ffmpeg-{}-{}.zip", base, Version, OS, Arch);
}

// Install and resolve both build the managed path from this name, for example "9.0.2-osx-arm64",
// so they must keep using the same one. The version is part of it, so another version gets a
// folder of its own.
std::string Release::DirName() const { return fmt::format("{}-{}-{}", Version, OS, Arch); }

Result<Release> ReleaseFor(std::string_view os, std::string_view arch) {
  struct Row {
    std::string_view key;
    Release release;
  };
  // A row whose digest this build does not configure is no row: an archive
  // that cannot be verified is never offered.
  static const Row rows[] = {
      {"windows/amd64", {"9.0.2", "windows", "x64", TAVREL_FFMPEG_SHA256_WINDOWS_AMD64, 73828790, ""}},
      {"darwin/arm64", {"9.0.2", "osx", "arm64", TAVREL_FFMPEG_SHA256_DARWIN_ARM64, 72936465, ""}},
  };
  const std::string key = fmt::format("{}/{}", os, arch);
  for (const auto& row : rows) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. The lookup key uses names such as
    // "darwin/arm64", while the release carries the archive's own spelling, "osx".
    if (row.key == key && row.release.SHA256.size() == 64) return row.release;
  }
  return Fail(errors::Wrapf(ErrNoDownload, "%w: {}/{}", os, arch));
}

Result<Release> Manager::GetRelease() const {
  // An injected release replaces the table lookup altogether, whatever the platform.
  if (release_) return *release_;
  return ReleaseFor(goos_, goarch_);
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

namespace {

void notify(const ProgressFunc& progress, std::string_view phase, double pct, bool indeterminate) {
  if (progress) progress(Progress{std::string(phase), pct, indeterminate});
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes `fd` once; the first close error is kept.
struct fileCloser {
  os::Fd fd = os::kNoFd;
  Result<void> close(const std::string& path) {
    if (fd < 0) return {};
    int r = os::Close(fd);
    fd = -1;
    if (r != 0) return Fail(fs::osError("close", path, errno));
    return {};
  }
  ~fileCloser() {
    if (fd >= 0) os::Close(fd);
  }
};

}  // namespace

void removeStaleStaging(const std::string& dir) {
  const os::Fd d = os::Open(dir, os::kRead | os::kFolder);
  if (d < 0) return;
  std::vector<std::string> names, stale;
  const int listed = os::ListFolder(d, &names);
  os::Close(d);
  if (listed != 0) return;
  for (const std::string& name : names) {
    if (name.rfind(".staging-", 0) != 0) continue;
    const std::string path = fs::join(dir, std::string(name));
    os::FileInfo st;
    if (os::LinkStat(path, &st) == 0 && (st.kind == os::Kind::Folder)) stale.push_back(path);
  }
  for (const auto& path : stale) {
    if (auto r = fs::removeAll(path); !r) {
      log::Warn("ffmpegsetup: removing stale staging failed", {{"dir", path}, {"err", r.error()}});
    }
  }
}

// Works on the measurement taken during the download and does not read the archive again; the path
// serves only the log. Every mismatch or unreadable part wraps ErrChecksum.
Result<void> verifyArchive(const std::string& archivePath, std::string_view measurement, const Release& release) {
  const size_t colon = measurement.find(':');
  if (colon == std::string_view::npos) return Fail(errors::Wrapf(ErrChecksum, "%w: unreadable measurement"));
  std::string_view digest = measurement.substr(0, colon);
  std::string_view sizeText = measurement.substr(colon + 1);
  int64_t size = 0;
  auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  // The number must fill the whole text: "123x" parses as 123 but leaves `ptr` before the end and
  // is refused.
  if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) {
    return Fail(errors::Wrapf(ErrChecksum, "%w: unreadable size"));
  }
  if (size != release.Size) {
    return Fail(errors::Wrapf(ErrChecksum, "%w: got {} bytes, expected {}", size, release.Size));
  }
  // Letter case is ignored because hex digests are written both ways.
  if (!equalFoldASCII(digest, release.SHA256)) {
    return Fail(errors::Wrapf(ErrChecksum, "%w: got {}, expected {}", digest, release.SHA256));
  }
  log::Info("ffmpegsetup: archive verified", {{"path", archivePath}, {"bytes", size}});
  return {};
}

Result<void> promoteDir(const std::string& fresh, const std::string& target) {
  std::string old;
  os::FileInfo st;
  if (os::LinkStat(target, &st) == 0) {
    old = fmt::format("{}.old-{}", target, nowNanos());
    if (os::Rename(target, old) != 0) {
      return Fail(errors::Wrapf(fs::osError("rename", target, errno), "ffmpegsetup: replacing previous toolchain: %w"));
    }
  }
  if (os::Rename(fresh, target) != 0) {
    Error err = fs::osError("rename", fresh, errno);
    if (!old.empty()) (void)os::Rename(old, target);
    return Fail(errors::Wrapf(err, "ffmpegsetup: activating toolchain: %w"));
  }
  if (!old.empty()) {
    if (auto r = fs::removeAll(old); !r) {
      log::Warn("ffmpegsetup: removing previous toolchain failed", {{"dir", old}, {"err", r.error()}});
    }
  }
  return {};
}

Result<std::string> Manager::download(const Context& ctx, const std::string& archivePath,
                                      const ProgressFunc& progress, const Release& release) {
  const std::string url = release.URL();
  Sha256 hasher;
  fileCloser file;
  int64_t total = 0;
  int64_t length = -1;
  bool gotHead = false;
  bool reported = false;
  auto lastReport = std::chrono::steady_clock::now();
  // Errors raised by our own callbacks pass through the client unchanged;
  // anything else the client returns is a transport failure.
  std::optional<Error> own;

  http::Request req = http::Request::Get(url);
  req.headers.add("Accept", "application/octet-stream");
  req.onHeaders = [&](const http::Response& resp) -> Result<void> {
    gotHead = true;
    if (resp.status < 200 || resp.status > 299) {
      own = errors::Wrapf(ErrDownloadFailed, "%w: {} returned {}", url, statusText(resp.status));
      return Fail(*own);
    }
    length = resp.contentLength;
    notify(progress, model::ToolchainDownloading, 0, length < 0);
    os::Fd fd = os::Open(archivePath, os::kCreate | os::kExclusive | os::kWrite, 0600);
    if (fd < 0) {
      own = errors::Wrapf(fs::osError("open", archivePath, errno), "ffmpegsetup: staging archive: %w");
      return Fail(*own);
    }
    file.fd = fd;
    return {};
  };
  req.sink = [&](std::string_view chunk) -> Result<void> {
    total += static_cast<int64_t>(chunk.size());
    if (total > MaxArchiveBytes) {
      (void)file.close(archivePath);
      own = errors::Wrapf(ErrDownloadFailed, "%w: archive exceeds {} bytes", MaxArchiveBytes);
      return Fail(*own);
    }
    if (auto w = fs::writeAll(file.fd, chunk, archivePath); !w) {
      (void)file.close(archivePath);
      own = errors::Wrapf(w.error(), "ffmpegsetup: writing archive: %w");
      return Fail(*own);
    }
    hasher.update(chunk);
    const auto now = std::chrono::steady_clock::now();
    if (length > 0 && (!reported || now - lastReport >= ProgressInterval)) {
      reported = true;
      lastReport = now;
      notify(progress, model::ToolchainDownloading,
             clamp01(static_cast<double>(total) / static_cast<double>(length)), false);
    }
    return {};
  };

  auto sent = httpClient_->Do(ctx, req);
  if (!sent) {
    (void)file.close(archivePath);
    if (own && errors::Is(sent.error(), *own)) return Fail(*own);
    if (auto err = ctx.Err()) return Fail(*err);
    if (errors::Is(sent.error(), http::ErrBadURL)) {
      return Fail(errors::Wrapf(ErrDownloadFailed, "%w: {}", sent.error().message()));
    }
    if (!gotHead) return Fail(errors::Wrapf(ErrDownloadFailed, "%w: {}: {}", url, sent.error().message()));
    return Fail(errors::Wrapf(ErrDownloadFailed, "%w: reading response: {}", sent.error().message()));
  }
  if (auto err = ctx.Err()) {
    (void)file.close(archivePath);
    return Fail(*err);
  }
  if (file.fd < 0) {
    // A 2xx answer always opens the file; without a head the client broke
    // its contract.
    return Fail(errors::Wrapf(ErrDownloadFailed, "%w: {}: no response", url));
  }
  if (auto c = file.close(archivePath); !c) return Fail(errors::Wrapf(c.error(), "ffmpegsetup: closing archive: %w"));
  if (length >= 0) notify(progress, model::ToolchainDownloading, 1, false);
  return fmt::format("{}:{}", hasher.hexDigest(), total);
}

// Lets Install skip the download when the target already works. An absent pair and a failed probe
// both give nullopt, which leads to a fresh installation.
std::optional<model::ToolchainStatus> Manager::capable(const Context& ctx, const std::string& target) {
  std::string ffmpeg, ffprobe;
  if (!pairIn(target, goos_, &ffmpeg, &ffprobe)) return std::nullopt;
  auto version = probeCached(ctx, ffmpeg, ffprobe);
  if (!version) return std::nullopt;
  return model::ToolchainStatus{true, ffmpeg, ffprobe, *version, std::string(SourceManaged), ""};
}

Result<model::ToolchainStatus> Manager::Install(const Context& ctx, const ProgressFunc& progress) {
  std::lock_guard lock(mu_);
  const Release release = TRY(GetRelease());
  const std::string target = fs::join(managedDir_, release.DirName());
  if (auto st = capable(ctx, target)) return *st;

  if (auto r = fs::mkdirAll(managedDir_.empty() ? "." : managedDir_, 0755); !r) {
    return Fail(errors::Wrapf(r.error(), "ffmpegsetup: creating managed directory: %w"));
  }
  removeStaleStaging(managedDir_.empty() ? "." : managedDir_);
  std::string tmpl = fs::join(managedDir_.empty() ? "." : managedDir_, ".staging-XXXXXX");
  if (os::MakeTempFolder(tmpl) != 0) {
    return Fail(errors::Wrapf(fs::osError("mkdtemp", tmpl, errno), "ffmpegsetup: creating staging directory: %w"));
  }
  const std::string staging = tmpl;
  struct stagingGuard {
    std::string path;
    ~stagingGuard() {
      if (auto r = fs::removeAll(path); !r) {
        log::Warn("ffmpegsetup: removing staging failed", {{"dir", path}, {"err", r.error()}});
      }
    }
  } guard{staging};

  notify(progress, model::ToolchainDownloading, 0, false);
  const std::string archive = fs::join(staging, "archive.zip");
  const std::string measurement = TRY(download(ctx, archive, progress, release));

  notify(progress, model::ToolchainVerifying, 1, false);
  TRY(verifyArchive(archive, measurement, release));

  notify(progress, model::ToolchainExtracting, 1, false);
  const std::string extracted = fs::join(staging, "bin");
  TRY(extractPair(archive, extracted, goos_));

  std::string ffmpeg, ffprobe;
  if (!pairIn(extracted, goos_, &ffmpeg, &ffprobe)) {
    return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: required executables missing after extraction"));
  }
  const std::string version = TRY(probe_(ctx, ffmpeg, ffprobe));
  TRY(promoteDir(extracted, target));
  clearProbes();

  model::ToolchainStatus st{true, fs::join(target, fs::baseName(ffmpeg)), fs::join(target, fs::baseName(ffprobe)),
                            version, std::string(SourceManaged), ""};
  log::Info("ffmpegsetup: installed managed toolchain", {{"version", release.Version},
                                                          {"target", release.OS + "/" + release.Arch},
                                                          {"dir", target},
                                                          {"ffmpegVersion", version}});
  return st;
}

}  // namespace tavrel::toolchain
