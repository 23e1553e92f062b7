#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "fixture.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

using namespace testing;
using Topics = std::vector<std::string>;

// Gives each test a new store, an emitter it can inspect, and two video files so that a project
// can be switched from one to the other.
class Core : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    emitter_ = std::make_shared<RecordingEmitter>();
    Deps d;
    d.Emitter = emitter_;
    d.ConfigDir = path("config");
    store_ = ProjectStore::New(d);
    put("video.mp4", "video-one");
    put("video2.mp4", "video-two");
  }
  // Returns a new value on each call, so tests can alter one field and pass it to SetProject. The
  // target of 10 is the number the splitIdentity checks below rely on.
  model::ProjectData project() {
    auto p = model::DefaultProject(path("proj"));
    p.Name = "demo";
    p.VideoPath = path("video.mp4");
    p.TargetTimeSec = 10;
    return p;
  }
  model::Script script() {
    model::Script s;
    // The IDs are left empty on purpose: SetScript assigns them, so tests that need them must read
    // the script back.
    s.Segments = {cue("", 0, 4000, "one"), cue("", 4000, 9000, "two")};
    return s;
  }
  // A project with a script and two clips; events cleared.
  void populate() {
    // The order matters: the clips are built from the segments read back after SetScript, because
    // those carry the assigned IDs. A failed ASSERT leaves this helper but not the calling test,
    // so the first failure printed is the one to look at.
    ASSERT_TRUE(store_->SetProject(bg_, project()));
    ASSERT_TRUE(store_->SetScript(bg_, script()));
    auto segs = store_->GetScript(bg_)->Segments;
    ASSERT_TRUE(store_->SetClips(bg_, {clip(0, 0, 4000, {segs[0]}), clip(1, 4000, 9000, {segs[1]})}));
    // From here on the emitter holds just the events of the call under test.
    emitter_->clear();
  }
  uint64_t revision() { return store_->GetWorkflow(bg_)->Revision; }

  Context bg_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::unique_ptr<ProjectStore> store_;
};

// Without a project GetProject fails, yet the workflow can already be read: idle, with -1 for no
// clip.
TEST_F(Core, EmptyStore) {
  EXPECT_TRUE(errors::Is(store_->GetProject(bg_).error(), ErrNoProject));
  auto w = store_->GetWorkflow(bg_).value();
  EXPECT_EQ(w.Mode, "idle");
  EXPECT_EQ(w.Phase, "idle");
  EXPECT_EQ(w.ClipIndex, -1);
}

TEST_F(Core, SetProjectEventsAndFlags) {
  struct Case {
    const char* name;
    std::function<void(model::ProjectData&)> change;
    Topics topics;
    bool extractionStale, splittingStale, keepsResults;
  };
  // A new video discards script and clips and resets both stages. A new target keeps them but
  // makes the splitting stale, a new translation language makes the extraction stale, and a new
  // name touches neither. The script topic is sent in the first case alone, where the script
  // changes.
  const std::vector<Case> cases = {
      {"new video", [&](auto& p) { p.VideoPath = path("video2.mp4"); },
       {"project:updated", "script:updated", "clips:updated", "workflow:updated"}, false, false, false},
      {"new target", [](auto& p) { p.TargetTimeSec = 20; },
       {"project:updated", "clips:updated", "workflow:updated"}, false, true, true},
      {"new translation", [](auto& p) { p.TranslateTo = "de"; },
       {"project:updated", "clips:updated", "workflow:updated"}, true, false, true},
      {"name only", [](auto& p) { p.Name = "renamed"; },
       {"project:updated", "clips:updated", "workflow:updated"}, false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new store per case keeps stale flags and revisions of the previous case out of this one.
    store_ = ProjectStore::New(deps(emitter_, path("config")));
    populate();
    const uint64_t rev = revision();
    auto p = project();
    tc.change(p);
    ASSERT_TRUE(store_->SetProject(bg_, p));
    EXPECT_EQ(emitter_->topics(), tc.topics);
    // One call is one commit: the revision rises by one, and all of its events carry that same
    // number.
    for (auto r : emitter_->revisions()) EXPECT_EQ(r, rev + 1);
    auto snap = store_->GetSnapshot(bg_).value();
    EXPECT_EQ(snap.Workflow.Extraction.Stale, tc.extractionStale);
    EXPECT_EQ(snap.Workflow.Splitting.Stale, tc.splittingStale);
    EXPECT_EQ(!snap.Clips.empty() && !snap.Script.Segments.empty(), tc.keepsResults);
    if (!tc.keepsResults) {
      EXPECT_EQ(snap.Workflow.Extraction, model::StageState{});
      EXPECT_EQ(snap.Workflow.Splitting, model::StageState{});
      EXPECT_EQ(snap.Workflow.Mode, "idle");
    }
    EXPECT_EQ(snap.Workflow.SourceIdentity, store_->fileIdentity(p.VideoPath).value());
  }
}

TEST_F(Core, TranslationMarksExtractionStaleOnlyWithSegments) {
  // No script is set here, so there is no extraction result that a new language could make stale.
  ASSERT_TRUE(store_->SetProject(bg_, project()));
  auto p = project();
  p.TranslateTo = "fr";
  ASSERT_TRUE(store_->SetProject(bg_, p));
  EXPECT_FALSE(store_->GetWorkflow(bg_)->Extraction.Stale);
}

TEST_F(Core, SetScriptAndSetClipsFlags) {
  ASSERT_TRUE(store_->SetProject(bg_, project()));
  ASSERT_TRUE(store_->SetScript(bg_, script()));
  auto w = store_->GetWorkflow(bg_).value();
  EXPECT_EQ(w.Extraction, (model::StageState{true, true, false}));
  // The store remembers which video the script came from, here the current one.
  EXPECT_EQ(w.ExtractionInput, w.SourceIdentity);
  auto segs = store_->GetScript(bg_)->Segments;
  // The assigned ID starts with the cue's position; what follows the second dash is left open
  // here.
  EXPECT_EQ(segs[0].ID.substr(0, 6), "cue-0-");
  EXPECT_EQ(segs[1].ID.substr(0, 6), "cue-1-");

  // Index 5 in a list of one shows that SetClips does not renumber.
  ASSERT_TRUE(store_->SetClips(bg_, {clip(5, 0, 9000, segs)}));  // stored as given
  w = store_->GetWorkflow(bg_).value();
  EXPECT_EQ(w.Splitting, (model::StageState{true, true, false}));
  // The split input is computed from the stored script and the target, so the expected value uses
  // the script as read back.
  EXPECT_EQ(w.SplitInput, splitIdentity(store_->GetScript(bg_).value(), 10));
  EXPECT_EQ(store_->GetClips(bg_)->at(0).Index, 5);

  auto changed = script();
  changed.Segments[1].Text = "two, cleaned";
  ASSERT_TRUE(store_->SetScript(bg_, changed));  // clips exist: splitting goes stale
  EXPECT_TRUE(store_->GetWorkflow(bg_)->Splitting.Stale);
}

// Extracting again can give the very same script: the clips (and the edits
// made to them) stay current, also after a reload; any change in a cue's
// times or text makes them stale.
TEST_F(Core, SetScriptWithTheSameCuesLeavesSplittingCurrent) {
  populate();
  const auto before = store_->GetScript(bg_).value();
  auto again = script();
  // The language is not part of what makes clips stale; the times and texts of the cues are.
  again.Language = "en";  // the same cues, read again with a language
  ASSERT_TRUE(store_->SetScript(bg_, again));
  auto w = store_->GetWorkflow(bg_).value();
  EXPECT_FALSE(w.Splitting.Stale);
  EXPECT_EQ(store_->GetScript(bg_)->Segments, before.Segments);
  EXPECT_EQ(w.SplitInput, splitIdentity(store_->GetScript(bg_).value(), 10));
  ASSERT_TRUE(store_->SaveAll(bg_));
  Deps d;
  d.Emitter = emitter_;
  d.ConfigDir = path("config");
  // A second store has none of the first one's memory, so the flag it reports must follow from the
  // files SaveAll wrote.
  auto reopened = ProjectStore::New(d);
  ASSERT_TRUE(reopened->OpenProject(bg_, path("proj/project.json")));
  EXPECT_FALSE(reopened->GetWorkflow(bg_)->Splitting.Stale);

  // The smallest changes that must count: one millisecond on an end or a start, the case of one
  // letter, and a missing cue.
  const std::vector<std::function<void(model::Script&)>> changes = {
      [](model::Script& s) { s.Segments[0].EndMs += 1; },
      [](model::Script& s) { s.Segments[1].StartMs -= 1; },
      [](model::Script& s) { s.Segments[0].Text = "One"; },
      [](model::Script& s) { s.Segments.pop_back(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Sets the clips again, which makes the splitting current; otherwise the stale flag of the
    // previous change would let this round pass by itself.
    populate();
    auto s = script();
    changes[i](s);
    ASSERT_TRUE(store_->SetScript(bg_, s));
    EXPECT_TRUE(store_->GetWorkflow(bg_)->Splitting.Stale) << "change " << i;
  }
}

TEST_F(Core, FailedCommitChangesNothingAndEmitsNothing) {
  populate();
  const auto before = store_->GetSnapshot(bg_).value();
  // The project folder is broken (breakCommits): every write fails, even as root.
  breakCommits("proj");
  auto err = store_->SetScript(bg_, model::Script{});
  ASSERT_FALSE(err);
  EXPECT_EQ(store_->GetSnapshot(bg_).value(), before);
  EXPECT_TRUE(emitter_->events().empty());

  // A failed mutation likewise.
  auto missing = store_->UpdateClip(bg_, clip(42, 0, 1));
  EXPECT_TRUE(errors::Is(missing.error(), ErrClipNotFound));
  EXPECT_EQ(missing.error().message(), "store: clip not found");
  EXPECT_EQ(store_->GetSnapshot(bg_).value(), before);
  EXPECT_TRUE(emitter_->events().empty());
}

// A folder in the way of "clips.json" makes both the write and the rollback
// fail half-way: the journal stays and the next load undoes the commit.
TEST_F(Core, FailedRollbackIsUndoneByTheNextLoad) {
  populate();
  const auto before = store_->GetSnapshot(bg_).value();
  stdfs::remove(dir_ / "proj/clips.json");
  // The inner folder keeps clips.json from being empty, so neither a rename over it nor a plain
  // remove can clear the way.
  stdfs::create_directories(dir_ / "proj/clips.json/blocker");
  std::vector<std::string> logged;
  log::SetOutput([&](std::string_view line) { logged.emplace_back(line); });
  auto p = project();
  p.Name = "half-written";
  auto r = store_->SetProject(bg_, p);
  // Reset before the assertion, which may return early: the callback refers to the local list and
  // must not outlive it.
  log::SetOutput(nullptr);
  ASSERT_FALSE(r.has_value());
  // Memory keeps the old state even though the files on disk are still waiting to be restored.
  EXPECT_EQ(store_->GetSnapshot(bg_).value(), before);
  EXPECT_TRUE(emitter_->events().empty());
  // The journal has to survive, since the next load needs it to put the old contents back.
  EXPECT_TRUE(stdfs::exists(dir_ / "proj" / CommitFile));
  bool deferred = false;
  for (const auto& l : logged) deferred |= l.find("store: rollback deferred to load") != std::string::npos;
  EXPECT_TRUE(deferred);

  stdfs::remove_all(dir_ / "proj/clips.json");
  // With the blocking folder gone there is no clips.json at all, so the two clips found below must
  // come out of the journal. This store gets no emitter, which a load does not need.
  auto other = ProjectStore::New(deps(nullptr, path("config")));
  ASSERT_TRUE(other->LoadProject(bg_, path("proj")));
  EXPECT_EQ(other->GetProject(bg_)->Name, "demo");
  EXPECT_EQ(other->GetClips(bg_)->size(), 2u);
  // Once the commit is undone the journal is removed, so a later load does not apply it again.
  EXPECT_FALSE(stdfs::exists(dir_ / "proj" / CommitFile));
}

TEST_F(Core, CommitWritesFourFilesAndNoJournal) {
  populate();
  for (auto f : {ProjectFile, ScriptFile, ClipsFile, WorkflowFile}) {
    EXPECT_TRUE(stdfs::exists(dir_ / "proj" / f)) << f;
  }
  // The journal belongs to a commit in progress; after a successful one it is gone.
  EXPECT_FALSE(stdfs::exists(dir_ / "proj" / CommitFile));
  auto clips = json::Unmarshal<std::vector<model::Clip>>(get("proj/clips.json")).value();
  EXPECT_EQ(clips.size(), 2u);
  // The last project is recorded as its folder path followed by a newline, under the config
  // folder.
  EXPECT_EQ(get("config/tavrel/last_project"), path("proj") + "\n");
}

TEST_F(Core, MemoryOnlyProjectWritesNothing) {
  auto p = project();
  // An empty output folder keeps the project in memory: the setters work and the data can be read,
  // but nothing reaches the disk, not even the last-project record. SaveAll then answers
  // ErrNoProject although a project is set.
  p.OutputDir.clear();
  ASSERT_TRUE(store_->SetProject(bg_, p));
  ASSERT_TRUE(store_->SetScript(bg_, script()));
  ASSERT_TRUE(store_->SetClips(bg_, {clip(0, 0, 4000)}));
  EXPECT_EQ(store_->GetClips(bg_)->size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir_ / "config"));
  EXPECT_FALSE(stdfs::exists(dir_ / "proj"));
  EXPECT_TRUE(errors::Is(store_->SaveAll(bg_).error(), ErrNoProject));
}

TEST_F(Core, UpdateClipStatusRules) {
  populate();
  // The file must exist, because a snapshot reports a finished clip as needing a render when its
  // output is missing.
  put("out0.mp4", "x");
  auto c = store_->GetClips(bg_)->at(0);
  c.Status = "done";
  c.OutputPath = path("out0.mp4");
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  auto stored = store_->GetClips(bg_)->at(0);
  // Becoming "done" sets the version to 1 and fills in the fingerprint from the source identity,
  // the stored clip and the project.
  EXPECT_EQ(stored.OutputVersion, 1u);
  const auto snap = store_->GetSnapshot(bg_).value();
  EXPECT_EQ(stored.RenderedFingerprint, store_->renderIdentity(snap.Workflow.SourceIdentity, stored, snap.Project));
  EXPECT_FALSE(snap.Clips[0].NeedsRender);
  // The event carries the recomputed flag, in agreement with the snapshot.
  EXPECT_FALSE(emitter_->last<model::StateEvent<std::vector<model::Clip>>>("clips:updated").Data[0].NeedsRender);

  // "done" again: version and fingerprint stay as the caller passes them.
  c.OutputVersion = 7;
  c.RenderedFingerprint = "caller";
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  EXPECT_EQ(store_->GetClips(bg_)->at(0).OutputVersion, 7u);
  EXPECT_EQ(store_->GetClips(bg_)->at(0).RenderedFingerprint, "caller");

  // "failed" without a path keeps the stored one.
  c.Status = "failed";
  c.OutputPath.clear();
  c.Error = "boom";
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  EXPECT_EQ(store_->GetClips(bg_)->at(0).OutputPath, path("out0.mp4"));
  EXPECT_EQ(store_->GetClips(bg_)->at(0).Error, "boom");
}

TEST_F(Core, SnapshotRecomputesNeedsRenderAndChecksFiles) {
  populate();
  put("out0.mp4", "x");
  auto c = store_->GetClips(bg_)->at(0);
  c.Status = "done";
  c.OutputPath = path("out0.mp4");
  c.NeedsRender = true;  // stored as passed
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  // GetClips returns the flag as it was stored, while GetSnapshot works it out anew, so the two
  // can differ for the same clip.
  EXPECT_TRUE(store_->GetClips(bg_)->at(0).NeedsRender);
  EXPECT_FALSE(store_->GetSnapshot(bg_)->Clips[0].NeedsRender);
  EXPECT_TRUE(store_->GetSnapshot(bg_)->Clips[1].NeedsRender);
  // The file goes without any call to the store, so the next snapshot has to look at the disk
  // itself.
  stdfs::remove(path("out0.mp4"));
  EXPECT_TRUE(store_->GetSnapshot(bg_)->Clips[0].NeedsRender);
}

// Many threads set, read and reload at once; run under ThreadSanitizer.
TEST_F(Core, ConcurrentSettersSnapshotsAndLoads) {
  populate();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three writers make 15 rounds of two commits each, 90 in all, while one thread reloads from
  // disk and another reads.
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto p = project();
        p.Name = "n" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_->SetProject(bg_, p));
        EXPECT_TRUE(store_->SetScript(bg_, script()));
      }
    });
  }
  threads.emplace_back([&] {
    // Each reload must find a complete project although commits to the same files are under way.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(store_->LoadProject(bg_, path("proj")));
  });
  threads.emplace_back([&] {
    uint64_t last = 0;
    while (!stop) {
      auto snap = store_->GetSnapshot(bg_).value();
      // For a reader the revision may stand still but not go back, not even across a reload.
      EXPECT_GE(snap.Workflow.Revision, last);
      last = snap.Workflow.Revision;
      (void)store_->GetClips(bg_);
      (void)store_->GetProject(bg_);
    }
  });
  // The reader, last in the list, is left out: it loops until stop is set, so joining it here
  // would wait forever.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // Events leave in revision order.
  auto revs = emitter_->revisions();
  // Equal neighbours are allowed because one commit sends several events with the same revision.
  for (size_t i = 1; i < revs.size(); ++i) ASSERT_LE(revs[i - 1], revs[i]) << i;
  EXPECT_FALSE(stdfs::exists(dir_ / "proj" / CommitFile));
}

}  // namespace
}  // namespace tavrel::store
