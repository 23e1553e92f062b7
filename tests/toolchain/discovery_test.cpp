// Discovery over real folders and tool scripts that record their starts,
// and over the real ffmpeg of the machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;

// Gives the managed folder its expected name, 9.0.2-linux-x64, so that a test can plant a pair
// where discovery will look.
const Release kRelease{"9.0.2", "linux", "x64", std::string(64, 'a'), 10, "https://127.0.0.1:1/"};

struct Pair {
  std::string dir, ffmpeg, ffprobe;
};

// Both scripts record their starts in the same log, so runCount gives the total for the pair.
// EXPECT is used because ASSERT cannot be used in a function that returns a value.
Pair makePair(const std::string& dir, const std::string& runLog, const ToolOptions& opts = {}) {
  EXPECT_TRUE(fs::mkdirAll(dir));
  return {dir, toolScript(dir, "ffmpeg", runLog, opts), toolScript(dir, "ffprobe", runLog, opts)};
}

// Stands in for the search path with a single folder. The folder name is captured by value because
// the function outlives this call, and the disk is read on each lookup, so tools deleted later are
// no longer found.
LookPathFunc lookIn(const std::string& dir) {
  return [dir](std::string_view name) -> Result<std::string> {
    std::string p = fs::join(dir, std::string(name));
    if (regularFile(p)) return p;
    return Fail(errors::Errorf("exec: \"{}\": executable file not found in $PATH", name));
  };
}

TEST(Discovery, ManagedBeatsBundledBeatsSearchPath) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  Pair managed = makePair(fs::join(t.file("managed"), kRelease.DirName()), runs);
  Pair bundled = makePair(t.file("bundled"), runs);
  Pair onPath = makePair(t.file("path"), runs);
  auto m = NewManager({t.file("managed"), {"  ", t.file("missing"), t.file("bundled")}, "linux", "amd64", {},
                       lookIn(t.file("path")), {}, kRelease});
  EXPECT_EQ(m->BundledDirs().size(), 2u);  // the blank entry is dropped

  auto st = m->Status({});
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.Source, "managed");
  EXPECT_EQ(st.FFmpegPath, managed.ffmpeg);
  EXPECT_EQ(st.FFprobePath, managed.ffprobe);
  EXPECT_EQ(st.Version, "9.0.2");
  EXPECT_EQ(st.Reason, "");

  ASSERT_TRUE(fs::removeAll(managed.dir));
  st = m->Status({});
  EXPECT_EQ(st.Source, "bundled");
  EXPECT_EQ(st.FFmpegPath, bundled.ffmpeg);

  ASSERT_TRUE(fs::removeAll(bundled.dir));
  st = m->Status({});
  EXPECT_EQ(st.Source, "path");
  EXPECT_EQ(st.FFmpegPath, onPath.ffmpeg);
  EXPECT_EQ(st.FFprobePath, onPath.ffprobe);

  ASSERT_TRUE(fs::removeAll(onPath.dir));
  st = m->Status({});
  EXPECT_EQ(st, (model::ToolchainStatus{false, "", "", "", "", "not found"}));
}

TEST(Discovery, EmptyFfprobeIsSkippedSilentlyAndTheNextFolderWins) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  ASSERT_TRUE(fs::mkdirAll(t.file("first")));
  toolScript(t.file("first"), "ffmpeg", runs);
  writeFile(t.file("first/ffprobe"), "");
  Pair second = makePair(t.file("second"), runs);
  auto m = NewManager({t.file("managed"), {t.file("first"), t.file("second")}, "linux", "amd64", {},
                       lookIn(t.file("nowhere")), {}, kRelease});
  LogCapture logs;
  auto st = m->Status({});
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.Source, "bundled");
  EXPECT_EQ(st.FFmpegPath, second.ffmpeg);
  EXPECT_FALSE(logs.contains("candidate rejected"));
  EXPECT_EQ(runCount(runs), 3);  // only the second folder was probed
}

TEST(Discovery, PairWithoutAssFilterIsRejectedWithTheReason) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  ToolOptions noAss;
  noAss.assFilter = false;
  makePair(t.file("bundled"), runs, noAss);
  auto m = NewManager({t.file("managed"), {t.file("bundled")}, "linux", "amd64", {}, lookIn(t.file("nowhere")), {},
                       kRelease});
  LogCapture logs;
  auto st = m->Status({});
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.Reason, "ffmpegsetup: toolchain capability check failed: missing subtitle filter (ass)");
  EXPECT_TRUE(logs.contains("level=WARN msg=\"ffmpegsetup: candidate rejected\" source=bundled"));

  // A later failure replaces the reason: ffmpeg on the path without ffprobe.
  ASSERT_TRUE(fs::mkdirAll(t.file("path")));
  toolScript(t.file("path"), "ffmpeg", runs);
  auto m2 = NewManager({t.file("managed"), {t.file("bundled")}, "linux", "amd64", {}, lookIn(t.file("path")), {},
                        kRelease});
  EXPECT_EQ(m2->Status({}).Reason, "ffprobe not found");
}

TEST(Discovery, ProbeFailuresWrapTheCapabilityError) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  struct Case {
    const char* name;
    ToolOptions ffmpeg, ffprobe;
    std::string want;
  };
  ToolOptions noVersion;
  noVersion.banner = "build 9.0.2";
  ToolOptions failing;
  failing.versionExit = 3;
  ToolOptions noAss;
  noAss.assFilter = false;
  const std::string cap = "ffmpegsetup: toolchain capability check failed";
  const Case cases[] = {
      {"good", {}, {}, ""},
      {"nobanner", noVersion, {}, cap + ": ffmpeg: version banner missing"},
      {"probefails", {}, failing, cap + ": ffprobe: exit status 3"},
      {"noass", noAss, {}, cap + ": missing subtitle filter (ass)"},
  };
  for (const auto& c : cases) {
    const std::string dir = t.file(c.name);
    ASSERT_TRUE(fs::mkdirAll(dir));
    auto ffmpeg = toolScript(dir, "ffmpeg", runs, c.ffmpeg);
    auto ffprobe = toolScript(dir, "ffprobe", runs, c.ffprobe);
    auto v = ProbePair({}, ffmpeg, ffprobe);
    if (c.want.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, "9.0.2");
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(v.error(), ErrCapability)) << c.name;
  }
  auto missing = ProbePair({}, t.file("none/ffmpeg"), t.file("none/ffprobe"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind(cap + ": ffmpeg: fork/exec " + t.file("none/ffmpeg"), 0), 0u)
      << missing.error().message();
}

TEST(Discovery, ProbeRunsOnceForUnchangedFilesAndAgainAfterATouch) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  Pair p = makePair(t.file("bundled"), runs);
  backdate(p.ffmpeg, 100);
  auto m = NewManager({t.file("managed"), {t.file("bundled")}, "linux", "amd64", {}, lookIn(t.file("nowhere")), {},
                       kRelease});
  EXPECT_TRUE(m->Status({}).Ready);
  EXPECT_EQ(runCount(runs), 3);  // two banners and the filter listing
  EXPECT_TRUE(m->Status({}).Ready);
  EXPECT_EQ(runCount(runs), 3);

  backdate(p.ffmpeg, 50);
  EXPECT_TRUE(m->Status({}).Ready);
  EXPECT_EQ(runCount(runs), 6);

  m->clearProbes();
  EXPECT_TRUE(m->Status({}).Ready);
  EXPECT_EQ(runCount(runs), 9);
}

TEST(Discovery, FailedProbesAreNotCached) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  ToolOptions noAss;
  noAss.assFilter = false;
  makePair(t.file("bundled"), runs, noAss);
  auto m = NewManager({t.file("managed"), {t.file("bundled")}, "linux", "amd64", {}, lookIn(t.file("nowhere")), {},
                       kRelease});
  LogCapture quiet;
  EXPECT_FALSE(m->Status({}).Ready);
  EXPECT_FALSE(m->Status({}).Ready);
  EXPECT_EQ(runCount(runs), 6);
}

TEST(Discovery, RealFfmpegOnTheSearchPath) {
  TempDir t;
  // The empty system, architecture and lookup fall back to those of the machine. The test thus
  // needs an ffmpeg with the ass filter and an ffprobe on the search path.
  auto m = NewManager({t.file("managed"), {t.file("none")}, "", "", {}, {}, {}, {}});
  auto st = m->Status({});
  ASSERT_TRUE(st.Ready) << st.Reason;
  EXPECT_EQ(st.Source, "path");
  EXPECT_EQ(st.FFmpegPath, process::LookPath("ffmpeg").value());
  EXPECT_EQ(st.FFprobePath, process::LookPath("ffprobe").value());
  std::string banner = media::testing::mustRun({"ffmpeg", "-version"});
  // "ffmpeg version 5.1.x-… Copyright …"
  const std::string prefix = "ffmpeg version ";
  ASSERT_EQ(banner.rfind(prefix, 0), 0u);
  EXPECT_EQ(st.Version, banner.substr(prefix.size(), banner.find(' ', prefix.size()) - prefix.size()));
  EXPECT_FALSE(st.Version.empty());
}

TEST(Discovery, ExecutableNamesFollowTheOperatingSystem) {
  TempDir t;
  const std::string runs = t.file("runs.log");
  toolScript(t.path(), "ffmpeg.exe", runs);
  toolScript(t.path(), "ffprobe.exe", runs);
  std::string a, b;
  ASSERT_TRUE(pairIn(t.path(), "windows", &a, &b));
  EXPECT_EQ(a, t.file("ffmpeg.exe"));
  EXPECT_EQ(b, t.file("ffprobe.exe"));
  EXPECT_FALSE(pairIn(t.path(), "linux", &a, &b));
  EXPECT_FALSE(pairIn(t.path(), "Windows", &a, &b));
  EXPECT_FALSE(pairIn("  ", "windows", &a, &b));
  toolScript(t.path(), "ffmpeg", runs);
  toolScript(t.path(), "ffprobe", runs);
  ASSERT_TRUE(pairIn(t.path(), "darwin", &a, &b));
  EXPECT_EQ(a, t.file("ffmpeg"));
}

#ifndef _WIN32  // symbolic links and FIFOs
TEST(Discovery, OnlyNonEmptyRegularFilesCount) {
  TempDir t;
  writeFile(t.file("tool"), "x");
  writeFile(t.file("empty"), "");
  ASSERT_EQ(::symlink(t.file("tool").c_str(), t.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.file("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs::mkdirAll(t.file("dir")));
  struct Case {
    const char* name;
    bool want;
  };
  for (const Case& c : {Case{"tool", true}, Case{"empty", false}, Case{"link", false}, Case{"fifo", false},
                        Case{"dir", false}, Case{"missing", false}}) {
    EXPECT_EQ(regularFile(t.file(c.name)), c.want) << c.name;
  }
  EXPECT_FALSE(regularFile("/dev/null"));
}
#endif

#ifndef _WIN32  // utimensat's nanoseconds
TEST(Discovery, FileIdentityCarriesPathTimeAndSize) {
  TempDir t;
  writeFile(t.file("f"), "12345");
  struct timespec times[2] = {{1700000000, 120000000}, {1700000000, 120000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.file("f").c_str(), times, 0), 0);
  EXPECT_EQ(fileIdentity(t.file("f")), t.file("f") + ":2023-11-14T22:13:20.12Z:5");
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, t.file("f").c_str(), times, 0), 0);
  EXPECT_EQ(fileIdentity(t.file("f")), t.file("f") + ":2023-11-14T22:13:20Z:5");
  EXPECT_EQ(fileIdentity(t.file("gone")), t.file("gone"));
}
#endif

TEST(Discovery, AssFilterMustBeAWholeField) {
  struct Case {
    std::string listing;
    bool want;
  };
  // Fields are separated by blanks, tabs or line ends, and one must equal "ass" exactly. So
  // "assx", "libass" and "class" do not count, nor does "ASS" in capitals, while a listing of just
  // "ass" does.
  const Case cases[] = {
      {" ... ass               V->V       Render ASS subtitles\n", true},
      {"Filters:\n T.. blend VV->V x\n\t...\tass\tV->V\r\n", true},
      {" ... assx V->V\n ... subtitles V->V render with libass\n", false},
      {"ass", true},
      {"", false},
      {"class pass ASS\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasAssFilter(c.listing), c.want) << c.listing;
}

TEST(Discovery, ManagedDirFollowsTheConfigFolder) {
  TAVREL_POSIX_ONLY("XDG_CONFIG_HOME; Windows takes the roaming application-data folder");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg-test", 1);
  EXPECT_EQ(ManagedDir().value(), "/tmp/cfg-test/tavrel/bin");
  auto m = NewManager({});
  EXPECT_EQ(m->ManagedDir(), "/tmp/cfg-test/tavrel/bin");
  EXPECT_EQ(m->OS(), "linux");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  auto bad = ManagedDir();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("ffmpegsetup: user config directory: ", 0), 0u);
  if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

#ifndef _WIN32  // /proc/self/exe; windows_test.cpp has the Windows form
TEST(Discovery, BundledDirsLieBesideTheExecutableNeverUnderTheWorkingFolder) {
  auto dirs = bundledDirs();
  ASSERT_EQ(dirs.size(), 2u);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string exeDir = fs::dirName(std::string(buf, size_t(n)));
  EXPECT_EQ(dirs[0], exeDir + "/bin");
  EXPECT_EQ(dirs[1], fs::dirName(exeDir) + "/Resources/bin");
  for (const auto& d : dirs) EXPECT_EQ(d.front(), '/') << d;
}
#endif

TEST(Discovery, CancelledProbeReturnsTheContextError) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  ASSERT_TRUE(fs::mkdirAll(t.file("slow")));
  writeScript(t.file("slow/ffmpeg"), "sleep 30");
  writeScript(t.file("slow/ffprobe"), "sleep 30");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto out = runOutput(ctx, t.file("slow/ffmpeg"), {"-version"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrDeadlineExceeded)) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancel();
}

}  // namespace
}  // namespace tavrel::toolchain

namespace tavrel::toolchain {
namespace {

TEST(Discovery, RunawayOutputIsCapped) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  // A banner followed by 64 MiB of lines: what is kept stays under the cap
  // and the banner is still read.
  writeScript(t.file("loud"),
              "echo 'loud version 1.0'; head -c 67108864 /dev/zero | tr '\\0' 'a' | fold -w 1000; exit 0");
  auto out = runOutput({}, t.file("loud"), {"-version"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LE(out->size(), ProbeOutputCap + process::kStderrTail);
  EXPECT_GT(out->size(), ProbeOutputCap / 2);
  EXPECT_EQ(runVersion({}, t.file("loud")).value(), "1.0");
}

}  // namespace
}  // namespace tavrel::toolchain
