// The bound methods of FFMPEGService and FFmpegSetupService, called as the
// bridge calls them (decoded argument array in, JSON text out), and the
// program's toolchain start-up and shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/adapters.hpp"
#include "app/service_ffmpeg.hpp"
#include "base/fs.hpp"
#include "base/crypto.hpp"
#include "base/process.hpp"
#include "support/methods.hpp"
#include "support/recorder.hpp"
#include "toolchain/fixture.hpp"

namespace tavrel::app {
namespace {

using namespace toolchain::testing;
using namespace std::chrono_literals;

using Recorder = testsupport::RecordingEmitter;

using testsupport::findMethod;

Result<std::string> call(const bridge::Method& m, json::Array args) { return m.call(Context::Background(), args); }

TEST(FFMPEGService, ProbeAndGrabFrameThroughTheProvider) {
  TempDir t;
  // The size given here comes back from Probe as Width 160 and Height 120, and the last argument
  // as HasAudio false. The rescan test passes true instead because it extracts sound.
  const std::string video = media::testing::makeSource(t, "v.mp4", 1, 160, 120, false);
  auto provider = toolchain::NewProvider();
  auto methods = FFMPEGServiceMethods(provider);
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].qualified(), "main.FFMPEGService.Probe");
  EXPECT_EQ(methods[1].qualified(), "main.FFMPEGService.GrabFrame");
  EXPECT_EQ(methods[1].argc, 2u);

  // A new provider holds no tools. The refusal is expected although ffmpeg is on the search path
  // of this machine, as the lookup below shows: the method relies on what was activated and does
  // not search by itself.
  auto refused = call(findMethod(methods, "Probe"), {json::Value(video)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup");

  const std::string ffmpeg = process::LookPath("ffmpeg").value(), ffprobe = process::LookPath("ffprobe").value();
  // The methods were built before this call and are not rebuilt. They hold the provider rather
  // than a pair of tools, so activating a pair makes the very same Method objects work.
  provider->Activate(media::NewForPaths(ffmpeg, ffprobe), {true, ffmpeg, ffprobe, "x", "path", ""});
  auto info = call(findMethod(methods, "Probe"), {json::Value(video)});
  ASSERT_TRUE(info) << info.error().message();
  auto decoded = json::Unmarshal<model::MediaInfo>(*info).value();
  EXPECT_EQ(decoded.Width, 160);
  EXPECT_EQ(decoded.Height, 120);
  EXPECT_FALSE(decoded.HasAudio);

  // Position 500 lies inside this short clip, while 60000 further down lies past its end and must
  // give an error instead of the last frame.
  auto frame = call(findMethod(methods, "GrabFrame"), {json::Value(video), json::Value(int64_t{500})});
  ASSERT_TRUE(frame) << frame.error().message();
  auto text = json::Unmarshal<std::string>(*frame).value();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // result is bare Base64 without a data URL header, which is why it can be decoded as it stands.
  EXPECT_EQ(text.rfind("data:", 0), std::string::npos);
  auto jpeg = Base64Decode(text).value();
  // A JPEG stream begins with the bytes FF D8, so this tells a real picture from any other
  // decodable bytes.
  EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");

  auto past = call(findMethod(methods, "GrabFrame"), {json::Value(video), json::Value(int64_t{60000})});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "ffmpeg: no frame produced");
  EXPECT_TRUE(provider->Acquire());  // an ordinary failure keeps the pair
}

// Install is offered where the build has a download row for the host: a
// platform without a configured digest has none.
TEST(FFmpegSetupService, CanDownloadFollowsTheReleaseRows) {
  // With `fixed` empty the manager has to use the build's own rows for the platform. With a value,
  // that row is used whatever the platform is.
  struct Case {
    const char* os;
    const char* arch;
    std::optional<toolchain::Release> fixed;
  };
  toolchain::Release row;
  row.Version = "7.1";
  // A SHA-256 digest written in hex has 64 digits, so the row has the right shape without
  // belonging to a real download.
  row.SHA256 = std::string(64, 'a');
  for (const auto& c : {Case{"plan9", "amd64", std::nullopt}, Case{"darwin", "amd64", std::nullopt},
                        Case{"windows", "amd64", std::nullopt}, Case{"plan9", "amd64", row}}) {
    toolchain::ManagerOptions opts;
    opts.goos = c.os;
    opts.goarch = c.arch;
    opts.release = c.fixed;
    auto methods = FFmpegDownloadMethods(toolchain::NewManager(std::move(opts)));
    auto got = call(findMethod(methods, "CanDownload"), {});
    ASSERT_TRUE(got);
    // The expectation is worked out from the same rows the build carries, so the test holds with
    // or without a digest for darwin and windows. For plan9 with a fixed row the first operand is
    // already true and the answer must be "true".
    const bool expected = c.fixed.has_value() || toolchain::ReleaseFor(c.os, c.arch).has_value();
    EXPECT_EQ(*got, expected ? "true" : "false") << c.os << "/" << c.arch;
  }
  // Without a manager the method still exists and answers "false" instead of failing.
  EXPECT_EQ(*call(findMethod(FFmpegDownloadMethods(nullptr), "CanDownload"), {}), "false");
}

TEST(FFmpegSetupService, SnapshotInstallAndCancel) {
  auto setup = std::make_shared<HeldSetup>();
  auto rec = std::make_shared<Recorder>();
  auto controller = toolchain::NewController(setup, nullptr, ToolchainEmitHook(rec));
  auto methods = FFmpegSetupServiceMethods(controller);
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods[0].name, "GetSnapshot");
  EXPECT_EQ(methods[1].name, "Install");
  EXPECT_EQ(methods[2].name, "Cancel");
  EXPECT_EQ(methods[3].name, "Rescan");
  EXPECT_EQ(methods[3].argc, 0u);

  auto snap = call(findMethod(methods, "GetSnapshot"), {});
  ASSERT_TRUE(snap);
  // The whole text is compared, so key names, key order and the empty strings are part of what the
  // page can rely on. Revision 0 with phase "checking" is the state before any change was
  // published.
  EXPECT_EQ(*snap,
            R"({"revision":0,"installID":"","phase":"checking","pct":0,"indeterminate":false,)"
            R"("status":{"ready":false,"ffmpegPath":"","ffprobePath":"","version":"","source":"","reason":""},"error":""})");

  LogCapture logs;
  auto started = call(findMethod(methods, "Install"), {});
  ASSERT_TRUE(started) << started.error().message();
  auto s1 = json::Unmarshal<model::ToolchainSnapshot>(*started).value();
  EXPECT_EQ(s1.Phase, "downloading");
  EXPECT_FALSE(s1.InstallID.empty());
  EXPECT_TRUE(logs.contains("msg=\"service: InstallFFmpeg accepted\" install=" + s1.InstallID));
  // Install answers while the phase is still "downloading". Waiting until the setup object has
  // been entered makes the order certain: the second Install and the Cancel below meet an
  // installation that is really running.
  ASSERT_TRUE(setup->waitInstallCalls(1));

  auto again = call(findMethod(methods, "Install"), {});
  ASSERT_TRUE(again);
  // A second Install joins the running one and returns its ID. The count of one call at the end
  // confirms that no second installation was begun.
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(*again)->InstallID, s1.InstallID);

  auto cancelled = call(findMethod(methods, "Cancel"), {});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "null");
  EXPECT_TRUE(logs.contains("msg=\"service: cancel FFmpeg installation requested\""));
  // Cancel answers "null" and says nothing about the outcome, so the final phase is read after
  // Close.
  controller->Close();
  EXPECT_EQ(controller->Snapshot().Phase, "cancelled");
  EXPECT_EQ(setup->installCalls(), 1);

  auto events = rec->all();
  ASSERT_GE(events.size(), 2u);
  for (const auto& [topic, payload] : events) EXPECT_EQ(topic, "tool:ffmpeg");
  // Revision 0 belongs to the initial state, which is not emitted, so the first event carries 1.
  // More than two events are allowed in between, but the last has to be the cancellation.
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(events.front().second)->Revision, 1u);
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(events.back().second)->Phase, "cancelled");
}

TEST(StartToolchain, DiscoversInTheBackgroundAndStops) {
  TempDir t;
  auto rec = std::make_shared<Recorder>();
  toolchain::ManagerOptions opts;
  opts.managedDir = t.file("managed");
  opts.bundledDirs = {t.file("bin")};
  auto tools = StartToolchain(rec, opts);
  for (int i = 0; i < 600 && rec->all().empty(); ++i) std::this_thread::sleep_for(100ms);
  tools.Stop();
  auto events = rec->all();
  ASSERT_EQ(events.size(), 1u);
  auto snap = json::Unmarshal<model::ToolchainSnapshot>(events[0].second).value();
  EXPECT_EQ(snap.Phase, "ready");
  EXPECT_EQ(snap.Status.Source, "path");
  EXPECT_TRUE(tools.provider->Acquire());
  EXPECT_EQ(tools.manager->BundledDirs(), std::vector<std::string>{t.file("bin")});
}

// FFmpeg installed while the program runs (links on the search path, as
// the package manager puts them): "Check again" (Rescan) finds it, and the
// store's media adapters, holding the same provider, work at once.
#ifndef _WIN32  // symbolic links
TEST(FFmpegSetupService, RescanFindsToolsInstalledAfterStart) {
  TempDir t;
  const std::string video = media::testing::makeSource(t, "v.mp4", 1, 160, 120, true);
  const std::string ffmpeg = std::filesystem::canonical(process::LookPath("ffmpeg").value()).string();
  const std::string ffprobe = std::filesystem::canonical(process::LookPath("ffprobe").value()).string();
  ASSERT_TRUE(fs::mkdirAll(t.file("path")));
  ScopedSearchPath onlyThere(t.file("path"));

  auto rec = std::make_shared<Recorder>();
  toolchain::ManagerOptions opts;
  opts.managedDir = t.file("managed");
  opts.bundledDirs = {t.file("bin")};
  auto tools = StartToolchain(rec, opts);
  for (int i = 0; i < 600 && rec->all().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rec->all().size(), 1u);
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(rec->all()[0].second)->Status.Reason, "not found");
  mediaAdapter media(tools.provider);
  EXPECT_TRUE(errors::Is(media.Probe(Context::Background(), video).error(), toolchain::ErrInstallRequired));

  ASSERT_EQ(::symlink(ffmpeg.c_str(), t.file("path/ffmpeg").c_str()), 0);
  ASSERT_EQ(::symlink(ffprobe.c_str(), t.file("path/ffprobe").c_str()), 0);
  auto methods = FFmpegSetupServiceMethods(tools.controller);
  LogCapture logs;
  auto rescanned = call(findMethod(methods, "Rescan"), {});
  ASSERT_TRUE(rescanned) << rescanned.error().message();
  auto snap = json::Unmarshal<model::ToolchainSnapshot>(*rescanned).value();
  EXPECT_EQ(snap.Revision, 2u);
  EXPECT_EQ(snap.Phase, "ready");
  EXPECT_TRUE(snap.Status.Ready);
  EXPECT_EQ(snap.Status.Source, "path");
  EXPECT_EQ(snap.Status.FFmpegPath, t.file("path/ffmpeg"));
  EXPECT_TRUE(logs.contains("msg=\"service: FFmpeg rescan requested\""));
  // The page hears of it as it hears of discovery.
  auto events = rec->all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "tool:ffmpeg");
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(events[1].second).value(), snap);
  EXPECT_EQ(json::Unmarshal<model::ToolchainSnapshot>(*call(findMethod(methods, "GetSnapshot"), {})).value(), snap);

  auto info = media.Probe(Context::Background(), video);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Width, 160);
  ASSERT_TRUE(media.ExtractAudio(Context::Background(), video, t.file("a.wav"), 0));
  EXPECT_TRUE(fs::exists(t.file("a.wav")));
  providerTools frames(tools.provider);
  media::CutRenderSpec spec;
  spec.VideoPath = video;
  auto jpeg = frames.RenderFrame(Context::Background(), spec, 200);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  tools.Stop();
}
#endif

}  // namespace
}  // namespace tavrel::app
