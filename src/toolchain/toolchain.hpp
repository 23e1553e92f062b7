// The FFmpeg toolchain: finding a usable ffmpeg/ffprobe pair, installing a
// verified build into the managed folder, holding the active pair for every
// media operation, and the setup controller that publishes where setup
// stands.
//
//   Manager     discovery (managed folder, then folders beside the
//               executable, then the search path), the probe cache keyed
//               by file identity, and Install (download, verify, extract,
//               probe, promote).
//   Provider    the active pair; forwards the five media operations to it
//               and drops it when a failure shows the tools are gone.
//   Controller  background discovery and at most one install at a time,
//               each change published as a revisioned ToolchainSnapshot.
//
// The module returns statuses, paths and errors; it knows nothing of the
// project store or of the page. Thread safety is stated per class.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "media/media.hpp"
#include "model/model.hpp"

namespace tavrel::toolchain {

// ---- fixed errors (compare with errors::Is) ----

// Every probe failure wraps it.
inline const Error ErrCapability = errors::New("ffmpegsetup: toolchain capability check failed");
inline const Error ErrVersionBannerMissing = errors::New("version banner missing");

inline const Error ErrNoDownload = errors::New("ffmpegsetup: no download for this platform");
inline const Error ErrDownloadFailed = errors::New("ffmpegsetup: download failed");
inline const Error ErrChecksum = errors::New("ffmpegsetup: archive checksum mismatch");
inline const Error ErrUnsafeArchive = errors::New("ffmpegsetup: unsafe or invalid archive");

inline const Error ErrNotReady = errors::New("ffmpegsetup: ffmpeg is not ready");
// Wraps ErrNotReady: "ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup".
inline const Error ErrInstallRequired = errors::Wrapf(ErrNotReady, "%w: install FFmpeg in setup");

// Candidate sources, as stored in ToolchainStatus::Source.
inline constexpr std::string_view SourceManaged = "managed";
inline constexpr std::string_view SourceBundled = "bundled";
inline constexpr std::string_view SourcePath = "path";

// ---- limits ----

inline constexpr int64_t MaxArchiveBytes = 167772160;  // 160 MiB
inline constexpr int64_t MaxEntryBytes = 104857600;    // 100 MiB
inline constexpr size_t ReadBufferBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds ProgressInterval{100};
inline constexpr std::chrono::seconds ProbeCommandTimeout{15};
inline constexpr size_t ProbeOutputCap = 4 * 1024 * 1024;  // stdout kept per probe command

// ---- platform ----

// The host's operating-system name ("linux", "windows", "darwin") and
// architecture ("amd64", "arm64").
std::string HostOS();
std::string HostArch();

// ---- releases ----

// One downloadable build.
struct Release {
  std::string Version;  // also the archive's download folder
  std::string OS;       // the publisher's names in the archive name
  std::string Arch;
  std::string SHA256;   // 64 hexadecimal digits
  int64_t Size = 0;     // archive bytes
  // Where the version folders lie, ending in "/"; empty means the build's
  // configured download location.
  std::string BaseURL;

  // BASE + Version + "/ffmpeg-" + OS + "-" + Arch + ".zip".
  std::string URL() const;
  // Version + "-" + OS + "-" + Arch, the installed folder's name.
  std::string DirName() const;
};

// The build's configured download location ("https://…/").
std::string DefaultReleaseBaseURL();

// The row for "os/arch". Only rows whose digest is configured in this build
// exist; otherwise "ffmpegsetup: no download for this platform: os/arch".
Result<Release> ReleaseFor(std::string_view os, std::string_view arch);

// ---- progress ----

struct Progress {
  model::ToolchainPhase Phase;
  double Pct = 0;  // 0..1
  bool Indeterminate = false;
};
using ProgressFunc = std::function<void(const Progress&)>;

// ---- HTTP ----

// The client downloads use by default: HTTPS only, the system trust store
// plus the dev-build extra CA, redirects followed (at most 10 requests), no
// overall time-out.
std::shared_ptr<const http::Client> DefaultHTTPClient();

// ---- manager ----

// (context, ffmpeg path, ffprobe path) -> ffmpeg's version.
using ProbeFunc = std::function<Result<std::string>(const Context&, const std::string&, const std::string&)>;
using LookPathFunc = std::function<Result<std::string>(std::string_view name)>;

// The capability probe: both tools start and print a version banner, and
// ffmpeg lists the "ass" filter. Three processes, 15 s each at most.
Result<std::string> ProbePair(const Context& ctx, const std::string& ffmpeg, const std::string& ffprobe);

// "<config>/tavrel/bin", config being $XDG_CONFIG_HOME or ~/.config.
Result<std::string> ManagedDir();

// Folders where a pair shipped with the program may lie: the executable's
// folder + "/bin" and its "../Resources/bin" (none when the executable's
// path is unknown). Never a folder relative to the working folder.
std::vector<std::string> bundledDirs();

struct ManagerOptions {
  std::string managedDir;                // empty: ManagedDir() (empty when that fails)
  std::vector<std::string> bundledDirs;  // blank entries dropped
  std::string goos;                      // empty: HostOS()
  std::string goarch;                    // empty: HostArch()
  ProbeFunc probe;                       // empty: ProbePair
  LookPathFunc lookPath;                 // empty: process::LookPath
  std::shared_ptr<const http::Client> httpClient;  // empty: DefaultHTTPClient()
  std::optional<Release> release;        // overrides the release table
};

// Discovery and installation. Thread safety: Status may run on many
// threads at once (only the probe cache is shared, guarded by probeMu_,
// which is never held while a probe runs); Install calls are serialised by
// mu_, and Status never takes mu_.
class Manager {
 public:
  explicit Manager(ManagerOptions opts);

  const std::string& ManagedDir() const { return managedDir_; }
  const std::vector<std::string>& BundledDirs() const { return bundledDirs_; }
  const std::string& OS() const { return goos_; }

  // Discovery; never fails: a pair that is not ready carries the reason.
  model::ToolchainStatus Status(const Context& ctx);

  // The fixed release when one was given, else ReleaseFor(os, arch).
  Result<Release> GetRelease() const;

  // Downloads, verifies, extracts, probes and promotes the release into
  // ManagedDir()/DirName(). A working pair already there is returned at
  // once without progress. `progress` (may be empty) is called on this
  // thread. The staging folder is gone when Install returns, and the
  // previous installation stays in place on every failure. Cancelled: the
  // context's error.
  Result<model::ToolchainStatus> Install(const Context& ctx, const ProgressFunc& progress);

  // ---- internals, exposed for tests ----
  model::ToolchainStatus resolve(const Context& ctx);
  Result<std::string> probeCached(const Context& ctx, const std::string& ffmpeg, const std::string& ffprobe);
  void clearProbes();
  // The ready status of a working pair in `target`, if there is one.
  std::optional<model::ToolchainStatus> capable(const Context& ctx, const std::string& target);
  // Streams the archive to `archivePath` while hashing it; returns
  // "<sha256 hex>:<bytes>".
  Result<std::string> download(const Context& ctx, const std::string& archivePath, const ProgressFunc& progress,
                               const Release& release);

 private:
  bool testCandidate(const Context& ctx, const std::string& dir, std::string_view source,
                     model::ToolchainStatus* out, std::string* reason);

  std::string managedDir_;
  std::vector<std::string> bundledDirs_;
  std::string goos_;
  std::string goarch_;
  ProbeFunc probe_;
  LookPathFunc lookPath_;
  std::shared_ptr<const http::Client> httpClient_;
  std::optional<Release> release_;
  std::mutex mu_;  // serialises Install
  std::mutex probeMu_;
  std::map<std::string, std::string> probes_;  // pair identity -> version
};

std::shared_ptr<Manager> NewManager(ManagerOptions opts = {});

// ---- provider ----

// The one active tool pair. Every media operation of the program goes
// through it: with no pair it fails at once with ErrInstallRequired; a
// failure that shows the tools have vanished or cannot be run drops the
// pair (OnInvalidate is told) and is reported as ErrInstallRequired; any
// other failure is returned unchanged and the pair stays.
//
// Thread safety: every method may be called from any thread. Operations
// copy the pair's pointer under a mutex held for that copy only; the
// status is read under a shared lock only after a failure. Activate stores
// the pair before the status and Invalidate clears it first, so a reader
// may briefly see the new pair with the old status. OnInvalidate is called
// with no lock held.
class Provider {
 public:
  Provider() = default;

  void Activate(media::MP4 pair, model::ToolchainStatus status);
  model::ToolchainStatus Status() const;
  Result<media::MP4> Acquire() const;
  // Drops the pair; the status becomes not ready with `reason`. The
  // OnInvalidate hook is told unless `notify` is false (a caller that
  // publishes the change itself).
  void Invalidate(const std::string& reason, bool notify = true);
  // The hook told of every Invalidate (may be empty). Set it before the
  // provider is shared.
  void SetOnInvalidate(std::function<void(const std::string& reason)> fn);

  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path);
  Result<void> ExtractAudio(const Context& ctx, const std::string& src, const std::string& out, int64_t maxMs = 0);
  Result<std::string> GrabFrame(const Context& ctx, const std::string& path, int64_t ms);
  Result<std::string> CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                   const media::ProgressFunc& onProgress);
  Result<std::string> RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms);

  // Maps an operation's error (see the class comment); none stays none.
  std::optional<Error> check(const std::optional<Error>& err);

 private:
  template <class T>
  Result<T> forward(const std::function<Result<T>(const media::MP4&)>& op);

  std::shared_ptr<const media::MP4> loadTool() const;
  void storeTool(std::shared_ptr<const media::MP4> t);

  // The active pair. Guarded by its own mutex, held only to copy the
  // pointer (libstdc++'s atomic shared_ptr is opaque to ThreadSanitizer).
  mutable std::mutex toolMu_;
  std::shared_ptr<const media::MP4> tool_;
  mutable std::shared_mutex mu_;  // guards status_
  model::ToolchainStatus status_;
  mutable std::mutex hookMu_;     // guards onInvalidate_ (never held while it runs)
  std::function<void(const std::string&)> onInvalidate_;
};

std::shared_ptr<Provider> NewProvider();

// ---- setup controller ----

// What the controller needs of a Manager.
class Setup {
 public:
  virtual ~Setup() = default;
  virtual model::ToolchainStatus Status(const Context& ctx) = 0;
  virtual Result<model::ToolchainStatus> Install(const Context& ctx, const ProgressFunc& progress) = 0;
};

// The Setup over a Manager.
std::shared_ptr<Setup> ManagerSetup(std::shared_ptr<Manager> manager);

using EmitFunc = std::function<void(const model::ToolchainSnapshot&)>;

// Runs discovery after Start and again on each Rescan, and at most one
// install at a time, and publishes each change through `emit` as a
// snapshot whose revision grows by one per publish (first publish: 1). The
// "checking" snapshot (revision 0) is never published.
//
// Thread safety: every method may be called from any thread. mu_ guards the
// snapshot, revision, install cancel, installing flag and root context; it
// is never held while calling the manager, the provider or `emit`. Because
// `emit` runs outside the lock, two publishes from different threads may
// reach the receiver out of order: receivers keep the highest revision.
class Controller {
 public:
  Controller(std::shared_ptr<Setup> manager, std::shared_ptr<Provider> provider, EmitFunc emit);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts discovery in the background; `ctx` also parents every install.
  void Start(const Context& ctx);
  model::ToolchainSnapshot Snapshot() const;
  // Starts an install unless one runs; returns the current snapshot. The
  // error is always none.
  Result<model::ToolchainSnapshot> Install();
  // Asks a running install to stop; always none.
  Result<void> Cancel();
  // Runs discovery again, on the calling thread and under the context given
  // to Start (a shutdown ends it), so that tools installed after start are
  // found: a ready result becomes the provider's pair and is published as
  // "ready"; otherwise the provider drops any pair it held and "idle" is
  // published with the reason. Each call publishes a new revision and
  // returns the snapshot. While an install runs, or once the context has
  // ended, nothing is done and the current snapshot is returned. Rescans
  // and the start-up discovery run one at a time. The error is always none.
  Result<model::ToolchainSnapshot> Rescan();
  // Cancels a running install and waits for every background task.
  void Close();

  const std::shared_ptr<Provider>& provider() const { return provider_; }
  // Source of install identifiers (tests may replace it before use).
  std::function<std::chrono::system_clock::time_point()> installNow;

  // Stamps `snap` with the next revision, stores it and emits it.
  void publish(model::ToolchainSnapshot snap);

 private:
  void runDiscovery(Context ctx);
  // Discovery and its outcome for the provider and the page; false when an
  // install started or `ctx` ended meanwhile (nothing was changed).
  bool discover(const Context& ctx);
  void runInstall(const Context& ctx, const std::string& installID);
  void taskDone();

  std::shared_ptr<Setup> manager_;
  std::shared_ptr<Provider> provider_;
  EmitFunc emit_;

  mutable std::mutex mu_;
  model::ToolchainSnapshot snapshot_;
  uint64_t revision_ = 0;
  CancelFunc install_;
  bool installing_ = false;
  Context rootCtx_;
  // Held through each discovery (start-up and Rescan); taken before mu_,
  // never while holding it.
  std::mutex discoverMu_;

  // Background tasks; Close waits until `tasks_` is 0 and joins them.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int tasks_ = 0;
  std::vector<std::thread> threads_;
};

std::shared_ptr<Controller> NewController(std::shared_ptr<Setup> manager, std::shared_ptr<Provider> provider,
                                          EmitFunc emit);

}  // namespace tavrel::toolchain
