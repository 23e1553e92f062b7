#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "jobs_fakes.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// The fakes are shared between the fixture and deps_, so a test can change their behaviour after
// the store was built. Replacing a member of deps_ itself takes effect at the next open().
class Jobs : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put("video.mp4", "video");
    emitter_ = std::make_shared<RecordingEmitter>();
    transcriber_ = std::make_shared<FuncTranscriber>();
    // Reads raw_ when the stage runs, not here, so a test may still change the transcript after
    // SetUp.
    transcriber_->fn = [this](const Context&) -> Result<model::Script> { return raw_; };
    cleaner_ = std::make_shared<FuncCleaner>();
    cleaner_->fn = [](const model::Script& s, const std::string&) -> Result<model::Script> {
      model::Script out = s;
      for (auto& c : out.Segments) c.Text += " (clean)";
      out.Cleaned = true;
      return out;
    };
    splitter_ = std::make_shared<CueSplitter>();
    renderer_ = std::make_shared<FileRenderer>();
    prober_ = std::make_shared<FixedProber>(60000);
    // Three cues of 10 s each. With CueSplitter they become clips 0, 1 and 2, which is where the
    // counts and index lists in the tests come from.
    raw_.Segments = {cue("", 0, 10000, "one"), cue("", 10000, 20000, "two"), cue("", 20000, 30000, "three")};
    deps_ = deps(emitter_, path("config"));
    deps_.Prober = prober_;
    deps_.Audio = std::make_shared<FileAudio>();
    deps_.Transcriber = transcriber_;
    deps_.Cleaner = cleaner_;
    deps_.Splitter = splitter_;
    deps_.Renderer = renderer_;
    open();
  }
  void TearDown() override {
    // The store goes first, so that it no longer exists when the base fixture tears down.
    store_.reset();
    TempDirTest::TearDown();
  }
  // A fresh store with a complete project; the throttle clock stands still,
  // so only forced progress events pass and the event log is exact.
  void open() {
    // Drops the old store before building the next one, so two stores never work on the same
    // project folder at once.
    store_.reset();
    store_ = ProjectStore::New(deps_);
    store_->SetClock([] { return std::chrono::steady_clock::time_point{}; });
    auto p = model::DefaultProject(path("proj"));
    p.Name = "demo";
    p.VideoPath = path("video.mp4");
    p.TargetTimeSec = 10;
    ASSERT_TRUE(store_->SetProject(bg_, p));
    // Setting the project emits events of its own; without this, they would stand at the head of
    // each log.
    emitter_->clear();
  }
  // Script and clips in place, as after extraction and splitting.
  void prepared() {
    ASSERT_TRUE(store_->SetScript(bg_, raw_));
    // Splits the script as read back from the store rather than raw_, so the clips carry the cues
    // in the form the store keeps them. The 10 is ignored by CueSplitter.
    ASSERT_TRUE(store_->SetClips(bg_, *splitter_->Split(*store_->GetScript(bg_), 10)));
    emitter_->clear();
  }
  void waitJob() { store_->WaitIdle(); }
  model::WorkflowState workflow() { return store_->GetWorkflow(bg_).value(); }

  // The event log in short form: workflow events with mode/phase, progress
  // with pct and message, other topics as they are.
  Log log() {
    // Workflow events carry their state under "data", while progress fields sit at the top level
    // of the payload. A pct of 1.0 prints as "1", hence entries such as "progress 1 splitting".
    Log out;
    for (const auto& e : emitter_->events()) {
      auto v = json::Parse(e.payload).value();
      if (e.topic == "workflow:updated") {
        const auto* d = v.find("data");
        out.push_back(fmt::format("workflow {}/{}", d->find("mode")->asString(), d->find("phase")->asString()));
      } else if (e.topic == "job:progress") {
        out.push_back(fmt::format("progress {} {}", v.find("pct")->asNumber(), v.find("message")->asString()));
      } else {
        out.push_back(e.topic);
      }
    }
    return out;
  }
  // Counts the three ways a job can end. A launched job must add exactly one, a launch that failed
  // none.
  int terminalEvents() {
    int n = 0;
    for (const auto& t : emitter_->topics()) n += t == "job:done" || t == "job:cancelled" || t == "job:error";
    return n;
  }

  Context bg_;
  Deps deps_;
  model::Script raw_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::shared_ptr<FuncTranscriber> transcriber_;
  std::shared_ptr<FuncCleaner> cleaner_;
  std::shared_ptr<CueSplitter> splitter_;
  std::shared_ptr<FileRenderer> renderer_;
  std::shared_ptr<FixedProber> prober_;
  std::unique_ptr<ProjectStore> store_;
};

TEST_F(Jobs, ManualStageRunsToIdle) {
  ASSERT_TRUE(store_->SetScript(bg_, raw_));
  emitter_->clear();
  ASSERT_TRUE(store_->StartStage(bg_, "splitting"));
  waitJob();
  // The order matters to listeners: the clips are announced before the workflow turns idle, and
  // job:done comes last, when the state it refers to is already in place.
  EXPECT_EQ(log(), (Log{"workflow manual/working", "progress 0 splitting", "clips:updated", "workflow manual/working",
                        "workflow idle/idle", "progress 1 splitting", "job:done"}));
  auto w = workflow();
  EXPECT_EQ(w.Splitting, (model::StageState{true, true, false}));
  EXPECT_EQ(store_->GetClips(bg_)->size(), 3u);
  // A stage started by hand belongs to no run, so there is no run id to acknowledge.
  EXPECT_EQ(w.RunID, "");
}

TEST_F(Jobs, AutomaticRunPresentsEachStageAndEndsAfterRendering) {
  auto run = store_->StartPipeline(bg_);
  ASSERT_TRUE(run);
  waitJob();
  EXPECT_EQ(log(), (Log{"workflow automatic/working", "progress 0 extraction",
                        "workflow automatic/working",  // probed duration
                        "workflow automatic/working",  // draft script
                        "script:updated", "workflow automatic/working", "workflow automatic/presenting",
                        "progress 1 extraction", "job:done"}));
  // Extraction has stored the cleaned script and dropped the draft, and the duration is the 60000
  // ms of the fixed prober. The run id stays, because the run is paused and not over.
  auto w = workflow();
  EXPECT_EQ(w.RunID, *run);
  EXPECT_EQ(w.SourceDurationMs, 60000);
  EXPECT_FALSE(w.DraftScript.has_value());
  EXPECT_EQ(store_->GetScript(bg_)->Segments[0].Text, "one (clean)");
  EXPECT_TRUE(stdfs::exists(dir_ / "proj" / "audio.wav"));

  // Presenting: the store is busy for everything but the acknowledgement.
  EXPECT_TRUE(errors::Is(store_->SetScript(bg_, raw_).error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->StartStage(bg_, "splitting").error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->StartRenderClip(bg_, 0).error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->StartPipeline(bg_).error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->LoadProject(bg_, path("proj")).error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->Reset(bg_).error(), ErrJobRunning));

  // Stale and foreign acknowledgements.
  EXPECT_TRUE(store_->AdvancePipeline(bg_, *run, "an-earlier-job"));
  // An old job id under the right run id is accepted without effect, so a late or repeated
  // acknowledgement does no harm. A wrong run id is an error instead.
  EXPECT_EQ(workflow().Phase, "presenting");
  EXPECT_EQ(store_->AdvancePipeline(bg_, "other-run", w.JobID).error().message(), "store: obsolete pipeline run");

  emitter_->clear();
  ASSERT_TRUE(store_->AdvancePipeline(bg_, *run, w.JobID));
  waitJob();
  EXPECT_EQ(log(), (Log{"workflow automatic/working", "progress 0 splitting", "clips:updated",
                        "workflow automatic/working", "workflow automatic/presenting", "progress 1 splitting",
                        "job:done"}));
  auto w2 = workflow();
  // Each stage of a run is a job with its own id under the same run id, so the next
  // acknowledgement has to use the id read after this stage.
  EXPECT_NE(w2.JobID, w.JobID);
  EXPECT_EQ(w2.RunID, *run);

  emitter_->clear();
  ASSERT_TRUE(store_->AdvancePipeline(bg_, *run, w2.JobID));
  waitJob();
  Log expected = {"workflow automatic/working", "progress 0 rendering", "progress 0 rendering clips"};
  // Every clip is reported twice, as "rendering" and as "done", and each report updates clips and
  // workflow. Three clips therefore give 12 entries.
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {"clips:updated", "workflow automatic/working", "clips:updated",
                                     "workflow automatic/working"});
  }
  // The renderer's in-between fractions fall into the throttle; only its
  // final report (fraction 1) is forced through.
  expected.push_back("progress 1 clip rendered");
  // The stage stores the returned list once more after the last report. Rendering is the final
  // stage, so the workflow goes straight to idle without a presenting phase.
  expected.insert(expected.end(), {"clips:updated", "workflow automatic/working", "workflow idle/idle",
                                   "progress 1 rendering", "job:done"});
  EXPECT_EQ(log(), expected);
  auto w3 = workflow();
  // The run id is cleared when the run ends, which makes later acknowledgements of it obsolete.
  EXPECT_EQ(w3.RunID, "");
  EXPECT_TRUE(w3.Rendering.HasResult);
  const auto finalSnap = store_->GetSnapshot(bg_).value();
  for (const auto& c : finalSnap.Clips) {
    EXPECT_EQ(c.Status, "done");
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_EQ(c.OutputVersion, 1u);
  }
  EXPECT_EQ(store_->StartPipeline(bg_).error().message(),
            "store: results are already current; use the screen's recalculation actions");
}

// When splitting leaves no clip to render, the acknowledgement itself closes the run and no
// rendering job is launched.
TEST_F(Jobs, AcknowledgementWithNothingNeededEndsTheRun) {
  prepared();
  // Splitting yields clips that are already rendered and current.
  splitter_->fn = [this](const model::Script&) -> Result<std::vector<model::Clip>> {
    auto clips = store_->GetClips(bg_).value();
    auto snap = store_->GetSnapshot(bg_).value();
    for (auto& c : clips) {
      c.Status = "done";
      c.OutputPath = path("proj/done.mp4");
      // Computed by the store from the same source, clip and project that it compares with later;
      // any other value would mark the clip as needing a render. The fake reads the store from
      // inside the stage, so reads must be answered while a splitter runs.
      c.RenderedFingerprint = store_->renderIdentity(snap.Workflow.SourceIdentity, c, snap.Project);
    }
    // The output must exist as well: a clip whose file is gone is rendered again, whatever its
    // fingerprint.
    put("proj/done.mp4", "x");
    return clips;
  };
  ASSERT_TRUE(store_->SetProject(bg_, [&] {
    auto p = store_->GetProject(bg_).value();
    p.TargetTimeSec = 12;  // splitting goes stale
    return p;
  }()));
  auto run = store_->StartPipeline(bg_).value();
  waitJob();
  ASSERT_EQ(workflow().Stage, "splitting");
  ASSERT_EQ(workflow().Phase, "presenting");
  emitter_->clear();
  ASSERT_TRUE(store_->AdvancePipeline(bg_, run, workflow().JobID));
  // One event and no job:done, since the splitting job had already reported its end and no new job
  // began.
  EXPECT_EQ(log(), (Log{"workflow idle/idle"}));
  EXPECT_EQ(workflow().RunID, "");
  EXPECT_TRUE(renderer_->rendered().empty());
}

TEST_F(Jobs, AdvanceWhileWorkingIsIgnored) {
  // With script and clips already current, the automatic run starts at rendering, the stage that
  // the fake can hold open.
  prepared();
  renderer_->blockUntilCancelled = true;
  auto run = store_->StartPipeline(bg_).value();
  while (!renderer_->blocking) std::this_thread::sleep_for(1ms);
  // Even the right run id and job id do nothing while the job still works: the call succeeds and
  // the phase stays.
  EXPECT_TRUE(store_->AdvancePipeline(bg_, run, workflow().JobID));
  EXPECT_EQ(workflow().Phase, "working");
  // The UI cannot write while the job owns the project.
  EXPECT_TRUE(errors::Is(store_->SetScript(bg_, raw_).error(), ErrJobRunning));
  EXPECT_TRUE(errors::Is(store_->StartStage(bg_, "rendering").error(), ErrJobRunning));
  ASSERT_TRUE(store_->CancelJob(bg_));
  waitJob();
  EXPECT_EQ(terminalEvents(), 1);
}

TEST_F(Jobs, FailingStageEndsInError) {
  transcriber_->fn = [](const Context&) -> Result<model::Script> { return Fail(errors::New("stt: Server unavailable")); };
  ASSERT_TRUE(store_->StartPipeline(bg_));
  waitJob();
  // The second workflow event is the probed duration, stored before the transcriber is asked.
  // After the failure there is no closing progress report, just the error state and then
  // job:error.
  EXPECT_EQ(log(), (Log{"workflow automatic/working", "progress 0 extraction", "workflow automatic/working",
                        "workflow idle/error", "job:error"}));
  auto w = workflow();
  // The store puts its own step in front of the transcriber's message. The same text must reach
  // both the workflow and the event.
  EXPECT_EQ(w.Error, "store: transcribing: stt: Server unavailable");
  EXPECT_EQ(w.RunID, "");
  auto err = emitter_->last<JobError>("job:error");
  EXPECT_EQ(err.Message, w.Error);
  EXPECT_EQ(err.Stage, "extraction");
  EXPECT_EQ(err.JobID, w.JobID);
}

TEST_F(Jobs, CancelWhileWorking) {
  prepared();
  renderer_->blockUntilCancelled = true;
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  while (!renderer_->blocking) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(store_->CancelJob(bg_));
  // Read before waitJob(): the workflow turns idle inside CancelJob, without waiting for the
  // renderer to return.
  EXPECT_EQ(workflow().Mode, "idle");  // at once
  waitJob();
  auto w = workflow();
  EXPECT_EQ(w.Phase, "cancelled");
  EXPECT_EQ(log().back(), "job:cancelled");
  // Both the cancel call and the returning job take part in ending it, yet a single terminal event
  // may go out.
  EXPECT_EQ(terminalEvents(), 1);
  EXPECT_TRUE(errors::Is(store_->CancelJob(bg_).error(), ErrNoJob));
}

// The renderer finishes its file and returns success after the cancel. The cancellation still
// decides how the job ends, so listeners never get job:done for a job they cancelled.
TEST_F(Jobs, SuccessAfterCancellationStillEndsCancelled) {
  prepared();
  renderer_->blockUntilCancelled = true;
  renderer_->succeedAfterCancel = true;
  ASSERT_TRUE(store_->StartRenderClip(bg_, 1));
  while (!renderer_->blocking) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(store_->CancelJob(bg_));
  waitJob();
  EXPECT_EQ(workflow().Phase, "cancelled");
  EXPECT_EQ(terminalEvents(), 1);
  EXPECT_EQ(log().back(), "job:cancelled");
}

TEST_F(Jobs, CancelWhilePresenting) {
  auto run = store_->StartPipeline(bg_).value();
  waitJob();
  ASSERT_EQ(workflow().Phase, "presenting");
  emitter_->clear();
  ASSERT_TRUE(store_->CancelJob(bg_));
  // No job is running between stages, so CancelJob ends the run by itself and both events are
  // there when it returns, with no waitJob() needed.
  EXPECT_EQ(log(), (Log{"workflow idle/cancelled", "job:cancelled"}));
  auto t = emitter_->last<model::JobTerminal>("job:cancelled");
  EXPECT_EQ(t.RunID, run);
  EXPECT_EQ(t.Stage, "extraction");
  EXPECT_TRUE(errors::Is(store_->CancelJob(bg_).error(), ErrNoJob));
  EXPECT_EQ(store_->CancelJob(bg_).error().message(), "store: no job is running");
  // Once cancelled, the run cannot be revived by an acknowledgement that arrives late.
  EXPECT_EQ(store_->AdvancePipeline(bg_, run, t.JobID).error().message(), "store: obsolete pipeline run");
}

// A translation asked for and kept for no line holds the run after
// extraction for the user's decision; a partial fallback does not.
TEST_F(Jobs, AutomaticRunHoldsWhenNoLineWasTranslated) {
  auto warning = [](int64_t start, int64_t end) {
    return model::ScriptWarning{"translation_fallback", "provider_failure", "nb", start, end, 1};
  };
  struct Case {
    const char* name;
    std::vector<model::ScriptWarning> warnings;
    std::string hold;
  };
  const Case cases[] = {
      {"every line", {warning(0, 3)}, "translation_failed"},
      {"every line in two overlapping ranges", {warning(0, 2), warning(1, 3)}, "translation_failed"},
      {"two of three lines", {warning(0, 2)}, ""},
      {"an invalid warning counts for nothing", {model::ScriptWarning{"translation_fallback", "provider_failure", "nb", 0, 9, 1}}, ""},
      {"no warning", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    auto p = store_->GetProject(bg_).value();
    p.TranslateTo = "nb";
    ASSERT_TRUE(store_->SetProject(bg_, p));
    cleaner_->fn = [&](const model::Script& s, const std::string&) -> Result<model::Script> {
      model::Script out = s;
      out.Cleaned = true;
      out.Warnings = c.warnings;
      return out;
    };
    auto run = store_->StartPipeline(bg_).value();
    waitJob();
    auto w = workflow();
    ASSERT_EQ(w.Phase, "presenting");
    EXPECT_EQ(w.Hold, c.hold);
    // The page learns of it from the announcement.
    EXPECT_EQ(emitter_->last<model::StateEvent<model::WorkflowState>>("workflow:updated").Data.Hold, c.hold);
    // Going on clears the hold and splits the untranslated script.
    ASSERT_TRUE(store_->AdvancePipeline(bg_, run, w.JobID));
    EXPECT_EQ(workflow().Hold, "");
    waitJob();
    EXPECT_EQ(workflow().Stage, "splitting");
    EXPECT_EQ(store_->GetClips(bg_)->size(), 3u);
  }
}

TEST_F(Jobs, CancellingAHeldRunKeepsTheScript) {
  auto p = store_->GetProject(bg_).value();
  p.TranslateTo = "ru";
  ASSERT_TRUE(store_->SetProject(bg_, p));
  cleaner_->fn = [](const model::Script& s, const std::string&) -> Result<model::Script> {
    model::Script out = s;
    out.Warnings = {model::ScriptWarning{"translation_fallback", "language_rejected", "ru", 0, 3, 4}};
    return out;
  };
  auto run = store_->StartPipeline(bg_).value();
  waitJob();
  ASSERT_EQ(workflow().Hold, "translation_failed");
  ASSERT_TRUE(store_->CancelJob(bg_));
  auto w = workflow();
  EXPECT_EQ(w.Phase, "cancelled");
  EXPECT_EQ(w.Hold, "");
  EXPECT_EQ(w.Stage, "extraction");
  EXPECT_TRUE(w.Extraction.HasResult);
  EXPECT_EQ(store_->GetScript(bg_)->Segments.size(), 3u);
  EXPECT_TRUE(store_->GetClips(bg_)->empty());
  // A later run starts from the stored script, not from a new extraction.
  run = store_->StartPipeline(bg_).value();
  waitJob();
  EXPECT_EQ(workflow().Stage, "splitting");
  EXPECT_EQ(workflow().Hold, "");
}

TEST_F(Jobs, LaunchRefusals) {
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::string message;
  };
  ASSERT_TRUE(store_->SetScript(bg_, raw_));
  ASSERT_TRUE(store_->SetClips(bg_, *splitter_->Split(*store_->GetScript(bg_), 10)));
  // The cases share one store and run in this order, each on what the earlier ones left: the
  // target length changes first, then the clips are emptied, then the script.
  const std::vector<Case> cases = {
      {"unknown stage", [&] { return store_->StartStage(bg_, "mixing \"x\""); }, R"(store: unknown stage "mixing \"x\"")"},
      {"no such clip", [&] { return store_->StartRenderClip(bg_, 99); }, "store: clip not found"},
      {"stale split", [&] {
         // Raising the target from 10 to 30 makes the existing clips stale, so even a clip that
         // exists may not be rendered.
         auto p = store_->GetProject(bg_).value();
         p.TargetTimeSec = 30;
         EXPECT_TRUE(store_->SetProject(bg_, p));
         return store_->StartRenderClip(bg_, 0);
       }, "store: recalculate clips before rendering"},
      {"no clips", [&] {
         EXPECT_TRUE(store_->SetClips(bg_, {}));
         return store_->StartStage(bg_, "rendering");
       }, "store: no clips loaded"},
      {"no script", [&] {
         EXPECT_TRUE(store_->SetScript(bg_, {}));
         return store_->StartStage(bg_, "splitting");
       }, "store: no script loaded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.call();
    // Drops the events of the case's own setup. After the last case this also leaves the log empty
    // for the check at the end of the test.
    emitter_->clear();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.message);
    EXPECT_EQ(workflow().Phase, "idle");
  }
  auto p = store_->GetProject(bg_).value();
  p.Name.clear();
  ASSERT_TRUE(store_->SetProject(bg_, p));
  EXPECT_EQ(store_->StartPipeline(bg_).error().message(),
            "store: complete source, name, target length and output folder first");
  // Both events come from SetProject; the refused pipeline start adds none.
  EXPECT_TRUE(emitter_->topics() == (std::vector<std::string>{"project:updated", "workflow:updated"}));
}

// The project folder is broken (breakCommits): every commit fails.
TEST_F(Jobs, LaunchCommitFailureRepairsWorkflowWithoutTask) {
  prepared();
  breakCommits("proj");
  const uint64_t rev = workflow().Revision;
  auto r = store_->StartStage(bg_, "rendering");
  ASSERT_FALSE(r.has_value());
  waitJob();
  EXPECT_EQ(log(), (Log{"workflow idle/error"}));
  auto w = workflow();
  EXPECT_EQ(w.Error, r.error().message());
  EXPECT_EQ(w.Revision, rev + 1);
  EXPECT_TRUE(renderer_->rendered().empty());
  EXPECT_EQ(terminalEvents(), 0);
}

TEST_F(Jobs, ClosingCommitFailureIsReportedAsJobError) {
  prepared();
  // The stage breaks the folder, so its own store and the closing commit fail.
  splitter_->fn = [this](const model::Script&) -> Result<std::vector<model::Clip>> {
    breakCommits("proj");
    return std::vector<model::Clip>{clip(0, 0, 1000)};
  };
  ASSERT_TRUE(store_->StartStage(bg_, "splitting"));
  waitJob();
  EXPECT_EQ(log(), (Log{"workflow manual/working", "progress 0 splitting", "workflow idle/error", "job:error"}));
  EXPECT_EQ(terminalEvents(), 1);
  auto w = workflow();
  EXPECT_EQ(w.Phase, "error");
  EXPECT_EQ(emitter_->last<JobError>("job:error").Message, w.Error);
  // The job is over: a new launch is refused only for its own reasons.
  EXPECT_FALSE(errors::Is(store_->StartStage(bg_, "splitting").error(), ErrJobRunning));
}

TEST_F(Jobs, ProgressThrottle) {
  // Shared, because the store keeps the clock function and lives until TearDown, after this test's
  // locals are gone.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  store_->SetClock([now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); });
  // Built directly, without launching a job, so that the reports come from this thread at exactly
  // the times set below.
  jobRunner r{"job", "run", store_.get(), bg_, "rendering", {}};
  struct Step {
    int64_t atMs;
    bool forced;
    bool emitted;
  };
  // The window is 100 ms and its end counts as open: 1160 - 1060 = 100 passes. The report at 1120
  // is 120 ms after the first one but 60 ms after the forced one, so its being dropped shows that
  // a forced report restarts the window.
  const std::vector<Step> steps = {
      {1000, false, true},   // first report
      {1050, false, false},  // 50 ms later: dropped
      {1060, true, true},    // forced always passes and restarts the window
      {1120, false, false},  // 60 ms after the forced one
      {1160, false, true},   // 100 ms after it
      {1161, true, true},
  };
  for (const auto& s : steps) {
    emitter_->clear();
    *now = s.atMs;
    if (s.forced) {
      r.progressFinal(1.5, "m", 2);
    } else {
      r.progress(-0.5, "m", 2);
    }
    EXPECT_EQ(emitter_->events().size(), s.emitted ? 1u : 0u) << s.atMs;
  }
  // This is the forced report at 1161, sent with 1.5: the overall share is cut to 1 while the
  // clip's own value is passed on as given.
  auto p = emitter_->last<model::JobProgress>("job:progress");
  EXPECT_EQ(p.Pct, 1);       // clamped
  EXPECT_EQ(p.ClipPct, 1.5);  // not clamped
  EXPECT_EQ(p.JobID, "job");
  EXPECT_EQ(p.ClipIndex, 2);
}

TEST_F(Jobs, RenderingSkipsCurrentClipsUnlessAllAreAsked) {
  // Five clips, all rendered by hand first.
  raw_.Segments.push_back(cue("", 30000, 40000, "four"));
  raw_.Segments.push_back(cue("", 40000, 50000, "five"));
  prepared();
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  waitJob();
  ASSERT_EQ(renderer_->rendered(), (std::vector<int64_t>{0, 1, 2, 3, 4}));

  // Three clips lose their current render: two failed, one edited.
  for (int64_t i : {0, 2}) {
    auto c = store_->GetClips(bg_)->at(size_t(i));
    c.Status = "failed";
    ASSERT_TRUE(store_->UpdateClip(bg_, c));
  }
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 4, {40000, 49000, {store_->GetClips(bg_)->at(4).Segments[0]}}));
  renderer_->clear();
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  waitJob();
  EXPECT_EQ(renderer_->rendered(), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(workflow().Phase, "idle");

  // Everything current: a render asks nothing of the renderer.
  renderer_->clear();
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  waitJob();
  EXPECT_EQ(renderer_->rendered(), (std::vector<int64_t>{}));
  EXPECT_EQ(workflow().Phase, "idle");

  // A deleted output is rendered again.
  stdfs::remove(dir_ / "proj/rendered/clip_003.mp4");
  renderer_->clear();
  ASSERT_TRUE(store_->StartPipeline(bg_));
  waitJob();
  EXPECT_EQ(renderer_->rendered(), (std::vector<int64_t>{3}));

  // Re-rendering all renders current clips too.
  renderer_->clear();
  ASSERT_TRUE(store_->StartRerenderAll(bg_));
  waitJob();
  EXPECT_EQ(renderer_->rendered(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  auto clips = store_->GetClips(bg_).value();
  EXPECT_EQ(clips[1].OutputVersion, 2u);
  EXPECT_EQ(clips[3].OutputVersion, 3u);
}

TEST_F(Jobs, RenderingFailureKeepsReportedClipsAndPersistsThem) {
  prepared();
  renderer_->failIndex = 1;
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  waitJob();
  auto w = workflow();
  EXPECT_EQ(w.Phase, "error");
  EXPECT_EQ(w.Error, "renderer: clip 1 failed");
  // RenderAll returns an error and no list, so these states can only come from the reports made
  // along the way. Clip 2 was never started and keeps its first status.
  auto clips = store_->GetClips(bg_).value();
  EXPECT_EQ(clips[0].Status, "done");
  EXPECT_EQ(clips[1].Status, "failed");
  EXPECT_EQ(clips[1].Error, "renderer: clip 1 failed");
  EXPECT_EQ(clips[2].Status, "pending");
  // The partial result must be on disk too, or reopening the project would lose the clip that did
  // succeed.
  auto disk = json::Unmarshal<std::vector<model::Clip>>(get("proj/clips.json")).value();
  EXPECT_EQ(disk, clips);
}

TEST_F(Jobs, SingleClipRender) {
  prepared();
  ASSERT_TRUE(store_->StartRenderClip(bg_, 1));
  waitJob();
  auto c = store_->GetClips(bg_)->at(1);
  EXPECT_EQ(c.Status, "done");
  EXPECT_EQ(c.OutputVersion, 1u);
  EXPECT_EQ(c.OutputPath, path("proj/rendered/clip_001.mp4"));
  // The renderer's report of 0.5 is missing because the clock stands still and the throttle drops
  // it. The closing "clip rendered" is forced and passes.
  EXPECT_EQ(log(), (Log{"workflow manual/working", "progress 0 rendering", "clips:updated",
                        "workflow manual/working", "progress 0 rendering clip", "clips:updated",
                        "workflow manual/working", "progress 1 clip rendered", "workflow idle/idle",
                        "progress 1 rendering", "job:done"}));

  ASSERT_TRUE(store_->StartRenderClip(bg_, 1));  // again: version + 1
  waitJob();
  EXPECT_EQ(store_->GetClips(bg_)->at(1).OutputVersion, 2u);

  renderer_->failIndex = 1;
  ASSERT_TRUE(store_->StartRenderClip(bg_, 1));
  waitJob();
  c = store_->GetClips(bg_)->at(1);
  EXPECT_EQ(c.Status, "failed");
  EXPECT_EQ(c.Error, "renderer: clip 1 failed");
  // A failed render keeps the path of the earlier output, which is still on disk and playable by
  // its path.
  EXPECT_EQ(c.OutputPath, path("proj/rendered/clip_001.mp4"));
  EXPECT_EQ(workflow().Error, "renderer: clip 1 failed");
}

TEST_F(Jobs, ExtractionEdgeCases) {
  // A cleaner that finds no speech keeps the previous script; the draft goes.
  ASSERT_TRUE(store_->SetScript(bg_, raw_));
  const auto before = store_->GetScript(bg_).value();
  // Succeeds with an empty script, which the store must treat as a failure instead of overwriting
  // the script it has.
  cleaner_->fn = [](const model::Script&, const std::string&) -> Result<model::Script> { return model::Script{}; };
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  EXPECT_EQ(workflow().Error, "store: no speech found in the selected video");
  EXPECT_EQ(store_->GetScript(bg_).value(), before);
  EXPECT_FALSE(workflow().DraftScript.has_value());

  // A transcript without cues (silence) says so without asking the cleaner,
  // which would refuse an empty script.
  int cleanerCalls = 0;
  cleaner_->fn = [&cleanerCalls](const model::Script& s, const std::string&) -> Result<model::Script> {
    ++cleanerCalls;
    return s;
  };
  transcriber_->fn = [](const Context&) -> Result<model::Script> { return model::Script{}; };
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  EXPECT_EQ(workflow().Error, "store: no speech found in the selected video");
  EXPECT_EQ(cleanerCalls, 0);
  EXPECT_EQ(store_->GetScript(bg_).value(), before);

  // Without prober: the duration stays, extraction goes on; without a
  // transcriber it fails only after extracting the audio.
  deps_.Prober = nullptr;
  deps_.Transcriber = nullptr;
  // The store took its dependencies when it was built, so the missing prober and transcriber need
  // a new one.
  open();
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  EXPECT_EQ(workflow().Error, "store: extraction requires a transcriber");
  EXPECT_EQ(workflow().SourceDurationMs, 0);
  EXPECT_TRUE(stdfs::exists(dir_ / "proj" / "audio.wav"));
}

// A source is judged by its probe before any sound is extracted; a WAV of
// an earlier run goes with a refusal, and so does the WAV of a transcription
// the service refused.
TEST_F(Jobs, ExtractionRefusesUnusableSourcesWithoutKeepingAudio) {
  auto audio = std::make_shared<FileAudio>();
  deps_.Audio = audio;
  open();
  const stdfs::path wav = dir_ / "proj" / "audio.wav";
  struct Case {
    const char* name;
    model::MediaInfo info;
    std::string error;  // empty: extracted and transcribed
  };
  const std::vector<Case> cases = {
      {"exactly 60 minutes", {3'600'000, 1280, 720, 25, true}, ""},
      {"60 minutes and AAC padding", {3'600'023, 1280, 720, 25, true}, ""},
      {"just under the tolerance", {3'600'500, 1280, 720, 25, true}, ""},
      {"just over the tolerance", {3'600'501, 1280, 720, 25, true}, "Audio exceeds 60-minute service limit"},
      // What the probe reports for sound only, cover art or a still image.
      {"no moving picture", {60'000, 0, 0, 0, true}, "This file has no picture to cut clips from."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(wav.parent_path());
    std::ofstream(wav) << "RIFF from an earlier run";
    prober_->info = c.info;
    audio->calls = 0;
    ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
    waitJob();
    EXPECT_EQ(workflow().Error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(audio->calls, 1);
      EXPECT_EQ(audio->lastMaxMs, MaxSourceMs) << "the sound is cut at the service's limit";
      EXPECT_TRUE(stdfs::exists(wav));
    } else {
      EXPECT_EQ(audio->calls, 0) << "refused before extracting";
      EXPECT_FALSE(stdfs::exists(wav));
    }
  }

  // The service's own refusal (a source whose probe told no duration).
  prober_->info = {0, 1280, 720, 25, true};
  audio->calls = 0;
  transcriber_->fn = [](const Context&) -> Result<model::Script> {
    return Fail(errors::New("Audio exceeds 60-minute service limit"));
  };
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  EXPECT_EQ(workflow().Error, "store: transcribing: Audio exceeds 60-minute service limit");
  EXPECT_EQ(audio->calls, 1);
  EXPECT_FALSE(stdfs::exists(wav));
}

// Two seconds of 16 kHz mono PCM16 (a header and silence).
class SizedAudio final : public AudioExtractor {
 public:
  Result<void> ExtractAudio(const Context&, const std::string&, const std::string& wav, int64_t) override {
    std::ofstream(wav, std::ios::binary) << std::string(44 + 2 * 32000, '\0');
    return {};
  }
};

TEST_F(Jobs, TranscriptionProgressComesFromTheRatesOfEarlierRuns) {
  deps_.Audio = std::make_shared<SizedAudio>();
  open();
  store_->SetClock([] { return std::chrono::steady_clock::now(); });
  auto answerAfter = std::make_shared<std::atomic<int>>(700);
  transcriber_->fn = [this, answerAfter](const Context&) -> Result<model::Script> {
    std::this_thread::sleep_for(std::chrono::milliseconds(answerAfter->load()));
    return raw_;
  };
  auto transcribing = [&] {
    std::vector<model::JobProgress> out;
    for (const auto& e : emitter_->events()) {
      if (e.topic != "job:progress") continue;
      auto p = json::Unmarshal<model::JobProgress>(e.payload).value();
      if (p.Message == "transcribing") out.push_back(p);
    }
    return out;
  };

  // No history: the service is waited for, with the time counting up.
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  ASSERT_EQ(workflow().Error, "");
  auto first = transcribing();
  ASSERT_GE(first.size(), 1u);
  for (const auto& p : first) {
    EXPECT_TRUE(p.Waiting);
    EXPECT_EQ(p.LeftMs, 0);
    EXPECT_DOUBLE_EQ(p.Pct, 0.45);
  }
  const StageRates measured = LoadRates(path("config/" + std::string(RatesFile)));
  EXPECT_GT(measured.TranscribeAudioPerSec, 2.0 / 3.0) << "2 s of audio answered within 3 s";
  EXPECT_LT(measured.TranscribeAudioPerSec, 2.0 / 0.7 + 1e-9) << "and not faster than it was answered";
  EXPECT_GT(measured.CleanCuesPerSec, 0);

  // With that history, a count-down whose bar agrees with it; once the
  // service takes longer than before, waiting again, never a negative or
  // run-out count-down.
  emitter_->clear();
  answerAfter->store(1600);
  ASSERT_TRUE(store_->StartStage(bg_, "extraction"));
  waitJob();
  ASSERT_EQ(workflow().Error, "");
  auto second = transcribing();
  ASSERT_GE(second.size(), 2u);
  EXPECT_FALSE(second.front().Waiting);
  EXPECT_GT(second.front().LeftMs, 0);
  EXPECT_TRUE(second.back().Waiting) << "1.6 s against an estimate of about 0.7 s";
  int64_t lastStep = -1;
  for (const auto& p : second) {
    EXPECT_GE(p.StepMs, lastStep) << "the wait counts up";
    lastStep = p.StepMs;
    EXPECT_GE(p.LeftMs, 0);
    if (!p.Waiting) {
      EXPECT_NEAR((p.Pct - 0.45) / 0.4, double(p.StepMs) / double(p.StepMs + p.LeftMs), 0.01);
    } else {
      EXPECT_EQ(p.LeftMs, 0);
    }
  }
  EXPECT_LT(LoadRates(path("config/" + std::string(RatesFile))).TranscribeAudioPerSec,
            measured.TranscribeAudioPerSec) << "the slower run is folded in";
}

TEST_F(Jobs, SplittingOneCue) {
  // The smallest script that can be split: one cue must give one clip and a finished stage.
  raw_.Segments.resize(1);
  ASSERT_TRUE(store_->SetScript(bg_, raw_));
  ASSERT_TRUE(store_->StartStage(bg_, "splitting"));
  waitJob();
  EXPECT_EQ(store_->GetClips(bg_)->size(), 1u);
  EXPECT_EQ(workflow().Splitting, (model::StageState{true, true, false}));
}

// What the shutdown hook does: cancel a running job, then save from another
// thread, while the renderer only returns once cancelled.
TEST_F(Jobs, CancelThenSaveAllFromAnotherThreadNeverDeadlocks) {
  prepared();
  renderer_->blockUntilCancelled = true;
  ASSERT_TRUE(store_->StartStage(bg_, "rendering"));
  while (!renderer_->blocking) std::this_thread::sleep_for(1ms);
  // launch::async forces a real second thread; a deferred task would run in get(), and wait_for
  // would not report it as ready.
  auto done = std::async(std::launch::async, [&] {
    auto c = store_->CancelJob(bg_);
    auto s = store_->SaveAll(bg_);
    return c.has_value() && s.has_value();
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "shutdown sequence deadlocked";
  EXPECT_TRUE(done.get());
  waitJob();
  EXPECT_EQ(terminalEvents(), 1);
  // A second store with its own config folder and no emitter sees just what was written to the
  // project folder, so finding three clips proves the save.
  auto other = ProjectStore::New(deps(nullptr, path("config2")));
  ASSERT_TRUE(other->LoadProject(bg_, path("proj")));
  EXPECT_EQ(other->GetClips(bg_)->size(), 3u);
  // The cancelled phase belongs to the session that cancelled: a loaded project starts idle.
  EXPECT_EQ(other->GetWorkflow(bg_)->Phase, "idle");
  // No commit may be left half done after the save.
  EXPECT_FALSE(stdfs::exists(dir_ / "proj" / CommitFile));
}

}  // namespace
}  // namespace tavrel::store
