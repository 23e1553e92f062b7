// Discovery: candidate folders, the search path, the capability probe and
// its cache.

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {

std::string HostOS() { return std::string(os::PlatformName()); }

std::string HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The views point into `s`, so the text behind it must outlive the result. Runs of white space
// count as one separator and yield no empty fields: " a  b" gives "a" and "b".
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(ws, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(ws, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

std::string rfc3339Nano(int64_t ns) {
  std::tm tm{};
  const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns - 1) / 1000000000) - 1;
  const int64_t nsec = ns - sec * 1000000000;
  time_t secs = static_cast<time_t>(sec);
  os::UtcCalendar(secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

Result<std::string> ManagedDir() {
  std::string config;
  if (os::PlatformName() == "windows") {
    // The roaming application-data folder (no XDG variables there).
    config = os::ConfigFolder();
    if (config.empty()) {
      return Fail(errors::Wrapf(errors::New("the roaming application-data folder is unknown"),
                                "ffmpegsetup: user config directory: %w"));
    }
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (*x != '/') {
      return Fail(errors::Wrapf(errors::New("path in $XDG_CONFIG_HOME is relative"),
                                "ffmpegsetup: user config directory: %w"));
    }
    config = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    config = fs::join(h, ".config");
  } else {
    return Fail(errors::Wrapf(errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined"),
                              "ffmpegsetup: user config directory: %w"));
  }
  return fs::join(fs::join(config, "tavrel"), "bin");
}

std::vector<std::string> bundledDirs() {
  // Only folders of the installation: a "bin" relative to the working
  // folder would run whatever tools lie where the program was started from
  // (as "." on the search path would), so it is not among them.
  std::vector<std::string> dirs;
  // The program's own path with links resolved; where that fails, the
  // path as the system names it.
  auto u8 = [](const std::filesystem::path& p) {
    const std::u8string text = p.lexically_normal().u8string();
    return std::string(text.begin(), text.end());
  };
  auto path = [](std::string_view text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); };
  std::string exe;
  if (os::ExecutablePath(&exe) != 0 || exe.empty()) {
    // A replaced program still names its folder ("/x/tavrel (deleted)").
    const std::string_view self = os::SelfExecutableFile();
    std::error_code ec;
    auto link = std::filesystem::read_symlink(path(self), ec);
    exe = ec || link.empty() ? std::string(self) : u8(link);
  }
  if (exe.empty()) return dirs;
  const std::filesystem::path dir = path(exe).parent_path();
  dirs.push_back(u8(dir / "bin"));
  dirs.push_back(u8(dir / ".." / "Resources" / "bin"));
  return dirs;
}

bool regularFile(const std::string& path) {
  os::FileInfo st;
  if (os::LinkStat(path, &st) != 0) return false;
  return (st.kind == os::Kind::File) && st.size > 0;
}

bool regularTarget(const std::string& path) {
  os::FileInfo st;
  if (os::Stat(path, &st) != 0) return false;
  return (st.kind == os::Kind::File) && st.size > 0;
}

bool pairIn(const std::string& dir, std::string_view goos, std::string* ffmpeg, std::string* ffprobe) {
  if (blank(dir)) return false;
  const bool windows = goos == "windows";
  std::string a = fs::join(dir, windows ? "ffmpeg.exe" : "ffmpeg");
  std::string b = fs::join(dir, windows ? "ffprobe.exe" : "ffprobe");
  // Both entries must pass before either output is written, so callers never see half a pair. A
  // link in such a folder is refused here, whereas tools found on the search path do not go
  // through this function.
  if (!regularFile(a) || !regularFile(b)) return false;
  *ffmpeg = std::move(a);
  *ffprobe = std::move(b);
  return true;
}

std::string fileIdentity(const std::string& path) {
  os::FileInfo st;
  if (os::Stat(path, &st) != 0) return path;
  return fmt::format("{}:{}:{}", path, rfc3339Nano(st.modifiedNs), static_cast<int64_t>(st.size));
}

bool hasAssFilter(std::string_view listing) {
  size_t start = 0;
  while (start <= listing.size()) {
    size_t nl = listing.find('\n', start);
    std::string_view line = listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    for (auto f : fields(line)) {
      // Whole fields are compared, so "ass" inside a longer word such as "pass" does not count.
      if (f == "ass") return true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

Result<std::string> runOutput(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                              std::string* collected) {
  // The limit is derived from `ctx`, so the run ends at the caller's cancellation or at the probe
  // time-out, whichever comes first.
  auto [limited, cancel] = Context::WithTimeout(ctx, ProbeCommandTimeout);
  process::Command cmd;
  cmd.args.push_back(exe);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  process::HideConsoleWindow(&cmd);
  // A banner or a filter listing is a few kilobytes; whatever a tool writes
  // beyond the cap is read and dropped, so a runaway tool cannot exhaust
  // memory.
  std::string out;
  process::Exit ex = process::RunLines(limited, cmd, [&out](std::string_view line) {
    if (out.size() + line.size() + 1 > ProbeOutputCap) return;
    out.append(line);
    out += '\n';
  });
  out += ex.stderrTail;
  // Read before cancel(), so that it tells whether the run was cut short and not that this
  // function has just cancelled its own context.
  std::optional<Error> ended = limited.Err();
  cancel();
  if (!ex.ok()) {
    // A time-out or cancellation outranks the exit status, which would only show that the process
    // was stopped. `collected` stays untouched in this case.
    if (ended) return Fail(*ended);
    if (collected) *collected = std::move(out);
    if (ex.startErr) return Fail(*ex.startErr);
    if (ex.waitErr) return Fail(*ex.waitErr);
    return Fail(errors::Errorf("exit status {}", ex.code));
  }
  return out;
}

Result<std::string> runVersion(const Context& ctx, const std::string& exe) {
  std::string out = TRY(runOutput(ctx, exe, {"-version"}));
  std::string_view text = trimSpace(out);
  std::string_view first = text.substr(0, text.find('\n'));
  auto f = fields(first);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "version") return std::string(f[i + 1]);
  }
  return Fail(ErrVersionBannerMissing);
}

// Runs the cheap version checks before the filter listing and stops at the first failure. Every
// failure wraps ErrCapability and names the step in its text. The returned version is ffmpeg's;
// ffprobe's only has to be readable.
Result<std::string> ProbePair(const Context& ctx, const std::string& ffmpeg, const std::string& ffprobe) {
  auto version = runVersion(ctx, ffmpeg);
  if (!version) return Fail(errors::Wrapf(ErrCapability, "%w: ffmpeg: {}", version.error().message()));
  if (auto v = runVersion(ctx, ffprobe); !v) {
    return Fail(errors::Wrapf(ErrCapability, "%w: ffprobe: {}", v.error().message()));
  }
  auto listing = runOutput(ctx, ffmpeg, {"-hide_banner", "-filters"});
  if (!listing) return Fail(errors::Wrapf(ErrCapability, "%w: listing filters: {}", listing.error().message()));
  if (!hasAssFilter(*listing)) return Fail(errors::Wrapf(ErrCapability, "%w: missing subtitle filter (ass)"));
  return *version;
}

Manager::Manager(ManagerOptions o)
    : managedDir_(std::move(o.managedDir)),
      goos_(std::move(o.goos)),
      goarch_(std::move(o.goarch)),
      probe_(std::move(o.probe)),
      lookPath_(std::move(o.lookPath)),
      httpClient_(std::move(o.httpClient)),
      release_(std::move(o.release)) {
  if (managedDir_.empty()) {
    if (auto d = toolchain::ManagedDir()) managedDir_ = *d;
  }
  // Blank entries are dropped here, so resolve loops over usable names only.
  for (auto& d : o.bundledDirs) {
    if (!blank(d)) bundledDirs_.push_back(std::move(d));
  }
  if (goos_.empty()) goos_ = HostOS();
  if (goarch_.empty()) goarch_ = HostArch();
  if (!probe_) probe_ = ProbePair;
  if (!lookPath_) lookPath_ = process::LookPath;
  if (!httpClient_) httpClient_ = DefaultHTTPClient();
}

std::shared_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_shared<Manager>(std::move(opts)); }

model::ToolchainStatus Manager::Status(const Context& ctx) { return resolve(ctx); }

// The lock is not held while the tools run, so a slow probe does not block other lookups. Two
// callers may therefore probe the same pair at once; the later one overwrites the entry.
Result<std::string> Manager::probeCached(const Context& ctx, const std::string& ffmpeg, const std::string& ffprobe) {
  const std::string key = fileIdentity(ffmpeg) + "|" + fileIdentity(ffprobe);
  {
    std::lock_guard lock(probeMu_);
    if (auto it = probes_.find(key); it != probes_.end()) return it->second;
  }
  // A failure returns here before anything is stored, so a rejected pair is probed again on the
  // next call.
  std::string version = TRY(probe_(ctx, ffmpeg, ffprobe));
  std::lock_guard lock(probeMu_);
  probes_[key] = version;
  return version;
}

void Manager::clearProbes() {
  std::lock_guard lock(probeMu_);
  probes_.clear();
}

// Writes `out` only on success and `reason` only when a pair is present but fails its probe. A
// folder without a pair returns false and leaves an earlier reason standing.
bool Manager::testCandidate(const Context& ctx, const std::string& dir, std::string_view source,
                            model::ToolchainStatus* out, std::string* reason) {
  std::string ffmpeg, ffprobe;
  if (!pairIn(dir, goos_, &ffmpeg, &ffprobe)) return false;
  auto version = probeCached(ctx, ffmpeg, ffprobe);
  if (!version) {
    *reason = version.error().message();
    log::Warn("ffmpegsetup: candidate rejected", {{"source", source}, {"dir", dir}, {"err", version.error()}});
    return false;
  }
  *out = model::ToolchainStatus{true, ffmpeg, ffprobe, *version, std::string(source), ""};
  return true;
}

model::ToolchainStatus Manager::resolve(const Context& ctx) {
  std::string reason;
  model::ToolchainStatus st;
  // Without a release for this platform there is no managed folder name to look for, so the search
  // goes straight on to the bundled folders.
  if (auto rel = GetRelease()) {
    if (testCandidate(ctx, fs::join(managedDir_, rel->DirName()), SourceManaged, &st, &reason)) return st;
  }
  for (const auto& dir : bundledDirs_) {
    if (testCandidate(ctx, dir, SourceBundled, &st, &reason)) return st;
  }
  if (auto ffmpeg = lookPath_("ffmpeg")) {
    auto ffprobe = lookPath_("ffprobe");
    // This reason replaces one left by an earlier folder. If ffmpeg itself is not on the search
    // path, the earlier reason survives.
    if (!ffprobe) {
      reason = "ffprobe not found";
    } else if (auto version = probeCached(ctx, *ffmpeg, *ffprobe)) {
      return model::ToolchainStatus{true, *ffmpeg, *ffprobe, *version, std::string(SourcePath), ""};
    } else {
      reason = version.error().message();
    }
  }
  // Reached with an empty reason when no candidate had a pair to reject, as on a machine without
  // the tools.
  if (reason.empty()) reason = "not found";
  model::ToolchainStatus none;
  none.Reason = reason;
  return none;
}

}  // namespace tavrel::toolchain
