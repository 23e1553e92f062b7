// The whole pipeline over the real modules: the toolchain discovers the
// machine's ffmpeg, and probe, audio extraction and rendering run through
// its provider; the real splitter and renderer; a transcriber that answers
// from the test. Checks what a user would find in the project folder.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/adapters.hpp"
#include "app/service_ffmpeg.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "media/fixture.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"

namespace tavrel::app {
namespace {

using media::testing::TempDir;

// Keeps the topic of each event, in order of arrival, and drops the payload. The lock lets events
// come from other threads while the test holds the same object.
class Discard final : public Emitter {
 public:
  void Emit(std::string_view topic, std::string) override {
    std::lock_guard lock(mu);
    topics.emplace_back(topic);
  }
  std::mutex mu;
  std::vector<std::string> topics;
};

using Root = store::testing::FixedRoot;

// Answers with four cues once it has seen a real WAV file.
class CannedTranscriber final : public store::Transcriber {
 public:
  // Fails unless the extracted audio can be read back as a WAV file, so a broken extraction step
  // shows up as a pipeline error and not as a normal script.
  Result<model::Script> Transcribe(const Context&, const std::string& wavPath) override {
    auto wav = fs::readFile(wavPath);
    // 44 bytes is the size of the plain PCM WAV header. Testing the size first also keeps the
    // compare at offset 8 inside the string.
    if (!wav || wav->size() < 44 || wav->compare(0, 4, "RIFF") != 0 || wav->compare(8, 4, "WAVE") != 0) {
      return Fail(errors::New("not a WAV file"));
    }
    // Kept so the test can judge the length of the extracted audio after the run.
    wavBytes = wav->size();
    model::Script s;
    s.Language = "en";
    // The cues lie end to end and cover the six-second source: cue 2 runs from 3000 to 4500 ms,
    // and cue 3 ends at 6000.
    for (int i = 0; i < 4; ++i) {
      s.Segments.push_back({"", i * 1500, (i + 1) * 1500, "cue number " + std::to_string(i)});
    }
    return s;
  }
  size_t wavBytes = 0;
};

TEST(Pipeline, AutomaticRunProducesRenderedClipsInTheProjectFolder) {
  TempDir dir;
  const std::string source = media::testing::makeSource(dir, "talk.mp4", 6, 320, 240, true);
  auto emitter = std::make_shared<Discard>();

  // Discovery of the machine's ffmpeg on the search path, as at start-up.
  toolchain::ManagerOptions opts;
  opts.managedDir = dir.file("managed");
  auto toolchain = StartToolchain(emitter, opts);
  // Discovery runs in the background, so poll until the first revision appears, for at most 600
  // waits of 100 ms, about a minute. On time-out the loop just ends and the Phase assertion
  // decides.
  for (int i = 0; i < 600 && toolchain.controller->Snapshot().Revision == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto setup = toolchain.controller->Snapshot();
  ASSERT_EQ(setup.Phase, "ready") << setup.Status.Reason;
  EXPECT_EQ(setup.Status.Source, "path");
  // The expected path is looked up separately here, so the machine running this test needs ffmpeg
  // on its search path.
  EXPECT_EQ(setup.Status.FFmpegPath, process::LookPath("ffmpeg").value());
  // Used further down to probe the rendered files directly, without relying on what the store
  // reports about them.
  const media::MP4 mp4 = toolchain.provider->Acquire().value();

  auto transcriber = std::make_shared<CannedTranscriber>();
  // One adapter serves as both prober and audio extractor, on the same provider that the renderer
  // gets.
  auto tools = std::make_shared<mediaAdapter>(toolchain.provider);
  store::Deps deps;
  deps.Emitter = emitter;
  deps.ProjectRoot = std::make_shared<Root>(dir.file("projects"));
  deps.Prober = tools;
  deps.Audio = tools;
  deps.Transcriber = transcriber;
  deps.Splitter = std::make_shared<splitterAdapter>();
  deps.Renderer = std::make_shared<rendererAdapter>(toolchain.provider);
  deps.ConfigDir = dir.file("config");
  auto s = store::ProjectStore::New(deps);
  const Context bg;

  ASSERT_TRUE(fs::mkdirAll(dir.file("projects")));
  auto created = s->NewProject(bg);
  ASSERT_TRUE(created) << created.error().message();
  auto project = s->GetProject(bg).value();
  project.Name = "Talk";
  project.VideoPath = source;
  // A three-second target over a six-second source is what leads to the two clips expected below.
  project.TargetTimeSec = 3;
  project.Aspect = {16, 9};
  auto set = s->SetProject(bg, project);
  ASSERT_TRUE(set) << set.error().message();

  auto run = s->StartPipeline(bg);
  ASSERT_TRUE(run) << run.error().message();
  // The run pauses in "presenting" after each of the first two stages and goes on only when
  // advanced. The job ID is read afresh in each round, because AdvancePipeline takes it together
  // with the run to name what is being advanced.
  for (const char* next : {"splitting", "rendering"}) {
    s->WaitIdle();
    auto w = s->GetWorkflow(bg).value();
    ASSERT_EQ(w.Phase, "presenting") << w.Error;
    ASSERT_TRUE(s->AdvancePipeline(bg, *run, w.JobID));
    EXPECT_EQ(s->GetWorkflow(bg)->Stage, next);
  }
  // Rendering has no pause after it: the workflow is expected to go straight to "idle".
  s->WaitIdle();
  auto w = s->GetWorkflow(bg).value();
  EXPECT_EQ(w.Phase, "idle") << w.Error;
  EXPECT_EQ(w.Error, "");
  EXPECT_NEAR(w.SourceDurationMs, 6000, 100);
  // Six full seconds would be 192000 bytes; the bound of 172800 leaves a tenth of slack for
  // encoder and container rounding.
  EXPECT_GT(transcriber->wavBytes, 6 * 16000 * 2 * 9 / 10);  // ~6 s of 16 kHz 16-bit mono

  auto snap = s->GetSnapshot(bg).value();
  ASSERT_EQ(snap.Script.Segments.size(), 4u);
  // The canned script holds no text of the form "cue-2-", so this prefix must have been added
  // after transcription.
  EXPECT_EQ(snap.Script.Segments[2].ID.rfind("cue-2-", 0), 0u);
  ASSERT_EQ(snap.Clips.size(), 2u);
  for (const auto& c : snap.Clips) {
    EXPECT_EQ(c.Status, "done") << c.Error;
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_EQ(c.OutputVersion, 1u);
    // The literal "00" suits one-digit indexes: Index 1 gives clip_001.mp4.
    EXPECT_EQ(c.OutputPath, fs::join(project.OutputDir, "rendered/clip_00" + std::to_string(c.Index) + ".mp4"));
    auto info = mp4.Probe(bg, c.OutputPath);
    ASSERT_TRUE(info) << info.error().message();
    // The source is 320x240, so a size of 1280x720 shows that the project's 16:9 aspect was
    // applied and the source's shape was not carried over.
    EXPECT_EQ(info->Width, 1280);
    EXPECT_EQ(info->Height, 720);
    EXPECT_NEAR(info->DurationMs, c.EndMs - c.StartMs, 100);
    EXPECT_TRUE(fs::exists(fs::join(project.OutputDir, "rendered/clip_00" + std::to_string(c.Index) + ".ass")));
  }

  // The folder alone carries the result: a fresh store loads it as current.
  auto again = store::ProjectStore::New(deps);
  // The second store shares deps but none of the first one's memory, so the clips and their state
  // must come from loading the folder.
  ASSERT_TRUE(again->LoadProject(bg, project.OutputDir));
  auto reloaded = again->GetSnapshot(bg).value();
  ASSERT_EQ(reloaded.Clips.size(), 2u);
  EXPECT_FALSE(reloaded.Clips[0].NeedsRender);
  EXPECT_FALSE(reloaded.Workflow.Splitting.Stale);

  // Rendering one clip again raises its output version.
  ASSERT_TRUE(again->StartRenderClip(bg, 1));
  again->WaitIdle();
  auto clips = again->GetClips(bg).value();
  EXPECT_EQ(clips[1].Status, "done") << clips[1].Error;
  // The first run left version 1, and the render through the reloaded store counts on from it
  // instead of starting over.
  EXPECT_EQ(clips[1].OutputVersion, 2u);
  {
    std::lock_guard lock(emitter->mu);
    // Discovery had published its snapshot before the first store was made, so its topic has to
    // come first.
    EXPECT_EQ(emitter->topics.front(), "tool:ffmpeg");
  }
  toolchain.Stop();
}

// With no pair the pipeline stops at the probe with the install-required
// error, and nothing is started.
TEST(Pipeline, WithoutToolsTheRunFailsWithTheInstallRequiredError) {
  TempDir dir;
  // The source is a real video, so the failure checked below can't be put down to a missing input
  // file.
  const std::string source = media::testing::makeSource(dir, "talk.mp4", 1, 160, 120, true);
  // This provider is made on its own, with no StartToolchain to discover tools for it, so the
  // adapters have no ffmpeg to acquire.
  auto provider = toolchain::NewProvider();
  auto tools = std::make_shared<mediaAdapter>(provider);
  store::Deps deps;
  deps.Emitter = std::make_shared<Discard>();
  deps.ProjectRoot = std::make_shared<Root>(dir.file("projects"));
  deps.Prober = tools;
  deps.Audio = tools;
  deps.Transcriber = std::make_shared<CannedTranscriber>();
  deps.Splitter = std::make_shared<splitterAdapter>();
  deps.Renderer = std::make_shared<rendererAdapter>(provider);
  deps.ConfigDir = dir.file("config");
  auto s = store::ProjectStore::New(deps);
  const Context bg;
  ASSERT_TRUE(fs::mkdirAll(dir.file("projects")));
  ASSERT_TRUE(s->NewProject(bg));
  auto project = s->GetProject(bg).value();
  project.Name = "Talk";
  project.VideoPath = source;
  project.TargetTimeSec = 3;
  ASSERT_TRUE(s->SetProject(bg, project));
  // Starting still succeeds; the missing tools show up only later, in the workflow's error once
  // the store is idle.
  auto run = s->StartPipeline(bg);
  ASSERT_TRUE(run) << run.error().message();
  s->WaitIdle();
  auto w = s->GetWorkflow(bg).value();
  // Searches for the message instead of comparing the whole text, so context added around it
  // doesn't matter.
  EXPECT_NE(w.Error.find("ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup"), std::string::npos) << w.Error;
  // No audio file in the project folder shows that the run ended before extraction wrote anything.
  EXPECT_FALSE(fs::exists(fs::join(project.OutputDir, "audio.wav")));
}

}  // namespace
}  // namespace tavrel::app
