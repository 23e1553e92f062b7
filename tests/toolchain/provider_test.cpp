// The provider over real ffmpeg behind wrapper scripts that record their
// starts, so a test can tell whether an operation started a process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;

// Wrappers around the installed ffmpeg and ffprobe sit in the temporary folder and write to one
// run log. Tests hand the pair and `status` to a provider with Activate, break something, and then
// look at the returned error, the hook calls, the provider's status and the number of starts.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs = t.file("runs.log");
    ToolOptions real;
    // The suite needs real ffmpeg and ffprobe on the search path; the wrapper execs the path found
    // here for arguments other than the probe flags.
    real.realTool = process::LookPath("ffmpeg").value();
    ffmpeg = toolScript(t.path(), "ffmpeg", runs, real);
    real.realTool = process::LookPath("ffprobe").value();
    ffprobe = toolScript(t.path(), "ffprobe", runs, real);
    status = {true, ffmpeg, ffprobe, "9.0.2", "bundled", ""};
    source = media::testing::makeSource(t, "src.mp4", 1, 160, 120, true);
  }

  TempDir t;
  std::string runs, ffmpeg, ffprobe, source;
  model::ToolchainStatus status;
};

TEST_F(ProviderTest, WithoutAPairEveryOperationNeedsAnInstall) {
  auto p = NewProvider();
  int hooks = 0;
  p->SetOnInvalidate([&](const std::string&) { ++hooks; });
  const Context bg;
  std::vector<std::optional<Error>> errs;
  // Brings results of different types down to one list; a success becomes an empty entry, which
  // the loop then reports as a failure.
  auto keep = [&](auto r) { errs.push_back(r ? std::nullopt : std::optional<Error>(r.error())); };
  keep(p->Probe(bg, source));
  keep(p->ExtractAudio(bg, source, t.file("a.wav")));
  keep(p->GrabFrame(bg, source, 0));
  media::CutRenderSpec spec;
  spec.VideoPath = source;
  spec.OutPath = t.file("o.mp4");
  spec.EndMs = 500;
  keep(p->CutAndRender(bg, spec, {}));
  keep(p->RenderFrame(bg, spec, 0));
  keep(p->Acquire());
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup");
    EXPECT_TRUE(errors::Is(*e, ErrInstallRequired));
    // An install-required error also matches the wider not-ready one, which later tests use to
    // tell lost tools from ordinary failures.
    EXPECT_TRUE(errors::Is(*e, ErrNotReady));
  }
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(runCount(runs), 0);
  EXPECT_FALSE(fs::exists(t.file("o.mp4")));
}

TEST_F(ProviderTest, OrdinaryFailuresKeepThePair) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  auto p = NewProvider();
  p->Activate(media::NewForPaths(ffmpeg, ffprobe), status);
  const Context bg;
  auto info = p->Probe(bg, source);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Width, 160);
  EXPECT_TRUE(info->HasAudio);

  auto missing = p->Probe(bg, t.file("no-such-video.mp4"));
  ASSERT_FALSE(missing);
  const auto* run = errors::As<media::RunError>(missing.error());
  ASSERT_NE(run, nullptr) << missing.error().message();
  EXPECT_EQ(run->Stage, "probe");
  EXPECT_NE(run->ExitCode, 0);
  EXPECT_FALSE(errors::Is(missing.error(), ErrNotReady));
  EXPECT_EQ(p->Status(), status);
  EXPECT_TRUE(p->Acquire());

  auto [ctx, cancel] = Context::WithCancel(bg);
  cancel();
  auto cancelled = p->ExtractAudio(ctx, source, t.file("a.wav"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled));
  EXPECT_TRUE(p->Acquire());

  auto wav = p->ExtractAudio(bg, source, t.file("a.wav"));
  ASSERT_TRUE(wav) << wav.error().message();
  auto jpeg = p->GrabFrame(bg, source, 200);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
}

TEST_F(ProviderTest, DeletedToolDropsThePairAndLaterOperationsStartNothing) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  auto p = NewProvider();
  std::vector<std::string> reasons;
  p->SetOnInvalidate([&](const std::string& r) { reasons.push_back(r); });
  p->Activate(media::NewForPaths(ffmpeg, ffprobe), status);
  const Context bg;
  ASSERT_TRUE(p->Probe(bg, source));
  ASSERT_EQ(::unlink(ffmpeg.c_str()), 0);

  // ffprobe still runs, fails on the missing input, and the check finds
  // ffmpeg gone: the operation's own error is not reported.
  auto r = p->Probe(bg, t.file("missing.mp4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ErrInstallRequired.message());
  EXPECT_TRUE(errors::Is(r.error(), ErrInstallRequired));
  EXPECT_EQ(reasons, std::vector<std::string>{"not found"});
  EXPECT_EQ(p->Status(), (model::ToolchainStatus{false, "", "", "", "", "not found"}));

  const int started = runCount(runs);
  auto again = p->Probe(bg, source);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrInstallRequired));
  EXPECT_EQ(runCount(runs), started);
  EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(ProviderTest, ToolsThatCannotStartDropThePairWithTheCause) {
  struct Case {
    const char* name;
    std::function<std::string()> brokenFfmpeg;  // the pair's ffmpeg path
  };
  const Case cases[] = {
      {"missing", [&] { return t.file("elsewhere/ffmpeg"); }},
      {"not executable",
       [&] {
         std::string path = t.file("plain-ffmpeg");
         // The text is a valid script, but mode 0644 has no execute bit, so starting it is refused
         // even for root.
         writeFile(path, "#!/bin/sh\nexit 0\n");
         ::chmod(path.c_str(), 0644);
         return path;
       }},
  };
  for (const auto& c : cases) {
    auto p = NewProvider();
    std::vector<std::string> reasons;
    p->SetOnInvalidate([&](const std::string& r) { reasons.push_back(r); });
    // The status names files that exist, so the loss is told by the cause.
    p->Activate(media::NewForPaths(c.brokenFfmpeg(), ffprobe), status);
    auto r = p->GrabFrame({}, source, 0);
    ASSERT_FALSE(r) << c.name;
    // Exit -1 goes with a tool that did not start. The cause follows the message here, since both
    // files in the status still exist; after a deleted file the message stands alone.
    EXPECT_EQ(r.error().message(), ErrInstallRequired.message() + ": ffmpeg grab-frame failed (exit -1)") << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInstallRequired)) << c.name;
    ASSERT_EQ(reasons.size(), 1u) << c.name;
    EXPECT_EQ(reasons[0], "ffmpeg grab-frame failed (exit -1)");
    EXPECT_EQ(p->Status().Reason, reasons[0]);
    EXPECT_FALSE(p->Acquire()) << c.name;
  }
}

TEST_F(ProviderTest, ConcurrentOperationsAndInvalidation) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  auto p = NewProvider();
  std::atomic<int> hooks{0};
  p->SetOnInvalidate([&](const std::string&) { hooks++; });
  p->Activate(media::NewForPaths(ffmpeg, ffprobe), status);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto r = p->Probe({}, source);
        if (r) ok++;
        else if (errors::Is(r.error(), ErrInstallRequired)) refused++;
      }
    });
  }
  threads.emplace_back([&] { p->Invalidate("gone"); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok + refused, 12);
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(p->Acquire());
}

}  // namespace
}  // namespace tavrel::toolchain

namespace tavrel::toolchain {
namespace {

// Provider and controller together: the drop reaches the page as "idle".
TEST_F(ProviderTest, DroppedPairIsPublishedAsIdleNotFound) {
  std::mutex mu;
  std::vector<model::ToolchainSnapshot> published;
  auto c = NewController(std::make_shared<HeldSetup>(), nullptr, [&](const model::ToolchainSnapshot& s) {
    std::lock_guard lock(mu);
    published.push_back(s);
  });
  // The test calls neither Start nor Install; the pair goes straight to the provider, and that
  // alone publishes nothing.
  c->provider()->Activate(media::NewForPaths(ffmpeg, ffprobe), status);
  ASSERT_EQ(::unlink(ffmpeg.c_str()), 0);
  auto r = c->provider()->ExtractAudio({}, source, t.file("a.wav"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ErrInstallRequired.message());
  c->Close();
  // Declared after c, so the lock is released before the controller is destroyed, and its callback
  // could still take mu then.
  std::lock_guard lock(mu);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Phase, "idle");
  EXPECT_EQ(published[0].Status, (model::ToolchainStatus{false, "", "", "", "", "not found"}));
  EXPECT_EQ(c->Snapshot(), published[0]);
}

}  // namespace
}  // namespace tavrel::toolchain

namespace tavrel::toolchain {
namespace {

#ifndef _WIN32
// The tool a name on the search path finally leads to.
std::string realTool(const char* name) {
  return std::filesystem::canonical(process::LookPath(name).value()).string();
}
#endif

// ffmpeg installed as links on the search path, as the alternatives system,
// Homebrew or Nix install it: discovery finds the links, and an ordinary
// failure (a missing input video) keeps the pair. Only a link that leads
// nowhere any more is a lost tool.
#ifndef _WIN32  // symbolic links
TEST_F(ProviderTest, PairFoundThroughLinksOnTheSearchPathSurvivesOrdinaryFailures) {
  const std::string ffmpegTarget = realTool("ffmpeg"), ffprobeTarget = realTool("ffprobe");
  ASSERT_TRUE(fs::mkdirAll(t.file("alternatives")));
  ASSERT_TRUE(fs::mkdirAll(t.file("path")));
  // path/ffmpeg -> alternatives/ffmpeg -> the binary; path/ffprobe -> the binary.
  ASSERT_EQ(::symlink(ffmpegTarget.c_str(), t.file("alternatives/ffmpeg").c_str()), 0);
  ASSERT_EQ(::symlink(t.file("alternatives/ffmpeg").c_str(), t.file("path/ffmpeg").c_str()), 0);
  ASSERT_EQ(::symlink(ffprobeTarget.c_str(), t.file("path/ffprobe").c_str()), 0);
  ScopedSearchPath onlyThere(t.file("path"));

  std::mutex mu;
  std::vector<model::ToolchainSnapshot> published;
  auto c = NewController(ManagerSetup(NewManager({t.file("managed"), {}, "", "", {}, {}, {}, {}})), nullptr,
                         [&](const model::ToolchainSnapshot& s) {
                           std::lock_guard lock(mu);
                           published.push_back(s);
                         });
  c->Start(Context::Background());
  c->Close();  // waits for discovery
  auto p = c->provider();
  const model::ToolchainStatus found = p->Status();
  ASSERT_TRUE(found.Ready) << found.Reason;
  EXPECT_EQ(found.Source, "path");
  EXPECT_EQ(found.FFmpegPath, t.file("path/ffmpeg"));
  EXPECT_EQ(found.FFprobePath, t.file("path/ffprobe"));

  const Context bg;
  auto missing = p->Probe(bg, t.file("no-such-video.mp4"));
  ASSERT_FALSE(missing);
  ASSERT_NE(errors::As<media::RunError>(missing.error()), nullptr) << missing.error().message();
  EXPECT_FALSE(errors::Is(missing.error(), ErrNotReady)) << missing.error().message();
  auto past = p->GrabFrame(bg, source, 60000);
  ASSERT_FALSE(past);
  EXPECT_FALSE(errors::Is(past.error(), ErrNotReady)) << past.error().message();
  EXPECT_EQ(p->Status(), found);
  auto info = p->Probe(bg, source);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Width, 160);

  // The alternative is removed: the link on the search path leads nowhere.
  ASSERT_EQ(::unlink(t.file("alternatives/ffmpeg").c_str()), 0);
  auto lost = p->GrabFrame(bg, source, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), ErrInstallRequired.message());
  EXPECT_EQ(p->Status().Reason, "not found");
  std::lock_guard lock(mu);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].Phase, "ready");
  EXPECT_EQ(published[1].Phase, "idle");
  EXPECT_EQ(published[1].Status.Reason, "not found");
}
#endif

// A working folder that cannot be entered is the operation's failure, not
// the tools': the pair stays and the error says what went wrong.
#ifndef _WIN32  // POSIX modes and uids
TEST_F(ProviderTest, WorkingFolderThatCannotBeEnteredKeepsThePairAndNamesTheCause) {
  ASSERT_TRUE(fs::mkdirAll(t.file("locked")));
  writeFile(t.file("plain"), "not a folder");
  struct Case {
    std::string name;
    std::string dir;  // the folder of the subtitle script, the render's working folder
    std::string cause;
    bool needsNonRoot = false;
  };
  // The working folder is named as the render names it: absolute, normal.
  auto normal = [](const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); };
  const std::vector<Case> cases = {
      {"missing", t.file("gone"), "chdir " + normal(t.file("gone")) + ": no such file or directory"},
      {"not a folder", t.file("plain"), "chdir " + normal(t.file("plain")) + ": not a directory"},
      {"denied", t.file("locked"), "chdir " + normal(t.file("locked")) + ": permission denied", true},
  };
  ASSERT_EQ(::chmod(t.file("locked").c_str(), 0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root enters any folder
    auto p = NewProvider();
    int hooks = 0;
    p->SetOnInvalidate([&](const std::string&) { ++hooks; });
    p->Activate(media::NewForPaths(ffmpeg, ffprobe), status);
    media::CutRenderSpec spec;
    spec.VideoPath = source;
    spec.OutPath = t.file("out.mp4");
    spec.EndMs = 500;
    spec.AssPath = fs::join(c.dir, "clip.ass");
    spec.SampleAspect = "1:1";
    const int started = runCount(runs);
    auto frame = p->RenderFrame({}, spec, 0);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), "ffmpeg preview failed (exit -1): " + c.cause);
    ASSERT_NE(errors::As<media::RunError>(frame.error()), nullptr);
    auto clip = p->CutAndRender({}, spec, {});
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().message(), "ffmpeg render failed (exit -1): " + c.cause);
    EXPECT_FALSE(errors::Is(clip.error(), ErrNotReady));
    EXPECT_EQ(runCount(runs), started);  // the tool never ran
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(p->Status(), status);
    EXPECT_TRUE(p->Acquire());
  }
  ::chmod(t.file("locked").c_str(), 0755);
}
#endif

}  // namespace
}  // namespace tavrel::toolchain
