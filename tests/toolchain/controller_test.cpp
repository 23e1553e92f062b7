// The setup controller. Discovery runs over real tool scripts; installs run
// against a Setup whose Install the test holds open, which is the one way
// to show what a second request, a cancel and Close do mid-install.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/fs.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Records every published snapshot.
struct Published {
  // Guards snaps, which the controller's tasks append to while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::ToolchainSnapshot> snaps;

  // The returned function keeps a pointer to this object, so a Published must outlive the
  // controller that calls it. The tests ensure this by declaring it before the controller, which
  // is then destroyed first.
  EmitFunc hook() {
    return [this](const model::ToolchainSnapshot& s) {
      std::lock_guard lock(mu);
      snaps.push_back(s);
      cv.notify_all();
    };
  }
  // Waits (generously) for a snapshot with `phase`; returns it.
  std::optional<model::ToolchainSnapshot> waitPhase(std::string_view phase) {
    std::unique_lock lock(mu);
    std::optional<model::ToolchainSnapshot> found;
    // The predicate looks through everything recorded so far, and before the first wait as well. A
    // phase published before this call is therefore found at once and cannot be missed.
    cv.wait_for(lock, 60s, [&] {
      for (const auto& s : snaps) {
        // The loop runs on after a match, so the latest snapshot with that phase is returned. If
        // the time runs out the result stays empty, which callers check with ASSERT_TRUE.
        if (s.Phase == phase) found = s;
      }
      return found.has_value();
    });
    return found;
  }
  // Returns a copy made under the lock, so the caller can walk it while more snapshots arrive.
  std::vector<model::ToolchainSnapshot> all() {
    std::lock_guard lock(mu);
    return snaps;
  }
};

TEST(Controller, CheckingUntilDiscoveryThenFirstRevisionIsOne) {
  auto setup = std::make_shared<HeldSetup>();
  // Has to be set before Start, since the discovery task calls Status soon after.
  setup->holdStatus = true;
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  // Passing no provider makes the controller create its own.
  ASSERT_NE(c->provider(), nullptr);
  auto snap = c->Snapshot();
  EXPECT_EQ(snap.Phase, "checking");
  // Revision 0 means that nothing has been published yet; the first publish carries 1.
  EXPECT_EQ(snap.Revision, 0u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->Start(ctx);
  // Start returns while discovery is still held. Waiting for the call to arrive makes sure that
  // the next two checks look at a controller in the middle of discovery and not at one that has
  // yet to begin.
  ASSERT_TRUE(setup->waitStatusCalls(1));
  EXPECT_EQ(c->Snapshot().Phase, "checking");
  EXPECT_TRUE(pub.all().empty());
  setup->release();
  auto idle = pub.waitPhase("idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Revision, 1u);
  EXPECT_EQ(idle->Status.Reason, "not found");
  // What a caller reads and what was published last must be the same value, revision included.
  EXPECT_EQ(c->Snapshot(), *idle);
  c->Close();
  cancel();
}

TEST(Controller, DiscoveryActivatesARealPair) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  ASSERT_TRUE(fs::mkdirAll(t.file("bundled")));
  toolScript(t.file("bundled"), "ffmpeg", runs);
  toolScript(t.file("bundled"), "ffprobe", runs);
  auto manager = NewManager({t.file("managed"), {t.file("bundled")}, "linux", "amd64", {},
                             [](std::string_view) -> Result<std::string> { return Fail(errors::New("none")); }, {},
                             std::nullopt});
  Published pub;
  LogCapture logs;
  auto c = NewController(ManagerSetup(manager), nullptr, pub.hook());
  c->Start(Context::Background());
  auto ready = pub.waitPhase("ready");
  c->Close();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Revision, 1u);
  EXPECT_EQ(ready->Status.Source, "bundled");
  EXPECT_EQ(ready->Status.FFmpegPath, t.file("bundled/ffmpeg"));
  EXPECT_EQ(c->provider()->Status(), ready->Status);
  EXPECT_EQ(c->provider()->Acquire()->FFprobePath(), t.file("bundled/ffprobe"));
  EXPECT_TRUE(logs.contains("msg=\"ffmpegsetup: discovery complete\" ready=true source=bundled version=9.0.2"));
}

TEST(Controller, TwoQuickInstallsStartOneAndCancelEndsIt) {
  auto setup = std::make_shared<HeldSetup>();
  Published pub;
  LogCapture logs;
  auto c = NewController(setup, nullptr, pub.hook());
  // The install ID is this time in nanoseconds since the epoch, written in decimal. The fixed
  // clock makes it predictable. The conversion compiles only where system_clock counts in
  // nanoseconds or finer, as it does in libstdc++.
  c->installNow = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)); };
  c->Start(Context::Background());
  // Lets discovery publish first. Otherwise its revision could fall among those of the install,
  // and the count of four below would have no fixed order.
  ASSERT_TRUE(pub.waitPhase("idle"));

  auto first = c->Install();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->InstallID, "1700000000123456789");
  EXPECT_EQ(first->Status, model::ToolchainStatus{});
  // From here the install is known to be inside the setup and held there, so the second request
  // surely meets a running one.
  ASSERT_TRUE(setup->waitInstallCalls(1));
  auto second = c->Install();
  ASSERT_TRUE(second);
  // A second request is not an error: it gets the ID of the install already under way, and the
  // setup is not called again.
  EXPECT_EQ(second->InstallID, first->InstallID);
  EXPECT_EQ(setup->installCalls(), 1);

  ASSERT_TRUE(c->Cancel());
  auto cancelled = pub.waitPhase("cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->InstallID, first->InstallID);
  EXPECT_EQ(cancelled->Status, model::ToolchainStatus{});
  // After Close no task is left that could still call the setup or write to the log, so the checks
  // that follow are final.
  c->Close();
  EXPECT_EQ(setup->installCalls(), 1);
  EXPECT_TRUE(logs.contains("msg=\"ffmpegsetup: installation cancelled\" install=1700000000123456789"));

  // Revisions rise by one per publish: idle, downloading, 0.25, cancelled.
  auto all = pub.all();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Revision, i + 1);
  EXPECT_EQ(all[1].Phase, "downloading");
  EXPECT_EQ(all[2].Pct, 0.25);

  // After a cancel a new install may start.
  setup->release();
  // The release above keeps this install from being held. The clock stands still, so the test
  // relies on the setup's call count, not on a new ID, to show that a second install began.
  auto again = c->Install();
  ASSERT_TRUE(again);
  ASSERT_TRUE(setup->waitInstallCalls(2));
  c->Close();
}

// Cancel with nothing to cancel reports success and publishes nothing. The controller is never
// started here, so Close must also cope with having no task to wait for.
TEST(Controller, CancelWithoutInstallDoesNothing) {
  auto setup = std::make_shared<HeldSetup>();
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  EXPECT_TRUE(c->Cancel());
  c->Close();
  EXPECT_TRUE(pub.all().empty());
  EXPECT_EQ(c->Snapshot().Phase, "checking");
}

TEST(Controller, FailedInstallPublishesTheErrorAndKeepsThePair) {
  auto setup = std::make_shared<HeldSetup>();
  // The %w keeps ErrChecksum in the chain and puts its text at the front of the message expected
  // below.
  setup->installError = errors::Wrapf(ErrChecksum, "%w: got 1 bytes, expected 2");
  setup->release();
  auto provider = NewProvider();
  const model::ToolchainStatus before{true, "/opt/ff/ffmpeg", "/opt/ff/ffprobe", "6.0", "path", ""};
  // The pair is activated before the controller exists. It stands for a working toolchain that a
  // failed install must not disturb.
  provider->Activate(media::NewForPaths(before.FFmpegPath, before.FFprobePath), before);
  Published pub;
  LogCapture logs;
  auto c = NewController(setup, provider, pub.hook());
  ASSERT_TRUE(c->Install());
  auto failed = pub.waitPhase("error");
  c->Close();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "ffmpegsetup: archive checksum mismatch: got 1 bytes, expected 2");
  // The snapshot and the provider part ways here: the snapshot describes the failed attempt and
  // has an empty status, while the provider goes on serving the earlier pair.
  EXPECT_EQ(failed->Status, model::ToolchainStatus{});
  EXPECT_EQ(provider->Status(), before);
  EXPECT_TRUE(logs.contains("level=ERROR msg=\"ffmpegsetup: installation failed\""));
  EXPECT_TRUE(logs.contains("phase=verifying"));
}

// Runs an install without Start, so it does not depend on discovery. The paths are made up, and
// the setup's result must arrive unchanged in both the snapshot and the provider.
TEST(Controller, SuccessfulInstallActivatesAndPublishesReady) {
  auto setup = std::make_shared<HeldSetup>();
  setup->installResult = {true, "/m/9.0.2/ffmpeg", "/m/9.0.2/ffprobe", "9.0.2", "managed", ""};
  setup->release();
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  auto started = c->Install();
  ASSERT_TRUE(started);
  auto ready = pub.waitPhase("ready");
  c->Close();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->InstallID, started->InstallID);
  EXPECT_EQ(ready->Pct, 1);
  EXPECT_EQ(ready->Status, setup->installResult);
  EXPECT_EQ(c->provider()->Status(), setup->installResult);
  // No snapshot published on the way may claim a ready toolchain. Only the final one does, once
  // the pair can be used.
  for (const auto& s : pub.all()) {
    if (s.Phase != "ready") {
      EXPECT_FALSE(s.Status.Ready) << s.Phase;
    }
  }
}

TEST(Controller, InvalidationPublishesIdleWithTheReason) {
  auto setup = std::make_shared<HeldSetup>();
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  c->provider()->Activate(media::NewForPaths("/x/ffmpeg", "/x/ffprobe"), {true, "/x/ffmpeg", "/x/ffprobe", "1", "path", ""});
  // Invalidate reaches the controller through the provider. The idle snapshot has revision 1,
  // which shows that the Activate just before it published nothing.
  c->provider()->Invalidate("not found");
  auto idle = pub.waitPhase("idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status, (model::ToolchainStatus{false, "", "", "", "", "not found"}));
  EXPECT_EQ(idle->InstallID, "");
  EXPECT_EQ(idle->Revision, 1u);
  c->Close();
}

// Discovery and an install are both held and never released. They can end only by being cancelled,
// and Close must not return before both have published.
TEST(Controller, CloseWaitsForEveryTask) {
  auto setup = std::make_shared<HeldSetup>();
  setup->holdStatus = true;
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->Start(ctx);
  ASSERT_TRUE(c->Install());
  ASSERT_TRUE(setup->waitStatusCalls(1));
  ASSERT_TRUE(setup->waitInstallCalls(1));
  cancel();  // the entry point cancels the toolchain context first
  c->Close();
  // Both tasks have published their ends by the time Close returns.
  auto all = pub.all();
  // The two tasks end in no fixed order, so the test searches for both phases instead of comparing
  // positions.
  bool idle = false, cancelled = false;
  for (const auto& s : all) {
    idle = idle || s.Phase == "idle";
    cancelled = cancelled || s.Phase == "cancelled";
  }
  EXPECT_TRUE(idle);
  EXPECT_TRUE(cancelled);
}

// Tools that appear after start (installed with the package manager while
// the program runs) are found by Rescan and become the provider's pair;
// tools that went away are dropped the same way. One publish per rescan.
TEST(Controller, RescanFindsToolsThatAppearAfterStartAndDropsVanishedOnes) {
  TAVREL_POSIX_ONLY("shell scripts stand in for the tools and record their starts");
  TempDir t;
  const std::string runs = t.file("runs.log");
  const std::string bundled = t.file("bundled");
  auto manager = NewManager({t.file("managed"), {bundled}, "linux", "amd64", {},
                             [](std::string_view) -> Result<std::string> { return Fail(errors::New("none")); }, {},
                             std::nullopt});
  Published pub;
  auto c = NewController(ManagerSetup(manager), nullptr, pub.hook());
  c->Start(Context::Background());
  auto idle = pub.waitPhase("idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status.Reason, "not found");
  EXPECT_FALSE(c->provider()->Acquire());

  ASSERT_TRUE(fs::mkdirAll(bundled));
  toolScript(bundled, "ffmpeg", runs);
  toolScript(bundled, "ffprobe", runs);
  auto found = c->Rescan();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Phase, "ready");
  EXPECT_EQ(found->Revision, 2u);
  EXPECT_EQ(found->Status, (model::ToolchainStatus{true, bundled + "/ffmpeg", bundled + "/ffprobe", "9.0.2", "bundled", ""}));
  EXPECT_EQ(c->Snapshot(), *found);
  EXPECT_EQ(c->provider()->Status(), found->Status);
  ASSERT_TRUE(c->provider()->Acquire());
  EXPECT_EQ(c->provider()->Acquire()->FFmpegPath(), bundled + "/ffmpeg");

  // Unchanged tools: a new revision, no new probe.
  const int probes = runCount(runs);
  auto same = c->Rescan();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Revision, 3u);
  EXPECT_EQ(same->Status, found->Status);
  EXPECT_EQ(runCount(runs), probes);

  ASSERT_EQ(::unlink((bundled + "/ffprobe").c_str()), 0);
  auto gone = c->Rescan();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Phase, "idle");
  EXPECT_EQ(gone->Revision, 4u);
  EXPECT_EQ(gone->Status, (model::ToolchainStatus{false, "", "", "", "", "not found"}));
  EXPECT_FALSE(c->provider()->Acquire());
  EXPECT_EQ(c->provider()->Status(), gone->Status);
  c->Close();
  auto all = pub.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back(), *gone);
}

// A running install owns the snapshot and the pair, and a shutdown ends
// discovery: Rescan then changes nothing.
TEST(Controller, RescanLeavesARunningInstallAndAShutdownAlone) {
  auto setup = std::make_shared<HeldSetup>();
  setup->statusResult = {true, "/x/ffmpeg", "/x/ffprobe", "6.0", "path", ""};
  Published pub;
  auto c = NewController(setup, nullptr, pub.hook());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->Start(ctx);
  ASSERT_TRUE(pub.waitPhase("ready"));
  ASSERT_TRUE(c->Install());
  ASSERT_TRUE(setup->waitInstallCalls(1));
  const size_t published = pub.all().size();
  auto during = c->Rescan();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Phase, c->Snapshot().Phase);
  EXPECT_NE(during->InstallID, "");
  // The single call is the discovery made by Start. Rescan returned the current snapshot without
  // asking the setup.
  EXPECT_EQ(setup->statusCalls(), 1);
  EXPECT_EQ(pub.all().size(), published);

  cancel();  // shutdown: the toolchain context ends first
  c->Close();
  // Taken after Close, when no task can change the snapshot any more, so the later comparison is
  // exact.
  const model::ToolchainSnapshot closed = c->Snapshot();
  auto after = c->Rescan();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, closed);
  EXPECT_EQ(setup->statusCalls(), 1);
}

TEST(Controller, ProviderOutlivesTheController) {
  auto provider = NewProvider();
  {
    // The empty hook is allowed. The provider is shared and lives on after this block, so the
    // controller has to detach from it before it is destroyed.
    auto c = NewController(std::make_shared<HeldSetup>(), provider, {});
    c->Close();
  }
  provider->Invalidate("after");  // the hook no longer reaches a controller
  EXPECT_EQ(provider->Status().Reason, "after");
}

}  // namespace
}  // namespace tavrel::toolchain
