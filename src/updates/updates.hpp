// Application updates: the release record, the manifest reader, the durable
// cache of a verified download (`CachedProvider`), the update engine that
// stages a release and swaps the executable through a helper process, and
// the `Controller` that runs the flow and publishes its `Snapshot`.
//
//   manifest reader ──► CachedProvider ──► Updater (engine) ──► Controller
//   (HTTPS, /update/)    (cache folder)     (staging, swap)      (snapshot)
//
// Thread safety: `Controller` may be called from any thread; its operation
// lock lets one check, defer or install run at a time. The provider, cache
// and engine are used only inside one controller operation at a time and
// have no locks of their own (the engine's progress callback runs on the
// downloading thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "base/json.hpp"

namespace tavrel::updates {

// ---- versions ----

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;
};
// MAJOR.MINOR.PATCH with optional "-pre" and "+build"; nothing else.
Result<SemVer> ParseStrict(std::string_view v);
// Also a leading "v"/"V" and a missing minor or patch part ("1.4").
Result<SemVer> ParseLoose(std::string_view v);
// <0, 0, >0 by semantic-version precedence (build ignored).
int Compare(const SemVer& a, const SemVer& b);

// ---- records ----

struct CheckRequest {
  std::string currentVersion;
  std::string platform;
  std::string arch;
};

struct Artifact {
  std::string filename;
  std::string filetype;
  int64_t size = 0;
  std::string platform;
  std::string arch;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("filename", s.filename);
    v.omitEmpty("filetype", s.filetype);
    v.omitEmpty("size", s.size);
    v.omitEmpty("platform", s.platform);
    v.omitEmpty("arch", s.arch);
  }
};

// Digest and signature are the bytes in standard Base64 (padded).
struct Verification {
  std::string digestAlgo;
  std::string digest;
  std::string signatureAlgo;
  std::string signature;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v.omitEmpty("digestAlgo", s.digestAlgo);
    v.omitEmpty("digest", s.digest);
    v.omitEmpty("signatureAlgo", s.signatureAlgo);
    v.omitEmpty("signature", s.signature);
  }
};

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
inline constexpr std::string_view kArtifactURLKey = "endpoint.artifact.url";

struct UpdateRelease {
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::string publishedAt = std::string(kZeroTime);  // RFC 3339
  Artifact artifact;
  std::optional<Verification> verification;
  std::map<std::string, json::Value> metadata;
  std::string provider;

  // The metadata's artifact URL, or "" when missing or not text.
  std::string artifactURL() const;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("version", s.version);
    v.omitEmpty("channel", s.channel);
    v.omitEmpty("name", s.name);
    v.omitEmpty("notes", s.notes);
    v("publishedAt", s.publishedAt);
    v("artifact", s.artifact);
    v.omitEmpty("verification", s.verification);
    v.omitEmpty("metadata", s.metadata);
    v.omitEmpty("provider", s.provider);
  }
};

// Whether `t` is RFC 3339 date-time text.
bool ValidTime(std::string_view t);
// Standard Base64, padded or not.
Result<std::string> DecodeBase64Loose(std::string_view text);

// ---- providers ----

using WriteFunc = std::function<Result<void>(std::string_view bytes)>;
// Bytes written so far and the expected total (0 when not known).
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

// A source of releases for the engine.
class ReleaseProvider {
 public:
  virtual ~ReleaseProvider() = default;
  virtual std::string Name() const = 0;
  // A newer release, nullopt when there is none, or an error.
  virtual Result<std::optional<UpdateRelease>> Check(const Context& ctx, const CheckRequest& req) = 0;
  // Writes the artifact's bytes, in order, to `dst`.
  virtual Result<void> Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                                const ProgressFunc& progress) = 0;
};

// Reads the update manifest over HTTPS (the `http::Client` given carries
// trust, redirect rules and time-outs).
class ManifestReader final : public ReleaseProvider {
 public:
  ManifestReader(std::string manifestURL, std::string channel, http::Client client,
                 std::vector<std::pair<std::string, std::string>> headers = {});
  std::string Name() const override { return "manifest"; }
  Result<std::optional<UpdateRelease>> Check(const Context& ctx, const CheckRequest& req) override;
  Result<void> Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                        const ProgressFunc& progress) override;
  // The manifest URL for `req` with placeholders filled and query added.
  Result<std::string> RequestURL(const CheckRequest& req) const;

 private:
  std::string url_;
  std::string channel_;
  http::Client client_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The cache folder of the installation whose executable is `target`.
std::string CacheDir(const std::string& configDir, const std::string& target);
// The update URL rule: HTTPS, the origin's host and port, no user, a path
// under "/update/" without a ".." segment or a backslash. The path is read
// with its percent-escapes decoded ("%2e%2e" is ".."); an escaped slash or
// backslash, or a malformed escape, is refused.
bool AllowedURL(const std::optional<http::URL>& origin, const std::optional<http::URL>& candidate);
bool AllowedURL(std::string_view origin, std::string_view candidate);

// The HTTP client of every update exchange: no overall time-out (the
// controller bounds each operation), and redirects followed only while
// fewer than 10 requests were made and only to URLs that pass AllowedURL
// against `manifestURL`. `caFile` adds a trusted CA (tests only).
http::Client NewUpdateClient(const std::string& manifestURL, const std::string& caFile);

struct PendingRecord {
  int64_t schema = 0;
  std::string target;
  bool deferred = false;
  UpdateRelease release;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("schema", s.schema);
    v("target", s.target);
    v("deferred", s.deferred);
    v("release", s.release);
  }
};

// What the controller asks of the cache.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<PendingRecord> Pending(const CheckRequest& req) = 0;
  virtual Result<void> SetDeferred(const CheckRequest& req, bool deferred) = 0;
  virtual Result<void> Commit(const UpdateRelease& rel, bool deferred) = 0;
  virtual Result<void> Discard() = 0;
};

// The only provider given to the engine: answers from the cache folder
// when a verified, newer download is there, else asks `remote` and keeps a
// copy of what it downloads.
class CachedProvider final : public ReleaseProvider, public Cache {
 public:
  CachedProvider(std::shared_ptr<ReleaseProvider> remote, std::string dir, std::string target, std::string origin);
  std::string Name() const override { return "tavrel-cache"; }
  Result<std::optional<UpdateRelease>> Check(const Context& ctx, const CheckRequest& req) override;
  Result<void> Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                        const ProgressFunc& progress) override;

  std::optional<PendingRecord> Pending(const CheckRequest& req) override;
  Result<void> SetDeferred(const CheckRequest& req, bool deferred) override;
  Result<void> Commit(const UpdateRelease& rel, bool deferred) override;
  Result<void> Discard() override;

  Result<void> validateRelease(const UpdateRelease& rel) const;
  Result<void> validateRecord(const PendingRecord& rec, const CheckRequest& req) const;
  const std::string& dir() const { return dir_; }

 private:
  Result<void> writeRecord(const PendingRecord& rec);
  std::shared_ptr<ReleaseProvider> remote_;
  std::string dir_;
  std::string target_;
  std::string origin_;
  bool cached_ = false;
};

// ---- engine ----

struct DownloadProgress {
  int64_t written = 0;
  int64_t total = 0;
  double rate = 0;  // bytes per second since the download began
  std::string provider;
};

// The update framework as the controller uses it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::optional<UpdateRelease>> Check(const Context& ctx) = 0;
  virtual Result<void> DownloadAndInstall(const Context& ctx) = 0;
  virtual Result<std::string> DownloadedPath() = 0;
  virtual Result<void> Restart(const Context& ctx) = 0;
};

// A download without a size in the manifest stops past this many bytes;
// with one, past that size.
inline constexpr int64_t kMaxDownloadBytes = int64_t{512} << 20;  // 512 MiB

struct UpdaterOptions {
  CheckRequest request;
  std::vector<std::shared_ptr<ReleaseProvider>> providers;
  std::string stagingRoot;  // staging folders are made inside it
  std::string target;       // the executable to replace
  std::string executable;   // the running executable (copied as the helper); default /proc/self/exe
  std::vector<std::string> restartArgs;  // arguments for the new version
  std::function<void()> quit;            // asks the application to quit
  std::function<void(const DownloadProgress&)> onProgress;
  std::chrono::milliseconds readyTimeout{30000};
  // Bound of a download whose release gives no size (tests lower it).
  int64_t maxDownloadBytes = kMaxDownloadBytes;
};

// The staging root beside a cache folder: "<cache>-staging".
std::string StagingRoot(const std::string& cacheDir);
// Removes every ".staging-*" entry in `root` that no running instance
// holds (each holds its own staging folder locked while it lives).
void RemoveStaleStaging(const std::string& root);

// Staging folders of earlier launches are removed when an Updater is made;
// the one it stages into lives until the next stage or its end (at most
// one per Updater).
class Updater final : public Engine {
 public:
  explicit Updater(UpdaterOptions opts);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  Result<std::optional<UpdateRelease>> Check(const Context& ctx) override;
  Result<void> DownloadAndInstall(const Context& ctx) override;
  Result<std::string> DownloadedPath() override;
  Result<void> Restart(const Context& ctx) override;

 private:
  UpdaterOptions opts_;
  std::optional<UpdateRelease> pending_;
  std::shared_ptr<ReleaseProvider> pendingProvider_;
  void dropStaging();

  std::string staged_;
  std::string stagingDir_;
  int stagingLock_ = -1;  // holds stagingDir_ locked
};

// Extraction limits: what an archive may expand to is ExtractLimit of its
// size, 4 times the archive but at least kMinExtractBytes and at most
// kMaxExtractBytes (a release is one executable, not a disk's worth).
inline constexpr int64_t kMinExtractBytes = int64_t{64} << 20;  // 64 MiB
inline constexpr int64_t kMaxExtractBytes = int64_t{1} << 30;   // 1 GiB
// A release holds a handful of files; an archive of more entries than this
// (folders included) is refused before the one past the cap is written.
inline constexpr int kMaxArchiveEntries = 10000;
int64_t ExtractLimit(int64_t archiveBytes);

// Unpacks a ".zip", ".tar.gz" or ".tgz" archive into `dir` (which must be
// empty) and returns the path of its one top-level entry. The files
// together may not declare or produce more than `limit` bytes (0:
// ExtractLimit of the archive's size) nor hold more than kMaxArchiveEntries
// entries; a refused archive leaves no `dir`.
Result<std::string> UnpackSingle(const std::string& archive, const std::string& dir, int64_t limit = 0);

// The helper's swap mode: when argv asks for it, waits for the old process,
// replaces the target by rename, starts it and returns the exit status;
// otherwise nullopt. `main` calls it before anything else, with the
// program's arguments as UTF-8 (os::ProgramArguments; the form with argc
// and argv reads them so itself).
std::optional<int> RunSwapMode(const std::vector<std::string>& args);
std::optional<int> RunSwapMode(int argc, char** argv);
inline constexpr std::string_view kSwapFlag = "--tavrel-update-swap";

// ---- controller ----

struct Snapshot {
  uint64_t Revision = 0;
  std::string CurrentVersion;
  std::string Version;
  std::string Status;
  int64_t Written = 0;
  int64_t Total = 0;
  bool Ready = false;
  bool Deferred = false;
  std::string Error;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("revision", s.Revision);
    v("currentVersion", s.CurrentVersion);
    v("version", s.Version);
    v("status", s.Status);
    v("written", s.Written);
    v("total", s.Total);
    v("ready", s.Ready);
    v("deferred", s.Deferred);
    v("error", s.Error);
  }
};

inline const Error ErrOperationRunning = errors::New("update operation is already running");
inline const Error ErrNoPreparedUpdate = errors::New("no prepared update");

struct Config {
  bool Enabled = false;
  CheckRequest Request;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Cache> cache;
  std::function<void(const Snapshot&)> Emit;
  std::function<Result<void>(const Context&)> BeforeRestart;
  // The target executable (for the staged-result check).
  std::string Target;
  std::chrono::milliseconds checkTimeout{30000};
  std::chrono::milliseconds downloadTimeout{20 * 60 * 1000};
};

class Controller {
 public:
  explicit Controller(Config cfg);
  // The start-up flow; runs once per controller whatever the calls.
  void Start(const Context& ctx);
  Result<Snapshot> Check(const Context& ctx) { return check(ctx, false); }
  Result<Snapshot> Defer();
  Result<Snapshot> Install(const Context& ctx);
  Snapshot GetSnapshot() const;
  void Progress(int64_t written, int64_t total);

 private:
  Result<Snapshot> check(const Context& ctx, bool startup);
  Result<Snapshot> installSteps(const Context& ctx);
  Result<void> validateStaged();
  Snapshot publish(const std::function<void(Snapshot&)>& change);
  Error fail(Error err);

  Config cfg_;
  std::mutex op_;
  mutable std::shared_mutex mu_;
  Snapshot snapshot_;
  std::once_flag started_;
};

}  // namespace tavrel::updates
