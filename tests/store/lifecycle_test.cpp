#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <regex>

#include "fixture.hpp"
#include "os/system.hpp"
#include "store/persist.hpp"
#include "store/repair.hpp"

namespace tavrel::store {
namespace {

using namespace testing;

class Lifecycle : public TempDirTest {
 protected:
  // The base class comes first because path() and put() need its temporary folder, and the emitter
  // must exist before make() hands it to the store. The video has to be a real file, since some
  // tests ask the store for its identity and later change it.
  void SetUp() override {
    TempDirTest::SetUp();
    emitter_ = std::make_shared<RecordingEmitter>();
    put("video.mp4", "video-one");
    store_ = make();
  }
  // Builds a store on the shared emitter and config folder without opening a project. In `store_ =
  // make()` the new store is constructed before the old one is destroyed, so both exist for a
  // moment; a test that needs the old one closed first calls store_.reset(). Without a root,
  // NewProject fails, while loading and saving work.
  std::unique_ptr<ProjectStore> make(std::shared_ptr<ProjectRoot> root = nullptr) {
    Deps d;
    d.Emitter = emitter_;
    d.ConfigDir = path("config");
    d.ProjectRoot = std::move(root);
    return ProjectStore::New(d);
  }
  // Only fills in the data; the folder `dir` is not created. The name "demo" is what later checks
  // look for to tell that this project is still the open one.
  model::ProjectData project(const std::string& dir = "f") {
    auto p = model::DefaultProject(path(dir));
    p.Name = "demo";
    p.VideoPath = path("video.mp4");
    return p;
  }
  // Writes a folder the way commits do.
  void writeFolder(const std::string& rel, const model::StateSnapshot& s) {
    // A failed ASSERT in a helper returns from the helper only, so the calling test is marked as
    // failed but keeps running.
    ASSERT_TRUE(writeSnapshot(path(rel), s));
  }
  // There are always two cues, 0-1000 and 1000-2000, while the clips are as many as asked for, one
  // second each. Tests use different clip counts to tell which of two snapshots was loaded. With
  // two clips, clip 1 covers the same 1000-2000 as cue "b".
  model::StateSnapshot sample(int clips, uint64_t revision = 3) {
    model::StateSnapshot s;
    s.Project = project();
    s.HasProject = true;
    s.Script.Segments = {cue("a", 0, 1000), cue("b", 1000, 2000)};
    for (int i = 0; i < clips; ++i) s.Clips.push_back(clip(i, i * 1000, i * 1000 + 1000));
    s.Workflow = model::IdleWorkflow();
    s.Workflow.Revision = revision;
    return s;
  }
  uint64_t revision() { return store_->GetWorkflow(bg_)->Revision; }

  Context bg_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::unique_ptr<ProjectStore> store_;
};

// The four files hold three clips and the journal holds two. Loading must yield two, delete the
// journal and rewrite clips.json to match; otherwise the next load would find the three clips
// again.
TEST_F(Lifecycle, JournalWinsOverTheFourFiles) {
  writeFolder("f", sample(3));
  ASSERT_TRUE(atomicWriteJSON(path("f/.commit.json"), sample(2)));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_EQ(store_->GetClips(bg_)->size(), 2u);
  EXPECT_FALSE(stdfs::exists(dir_ / "f" / CommitFile));
  EXPECT_EQ(json::Unmarshal<std::vector<model::Clip>>(get("f/clips.json"))->size(), 2u);
  // The order counts as well as the set: project, script, clips, then workflow, each once for a
  // load.
  EXPECT_EQ(emitter_->topics(),
            (std::vector<std::string>{"project:updated", "script:updated", "clips:updated", "workflow:updated"}));
}

// The loaded revision is the larger of the folder's own and the open one plus one. With 40 open, a
// folder at 7 gives 41, one at 90 stays 90, and one at 40 gives 41, so that the loaded state never
// shares a number with the state it replaces.
TEST_F(Lifecycle, RevisionNeverGoesBack) {
  struct Case {
    uint64_t folder, expected;
  };
  for (auto tc : {Case{7, 41}, Case{90, 90}, Case{40, 41}}) {
    store_ = make();
    // Bring the open project to revision 40.
    auto p = project("mem");
    p.OutputDir.clear();
    // Each accepted SetProject raises the revision by one even though the data is the same every
    // time, so forty calls on a new store give exactly 40.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store_->SetProject(bg_, p));
    ASSERT_EQ(revision(), 40u);
    stdfs::remove_all(dir_ / "f");
    writeFolder("f", sample(1, tc.folder));
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
    EXPECT_EQ(revision(), tc.expected) << tc.folder;
  }
}

TEST_F(Lifecycle, StrictAndLenientOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no project.json
    std::string strictError;              // "" = loads
    bool lenientLoads;
  };
  const std::string good = json::Marshal(project()).value();
  const std::vector<Case> cases = {
      {"valid", good, "", true},
      {"not json", std::string("{oops"), "store: decoding " + fs::join(path("f"), "project.json") + ": ", false},
      {"missing", std::nullopt, "store: reading project manifest: ", true},
      {"null", std::string("null"), "store: project manifest must be a JSON object", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_ = make();  // lets go of the folder lock: Windows removes no folder holding an open file
    stdfs::remove_all(dir_ / "f");
    stdfs::create_directories(dir_ / "f");
    if (tc.manifest) put("f/project.json", *tc.manifest);
    store_ = make();
    auto strict = store_->OpenProject(bg_, path("f/project.json"));
    if (tc.strictError.empty()) {
      EXPECT_TRUE(strict.has_value());
      EXPECT_TRUE(store_->GetProject(bg_).has_value());
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().message().substr(0, tc.strictError.size()), tc.strictError);
      EXPECT_FALSE(store_->GetProject(bg_).has_value());
    }
    store_ = make();
    EXPECT_EQ(store_->LoadProject(bg_, path("f")).has_value(), tc.lenientLoads);
  }
  // The file name must be exactly "project.json".
  auto wrongCase = store_->OpenProject(bg_, path("f/Project.json"));
  EXPECT_EQ(wrongCase.error().message(), "store: select project.json to open a project");
}

TEST_F(Lifecycle, DerivedFlagsWithoutWorkflowFile) {
  struct Case {
    const char* name;
    bool script, clips;
    model::ClipStatus status;
    bool rendered;
  };
  const std::vector<Case> cases = {
      {"settings only", false, false, "pending", false},
      {"script and clips", true, true, "pending", false},
      {"a clip done", true, true, "done", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_ = make();  // lets go of the folder lock: Windows removes no folder holding an open file
    stdfs::remove_all(dir_ / "f");
    ASSERT_TRUE(atomicWriteJSON(path("f/project.json"), project()));
    auto s = sample(2);
    s.Clips[1].Status = tc.status;
    if (tc.script) {
      ASSERT_TRUE(atomicWriteJSON(path("f/script.json"), s.Script));
    }
    if (tc.clips) {
      ASSERT_TRUE(atomicWriteJSON(path("f/clips.json"), s.Clips));
    }
    store_ = make();
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
    auto w = store_->GetWorkflow(bg_).value();
    EXPECT_EQ(w.Extraction, (model::StageState{tc.script, tc.script, false}));
    EXPECT_EQ(w.Splitting, (model::StageState{tc.clips, tc.clips, false}));
    EXPECT_EQ(w.Rendering, (model::StageState{tc.rendered, tc.rendered, false}));
  }
}

TEST_F(Lifecycle, LoadNormalisesAndRepairs) {
  auto s = sample(2);
  s.Clips[0].Status = "rendering";
  // Both cues lack an ID. The first spans 1000-2000, exactly like script cue "b", and takes over
  // its ID; the second, 1500-1900, matches no script cue and gets a generated one.
  s.Clips[1].Segments = {cue("", 1000, 2000, "b"), cue("", 1500, 1900, "own")};
  // Recording the present identity of the video keeps the load from seeing a changed source, which
  // would throw the script and clips away before the repairs could be checked.
  s.Workflow.SourceIdentity = store_->fileIdentity(path("video.mp4")).value();
  // This value does not fit the current input of the split, so the load keeps the clips but marks
  // the splitting stage as stale.
  s.Workflow.SplitInput = "outdated";
  s.Workflow.Splitting = {true, true, false};
  writeFolder("f", s);
  // A job in flight when the folder was written (by hand) is forgotten.
  auto w = s.Workflow;
  w.Mode = "automatic";
  w.Phase = "presenting";
  w.RunID = "r";
  // Written directly, because writeSnapshot drops mode, phase and run ID and the file would
  // already be idle. It has to come after writeFolder, which writes workflow.json itself.
  ASSERT_TRUE(atomicWriteJSON(path("f/workflow.json"), w));

  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  auto snap = store_->GetSnapshot(bg_).value();
  EXPECT_EQ(snap.Clips[0].Status, "pending");
  EXPECT_EQ(snap.Clips[1].Segments[0].ID, "b");  // borrowed from the script cue with the same times
  EXPECT_EQ(snap.Clips[1].Segments[1].ID.substr(0, 6), "cue-1-");
  EXPECT_TRUE(snap.Workflow.Splitting.Stale);
  EXPECT_EQ(snap.Workflow.Phase, "idle");
  EXPECT_EQ(snap.Workflow.Mode, "idle");
  EXPECT_EQ(snap.Workflow.RunID, "");
  EXPECT_EQ(get("config/tavrel/last_project"), path("f") + "\n");
}

// A render that never ended (killed) left "rendering": the clip returns to
// what it was, since its rendered file is only ever replaced by a checked
// one.
TEST_F(Lifecycle, InterruptedRenderReturnsToTheEarlierState) {
  // "done" comes back only if the recorded output exists and a fingerprint was stored with it.
  // Only clip_000.mp4 exists here, so a record naming clip_009.mp4 falls back to "pending", as
  // does clip_000.mp4 without a fingerprint. The folder is not cleared between cases, since that
  // would delete this file.
  put("f/rendered/clip_000.mp4", "video");
  struct Case {
    std::string name;
    std::string output;       // OutputPath under the temp folder ("" for none)
    std::string fingerprint;  // RenderedFingerprint
    std::string want;
  };
  const std::vector<Case> cases = {
      {"earlier file intact", "f/rendered/clip_000.mp4", "fp", "done"},
      {"never rendered", "", "", "pending"},
      {"earlier file gone", "f/rendered/clip_009.mp4", "fp", "pending"},
      {"file without a render identity", "f/rendered/clip_000.mp4", "", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sample(1);
    s.Clips[0].Status = "rendering";
    // No output must stay an empty string rather than become a path below the temporary folder.
    s.Clips[0].OutputPath = c.output.empty() ? "" : path(c.output);
    s.Clips[0].RenderedFingerprint = c.fingerprint;
    writeFolder("f", s);
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
    EXPECT_EQ(store_->GetClips(bg_).value()[0].Status, c.want);
  }
}

// The identity is taken while the video still has its first content and stored in the folder; the
// file is rewritten only afterwards. The new text is 24 bytes long instead of 9. Script, clips and
// stage flags belong to the old video and go, while the project settings do not depend on it and
// stay.
TEST_F(Lifecycle, ChangedSourceDiscardsResultsButKeepsSettings) {
  auto s = sample(2);
  s.Workflow.SourceIdentity = store_->fileIdentity(path("video.mp4")).value();
  s.Workflow.Extraction = s.Workflow.Splitting = {true, true, false};
  writeFolder("f", s);
  put("video.mp4", "edited since, and longer");
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  auto snap = store_->GetSnapshot(bg_).value();
  EXPECT_TRUE(snap.HasProject);
  EXPECT_EQ(snap.Project.Name, "demo");
  EXPECT_TRUE(snap.Script.Segments.empty());
  EXPECT_TRUE(snap.Clips.empty());
  EXPECT_EQ(snap.Workflow.Extraction, model::StageState{});
  EXPECT_EQ(snap.Workflow.Splitting, model::StageState{});
}

// Every damaged project file (wrong type or cut short) is moved aside under
// a new name before anything can write over it, and the project opens with
// defaults for that file and everything else as it was.
TEST_F(Lifecycle, DamagedFilesAreKeptAsideAndTheProjectOpensWithoutThem) {
  const std::string clipsText = *json::Marshal(sample(2).Clips);
  const std::string workflowText = *json::Marshal(sanitizedWorkflow(sample(2).Workflow));
  const std::string journalText = *json::Marshal(sample(1));
  struct Case {
    std::string file, content;
    bool withJournal = false;  // an interrupted commit is undone over it
    size_t cues, clips;
  };
  const std::vector<Case> cases = {
      {"script.json", "[broken", false, 0, 2},
      {"script.json", R"({"segments":"not a list"})", false, 0, 2},
      {"script.json", "[broken", true, 2, 1},
      {"clips.json", clipsText.substr(0, clipsText.size() / 2), false, 2, 0},
      {"clips.json", R"({"not":"a list"})", false, 2, 0},
      {"workflow.json", workflowText.substr(0, workflowText.size() - 3), false, 2, 2},
      {"workflow.json", R"({"revision":"three"})", false, 2, 2},
      {".commit.json", journalText.substr(0, journalText.size() / 2), false, 2, 2},
      {".commit.json", "[]", false, 2, 2},
  };
  const std::regex keptName(R"(.*[/\\](\.?[a-z]+\.json)\.unreadable-\d{8}-\d{6})");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file + " <- " + tc.content + (tc.withJournal ? " (with journal)" : ""));
    store_ = make();  // lets go of the folder lock: Windows removes no folder holding an open file
    stdfs::remove_all(dir_ / "f");
    writeFolder("f", sample(2));
    if (tc.withJournal) {
      ASSERT_TRUE(atomicWriteJSON(path("f/.commit.json"), sample(1)));
    }
    put("f/" + tc.file, tc.content);
    store_ = make();
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));

    auto snap = store_->GetSnapshot(bg_).value();
    EXPECT_TRUE(snap.HasProject);
    EXPECT_EQ(snap.Script.Segments.size(), tc.cues);
    EXPECT_EQ(snap.Clips.size(), tc.clips);
    if (tc.file == "workflow.json") {
      EXPECT_TRUE(snap.Workflow.Extraction.Reached) << "derived as without the file";
    }
    ASSERT_EQ(snap.KeptFiles.size(), 1u);
    const std::string kept = snap.KeptFiles[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(kept, m, keptName)) << kept;
    EXPECT_EQ(m[1].str(), tc.file);
    EXPECT_EQ(fs::dirName(kept), path("f"));
    EXPECT_EQ(get("f/" + fs::baseName(kept)), tc.content) << "kept byte for byte";

    // The save on quit writes a good file; the kept one stays as it is.
    ASSERT_TRUE(store_->SaveAll(bg_));
    EXPECT_EQ(get("f/" + fs::baseName(kept)), tc.content);
    if (tc.file == ".commit.json") {
      EXPECT_FALSE(stdfs::exists(dir_ / "f" / tc.file));
    } else {
      EXPECT_NE(get("f/" + tc.file), tc.content);
    }
    // The next load finds nothing to keep.
    store_ = make();
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
    EXPECT_TRUE(store_->GetSnapshot(bg_)->KeptFiles.empty());
  }
}

TEST_F(Lifecycle, KeepingAsideNeverReplacesAnEarlierKeptFile) {
  const auto when = std::chrono::system_clock::from_time_t(1714558500);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ASSERT_TRUE(os::LocalCalendar(t, &tm));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path("script.json.unreadable-") + stamp;
  put("script.json.unreadable-" + std::string(stamp), "earliest");
  put("script.json", "second");
  EXPECT_EQ(keepAside(path("script.json"), when).value(), base + "-2");
  put("script.json", "third");
  EXPECT_EQ(keepAside(path("script.json"), when).value(), base + "-3");
  EXPECT_EQ(get("script.json.unreadable-" + std::string(stamp)), "earliest");
  EXPECT_EQ(get("script.json.unreadable-" + std::string(stamp) + "-2"), "second");
  EXPECT_EQ(get("script.json.unreadable-" + std::string(stamp) + "-3"), "third");
  EXPECT_FALSE(stdfs::exists(dir_ / "script.json"));
}

// The folder a project is opened from is where it lives: after a move its
// outputs follow it, paths outside it stay, and rendered clips stay current.
// A folder named beyond ASCII (UTF-8 inside the program; "Ё" has a byte
// that no ANSI code page of Windows maps) opens, is locked and is written
// in place, and is the one the pointer names.
TEST_F(Lifecycle, FolderNamedBeyondAsciiOpensInPlace) {
  const std::string dir = fs::join(dir_.string(), "prosjekt-\xc3\xa6\xc3\xb8\xc3\xa5-\xd0\x81");
  auto s = sample(1);
  s.Project.OutputDir = dir;
  ASSERT_TRUE(writeSnapshot(dir, s));
  ASSERT_TRUE(store_->LoadProject(bg_, dir));
  EXPECT_EQ(store_->GetProject(bg_)->OutputDir, dir);
  EXPECT_TRUE(fs::exists(fs::join(dir, ".tavrel.lock")));
  auto p = store_->GetProject(bg_).value();
  p.Name = "renamed";
  ASSERT_TRUE(store_->SetProject(bg_, p));
  EXPECT_EQ(json::Unmarshal<model::ProjectData>(fs::readFile(fs::join(dir, "project.json")).value())->Name, "renamed");
  EXPECT_EQ(get("config/tavrel/last_project"), dir + "\n");
}

// The folder a project is opened from is where it lives: after a move its
// outputs follow it, paths outside it stay, and rendered clips stay current.
TEST_F(Lifecycle, MovedFolderWritesToItsNewPlace) {
  put("old/banner.png", "banner bytes");
  put("old/rendered/clip_000.mp4", "video");
  auto s = sample(1);
  s.Project.OutputDir = path("old");
  s.Project.Banner.ImagePath = path("old/banner.png");
  writeFolder("old", s);
  ASSERT_TRUE(store_->LoadProject(bg_, path("old")));
  // The clip is marked done through the store and not in the sample, so that what the store
  // records for judging NeedsRender is on disk before the folder moves. The check below fixes the
  // starting point: the clip is current before the move.
  auto done = store_->GetClips(bg_)->at(0);
  done.Status = "done";
  done.OutputPath = path("old/rendered/clip_000.mp4");
  ASSERT_TRUE(store_->UpdateClip(bg_, done));
  ASSERT_FALSE(store_->GetSnapshot(bg_)->Clips[0].NeedsRender);
  // Closing the store gives up its lock on the folder before the rename, and the state checked
  // afterwards can only come from disk.
  store_.reset();

  stdfs::rename(dir_ / "old", dir_ / "moved");
  store_ = make();
  // The trailing slash must not end up in the stored paths or the pointer; the expectations below
  // are all without it.
  ASSERT_TRUE(store_->LoadProject(bg_, path("moved") + "/"));
  auto snap = store_->GetSnapshot(bg_).value();
  EXPECT_EQ(snap.Project.OutputDir, path("moved"));
  EXPECT_EQ(snap.Project.Banner.ImagePath, path("moved/banner.png"));
  EXPECT_EQ(snap.Project.VideoPath, path("video.mp4")) << "outside the folder: kept";
  EXPECT_EQ(snap.Clips[0].OutputPath, path("moved/rendered/clip_000.mp4"));
  EXPECT_FALSE(snap.Clips[0].NeedsRender) << "the rendered clip moved along and is still current";
  EXPECT_EQ(get("config/tavrel/last_project"), path("moved") + "\n");

  // A commit after the move shows where the store writes. A leftover old output folder would show
  // up at once, since writing creates missing folders and "old" would appear again.
  auto p = snap.Project;
  p.Name = "renamed";
  ASSERT_TRUE(store_->SetProject(bg_, p));
  EXPECT_FALSE(stdfs::exists(dir_ / "old")) << "nothing is written to the old place";
  EXPECT_EQ(json::Unmarshal<model::ProjectData>(get("moved/project.json"))->OutputDir, path("moved"));
}

// A load removes what dead writers of this program left in the folder, and
// only that: other names, links and anything outside stay.
TEST_F(Lifecycle, LoadRemovesStaleTemporariesOnly) {
  writeFolder("f", sample(1));
  const std::vector<std::string> stale = {
      "f/.project.json.tmp-Ab12Cd", "f/.clips.json.tmp-000000", "f/..commit.json.tmp-zZ9yY8",
      "f/rendered/.render-clip_001-Qw3Er5/clip_001.mp4", "f/rendered/.render-clip_002-Ty6Ui7/clip_002.ass",
      "f/.audio.wav.tmp-Rt5Yu6/audio.wav"};
  const std::vector<std::string> kept = {
      "f/.audio.wav.tmp-long-Rt5Yu6/audio.wav",  // not the extraction's name
      "f/.notes.json.tmp-Ab12Cd",          // not a project file
      "f/.project.json.tmp-short",         // not a writer's name
      "f/project.json.tmp-Ab12Cd",         // no leading dot
      "f/script.json.unreadable-20240501-101500",
      "f/.render-clip_003-Op0As1/x.mp4",   // outside the rendered folder
      "f/rendered/clip_001.mp4",
      "outside/.render-clip_004-Df2Gh3/y.mp4",
      "outside/.project.json.tmp-Jk4Lz5",
  };
  for (const auto& f : stale) put(f, "partial");
  for (const auto& f : kept) put(f, "keep");
#ifndef _WIN32  // Wine makes no symbolic links
  // Links named like temporaries are removed as links; what they point at stays.
  stdfs::create_directory_symlink(dir_ / "outside" / ".render-clip_004-Df2Gh3", dir_ / "f/rendered/.render-clip_005-Xc6Vb7");
  stdfs::create_symlink(dir_ / "outside" / ".project.json.tmp-Jk4Lz5", dir_ / "f/.script.json.tmp-Nm8Qw9");
#endif
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  for (const auto& f : stale) EXPECT_FALSE(stdfs::exists(dir_ / f)) << f;
  EXPECT_FALSE(stdfs::exists(dir_ / "f/rendered/.render-clip_001-Qw3Er5"));
  EXPECT_FALSE(stdfs::exists(dir_ / "f/.audio.wav.tmp-Rt5Yu6"));
  for (const auto& f : kept) EXPECT_EQ(get(f), "keep") << f;
}

// A rendered folder that is a link leads out of the project: not entered.
// Holders of the folder lock made by fork(), symbolic and hard links, and
// another user's lock file: POSIX only (on Windows the crash test shows a
// lock held by another process, killed or alive).
#ifndef _WIN32
TEST_F(Lifecycle, CleanupDoesNotFollowARenderedLink) {
  writeFolder("f", sample(1));
  put("elsewhere/.render-clip_001-Qw3Er5/clip_001.mp4", "theirs");
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "f/rendered");
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_EQ(get("elsewhere/.render-clip_001-Qw3Er5/clip_001.mp4"), "theirs");
}

// Whether a process other than this one could lock the folder `dir` now.
bool freeForAnotherProcess(const std::string& dir) {
  // The child tries to take the lock without waiting and reports through its exit code: 0 for
  // taken, 1 for held by someone else, 2 for a failure of the attempt itself. The folder must
  // exist; the lock file is created if needed. The child's lock ends with the child, so asking
  // leaves the folder unlocked.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A plain flock of its own: the child shares none of this process's locks.
    int fd = ::open((dir + "/.tavrel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // _exit ends the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test process.
    if (fd < 0) ::_exit(2);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  // Waiting for the child also makes sure that its own lock is gone before the test goes on.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Code 2 fails the test here, so that a broken probe is not mistaken for a held lock.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The open project's folder is locked against other processes from its
// load to the next project or its closing; a failed load keeps the lock of
// the project that stays open. Inside the program the lock is shared, so a
// second store of the same process (a reload) is not refused.
TEST_F(Lifecycle, ProjectFolderLockFollowsTheOpenProject) {
  writeFolder("f", sample(1));
  writeFolder("g", sample(1));
  EXPECT_TRUE(freeForAnotherProcess(path("f")));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_FALSE(freeForAnotherProcess(path("f")));
  // The lock file names its holder: process ID, host name and a newline.
  EXPECT_EQ(get("f/.tavrel.lock"), fmt::format("{} {}\n", ::getpid(), HostName()));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f"))) << "reopening the open folder";
  // The link leads to the folder that is already open. It must be recognised as the same one, or
  // the store would be refused by its own lock.
  stdfs::create_directory_symlink(dir_ / "f", dir_ / "alias");
  ASSERT_TRUE(store_->LoadProject(bg_, path("alias"))) << "another spelling of it";
  // The second store is a temporary and is already destroyed when the next line runs. The folder
  // must still be locked then, so the lock lasts until the last store sharing it lets go.
  ASSERT_TRUE(make()->LoadProject(bg_, path("f"))) << "a second store of this process";
  EXPECT_FALSE(freeForAnotherProcess(path("f")));

  // The broken manifest makes the load of "g" fail after "f" was opened, which is the moment when
  // a careless switch could drop the old lock or keep the new one.
  put("g/project.json", "[");
  ASSERT_FALSE(store_->LoadProject(bg_, path("g")));
  EXPECT_FALSE(freeForAnotherProcess(path("f"))) << "the open project keeps its lock";
  EXPECT_TRUE(freeForAnotherProcess(path("g"))) << "the failed one holds none";

  // Repairs the manifest so that the same switch now succeeds; the lock then moves from "f" to
  // "g", and Reset gives it up altogether.
  writeFolder("g", sample(1));
  ASSERT_TRUE(store_->LoadProject(bg_, path("g")));
  EXPECT_TRUE(freeForAnotherProcess(path("f")));
  EXPECT_FALSE(freeForAnotherProcess(path("g")));
  ASSERT_TRUE(store_->Reset(bg_));
  EXPECT_TRUE(freeForAnotherProcess(path("g")));

  stdfs::create_directories(dir_ / "root");
  store_ = make(std::make_shared<FixedRoot>(path("root")));
  ASSERT_TRUE(store_->NewProject(bg_));
  EXPECT_FALSE(freeForAnotherProcess(store_->GetProject(bg_)->OutputDir)) << "a new project is locked too";
}

// A process that holds the lock of `dir` the way `take` takes it (given
// the lock file's path) until the holder is destroyed.
class ForeignHolder {
 public:
  ForeignHolder(const std::string& dir, const std::function<void(const std::string&)>& take) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      take(dir + "/.tavrel.lock");
      (void)!::write(p[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c = 0;
    EXPECT_EQ(::read(p[0], &c, 1), 1) << "the holder did not take the lock";
    ::close(p[0]);
  }
  ~ForeignHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A plain flock on the lock file with `note` as what its holder wrote
// about itself (a program of another version, or on another machine).
std::function<void(const std::string&)> flockWithNote(const std::string& note) {
  return [note](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, note.data(), note.size()) != ssize_t(note.size())) ::_exit(3);
  };
}

// A refused open names the holder as its lock file says: a window of this
// machine by pid alone, with what to do; a window elsewhere with its host;
// a command, an older program's lock file ("PID HOST") and one with nothing
// in it as another program.
TEST_F(Lifecycle, ARefusedOpenSaysWhetherAWindowHoldsTheFolder) {
  writeFolder("f", sample(1));
  {
    // A window program of this build, taking the lock as it does.
    ForeignHolder window(path("f"), [](const std::string& lockPath) {
      SetLockRole(std::string(WindowRole));
      static std::shared_ptr<FileLock> held;
      auto lock = FileLock::TryAcquire(lockPath);
      if (!lock) ::_exit(3);
      held = *lock;
    });
    EXPECT_EQ(get("f/.tavrel.lock"), fmt::format("{} {} window\n", window.pid(), HostName()));
    auto r = store_->LoadProject(bg_, path("f"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("store: the project is open in the Tavrel window (pid {}); close it there "
                                               "or use that window",
                                               window.pid()));
    EXPECT_TRUE(errors::Is(r.error(), ErrLockHeld));
  }
  struct Case {
    std::string note, said;
  };
  const std::string host = HostName();
  for (const auto& tc : {
           Case{"77 farhost window\n", "store: the project is open in the Tavrel window (pid 77 on farhost); close it "
                                       "there or use that window"},
           Case{"77 " + host + " command\n", "store: the project is open in another program (pid 77 on " + host + ")"},
           Case{"77 oldhost\n", "store: the project is open in another program (pid 77 on oldhost)"},
           Case{"", "store: the project is open in another program (unknown pid)"},
       }) {
    SCOPED_TRACE(tc.note);
    ::unlink(path("f/.tavrel.lock").c_str());
    ForeignHolder other(path("f"), flockWithNote(tc.note));
    auto r = store_->LoadProject(bg_, path("f"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.said);
    EXPECT_FALSE(store_->GetProject(bg_)) << "nothing opened";
  }
}

// Whatever is planted at the lock's name is never followed, written or
// worked around: a folder, a link to a file outside or a pipe refuses the
// open with one line saying what to do, and nothing is opened or written.
// A file with another name elsewhere (a hard link) locks, but keeps what
// that other name holds.
TEST_F(Lifecycle, AFolderThatCannotBeLockedIsNotOpened) {
  put("outside/precious.txt", "precious");
  struct Case {
    std::string what;
    std::function<void(const std::string&)> plant;
  };
  for (const auto& tc : {
           Case{"a folder", [](const std::string& p) { stdfs::create_directory(p); }},
           Case{"a link", [this](const std::string& p) { stdfs::create_symlink(path("outside/precious.txt"), p); }},
           Case{"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
       }) {
    SCOPED_TRACE(tc.what);
    stdfs::remove_all(dir_ / "f");
    writeFolder("f", sample(1));
    const std::string projectFile = get("f/project.json");
    tc.plant(path("f/.tavrel.lock"));
    store_ = make();
    auto r = store_->LoadProject(bg_, path("f"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: the project cannot be locked: " + path("f/.tavrel.lock") + " is " + tc.what +
                                       ", not a lock file; remove it and open the project again");
    EXPECT_TRUE(errors::Is(r.error(), ErrLockNotFile));
    EXPECT_FALSE(store_->GetProject(bg_)) << "nothing opened";
    EXPECT_EQ(get("f/project.json"), projectFile);
    EXPECT_FALSE(stdfs::exists(dir_ / "config/tavrel/last_project"));
    EXPECT_EQ(get("outside/precious.txt"), "precious");
  }

  stdfs::remove_all(dir_ / "f");
  writeFolder("f", sample(1));
  ASSERT_EQ(::link(path("outside/precious.txt").c_str(), path("f/.tavrel.lock").c_str()), 0);
  store_ = make();
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_FALSE(freeForAnotherProcess(path("f")));
  EXPECT_EQ(get("outside/precious.txt"), "precious");
}

// In a folder shared by several users the lock file belongs to whoever
// made it first: another user, who may only read it, still locks it.
TEST_F(Lifecycle, AnotherUsersLockFileStillLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  writeFolder("f", sample(1));
  put("f/.tavrel.lock", "1 earlier\n");
  ASSERT_EQ(::chmod(path("f/.tavrel.lock").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("f").c_str(), 0777), 0);
  ForeignHolder other(path("f"), [](const std::string& lockPath) {
    static std::shared_ptr<FileLock> held;
    if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(3);
    auto lock = FileLock::TryAcquire(lockPath);
    if (!lock) ::_exit(4);
    held = *lock;
  });
  auto r = store_->LoadProject(bg_, path("f"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrLockHeld)) << r.error().message();
}

// A project given a folder by its settings (a command's new project, or
// one moved to another folder) writes there only with that folder's lock.
TEST_F(Lifecycle, SettingsThatNameAnotherFolderTakeItsLockFirst) {
  ASSERT_TRUE(store_->SetProject(bg_, project("h")));
  EXPECT_FALSE(freeForAnotherProcess(path("h"))) << "the first folder is locked";
  ASSERT_TRUE(store_->SetProject(bg_, project("i")));
  EXPECT_FALSE(freeForAnotherProcess(path("i")));
  EXPECT_TRUE(freeForAnotherProcess(path("h"))) << "the folder left behind is free";

  {
    ForeignHolder other(path("j"), [](const std::string& lockPath) {
      ::mkdir(fs::dirName(lockPath).c_str(), 0755);
      flockWithNote("77 elsewhere\n")(lockPath);
    });
    auto r = store_->SetProject(bg_, project("j"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store: the project is open in another program (pid 77 on elsewhere)");
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "j" / ProjectFile)) << "nothing written there";
  EXPECT_EQ(store_->GetProject(bg_)->OutputDir, path("i"));
  EXPECT_FALSE(freeForAnotherProcess(path("i"))) << "the open project keeps its lock";

  stdfs::create_directories(dir_ / "k/.tavrel.lock");
  auto r = store_->SetProject(bg_, project("k"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrLockNotFile)) << r.error().message();
  EXPECT_FALSE(stdfs::exists(dir_ / "k" / ProjectFile));
}

#endif  // !_WIN32

// Script and clips are loaded even though there is no project.json, but no project counts as open.
// The last-project pointer is therefore not written, and the next start is not sent to this
// folder.
TEST_F(Lifecycle, FolderWithoutSettingsLoadsNoProjectAndNoPointer) {
  auto s = sample(2);
  ASSERT_TRUE(atomicWriteJSON(path("f/script.json"), s.Script));
  ASSERT_TRUE(atomicWriteJSON(path("f/clips.json"), s.Clips));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_FALSE(store_->GetProject(bg_).has_value());
  EXPECT_EQ(store_->GetClips(bg_)->size(), 2u);
  EXPECT_EQ(store_->GetScript(bg_)->Segments.size(), 2u);
  EXPECT_FALSE(stdfs::exists(dir_ / "config/tavrel/last_project"));
}

// A new project is a commit like any other: it writes all four files, although the script and
// clips are empty, sets the pointer, emits the four events in the usual order and takes a new
// store from revision 0 to 1.
TEST_F(Lifecycle, NewProjectCreatesBlankFolder) {
  stdfs::create_directories(dir_ / "root");
  store_ = make(std::make_shared<FixedRoot>(path("root")));
  ASSERT_TRUE(store_->NewProject(bg_));
  auto p = store_->GetProject(bg_).value();
  EXPECT_EQ(stdfs::path(p.OutputDir).parent_path(), dir_ / "root");
  EXPECT_EQ(stdfs::path(p.OutputDir).filename().string().substr(0, 8), "Project-");
  EXPECT_EQ(p, model::DefaultProject(p.OutputDir));
  for (auto f : {ProjectFile, ScriptFile, ClipsFile, WorkflowFile}) EXPECT_TRUE(stdfs::exists(p.OutputDir + "/" + std::string(f)));
  EXPECT_EQ(get("config/tavrel/last_project"), p.OutputDir + "\n");
  EXPECT_EQ(emitter_->topics(),
            (std::vector<std::string>{"project:updated", "script:updated", "clips:updated", "workflow:updated"}));
  EXPECT_EQ(revision(), 1u);
}

TEST_F(Lifecycle, NewProjectFailuresKeepPreviousProjectAndLeaveNoFolder) {
  stdfs::create_directories(dir_ / "root");
  auto [cancelled, cancel] = Context::WithCancel(bg_);
  cancel();
  struct Case {
    const char* name;
    std::shared_ptr<ProjectRoot> root;
    Context ctx;
    std::string message;
    std::string configDir = "config";
  };
  const std::vector<Case> cases = {
      {"no preference", nullptr, bg_, "store: project folder preferences unavailable"},
      {"no usable folder", std::make_shared<FixedRoot>("", errors::New("prefs: no usable folder")), bg_,
       "prefs: no usable folder"},
      {"relative root", std::make_shared<FixedRoot>("rel/root"), bg_, "store: project root must be absolute"},
      {"cancelled", std::make_shared<FixedRoot>(path("root")), cancelled, "context canceled"},
#ifndef _WIN32  // Windows has its roaming application data folder whatever the environment says
      {"no config dir", std::make_shared<FixedRoot>(path("root")), bg_,
       "store: OS user-config directory unavailable", "-"},
#endif
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Deps d = deps(emitter_, path(tc.configDir));
    d.ProjectRoot = tc.root;
    auto s = ProjectStore::New(d);
#ifndef _WIN32
    if (tc.configDir == "-") {
      // No configuration folder at all: empty ConfigDir, no XDG_CONFIG_HOME, no HOME.
      setenv("XDG_CONFIG_HOME", "", 1);
      const char* home = getenv("HOME");
      std::string saved = home ? home : "";
      unsetenv("HOME");
      d.ConfigDir.clear();
      s = ProjectStore::New(d);
      if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
    }
#endif
    auto p = project("open");
    p.OutputDir.clear();
    ASSERT_TRUE(s->SetProject(bg_, p));
    emitter_->clear();
    auto r = s->NewProject(tc.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.message);
    EXPECT_EQ(s->GetProject(bg_)->Name, "demo");
    EXPECT_TRUE(emitter_->events().empty());
    EXPECT_TRUE(stdfs::is_empty(dir_ / "root"));
  }
}

// Reset closes the project without touching its folder: the four files stay and only the pointer
// goes, so the next start opens nothing. It counts as a change of state, hence one revision more
// and all four events.
TEST_F(Lifecycle, ResetDeletesPointerAndKeepsFiles) {
  writeFolder("f", sample(2));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  ASSERT_TRUE(stdfs::exists(dir_ / "config/tavrel/last_project"));
  const uint64_t rev = revision();
  emitter_->clear();
  ASSERT_TRUE(store_->Reset(bg_));
  EXPECT_FALSE(stdfs::exists(dir_ / "config/tavrel/last_project"));
  for (auto f : {ProjectFile, ScriptFile, ClipsFile, WorkflowFile}) EXPECT_TRUE(stdfs::exists(dir_ / "f" / f));
  EXPECT_FALSE(store_->GetProject(bg_).has_value());
  EXPECT_TRUE(store_->GetClips(bg_)->empty());
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(emitter_->topics().size(), 4u);
}

// Having nothing to open is a normal answer, false, and not an error. A pointer to a missing
// folder is left in place, so a folder that is only temporarily away is not forgotten.
TEST_F(Lifecycle, LoadLastCases) {
  EXPECT_EQ(store_->LoadLast(bg_).value(), false);  // no pointer
  put("config/tavrel/last_project", "  \n");
  EXPECT_EQ(store_->LoadLast(bg_).value(), false);  // blank pointer
  put("config/tavrel/last_project", path("gone") + "\n");
  EXPECT_EQ(store_->LoadLast(bg_).value(), false);  // missing folder
  EXPECT_TRUE(stdfs::exists(dir_ / "config/tavrel/last_project"));
  writeFolder("f", sample(2));
  put("config/tavrel/last_project", path("f") + "\n");
  EXPECT_EQ(store_->LoadLast(bg_).value(), true);
  EXPECT_EQ(store_->GetClips(bg_)->size(), 2u);
}

// Removing clips.json first proves that SaveAll really writes from memory. Since the state itself
// does not change, the revision stays and no event is emitted, and no journal is left behind.
TEST_F(Lifecycle, SaveAllWritesWithoutEventsOrRevision) {
  writeFolder("f", sample(2));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  stdfs::remove(dir_ / "f" / "clips.json");
  const uint64_t rev = revision();
  emitter_->clear();
  ASSERT_TRUE(store_->SaveAll(bg_));
  EXPECT_TRUE(stdfs::exists(dir_ / "f" / "clips.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "f" / CommitFile));
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_EQ(revision(), rev);
}

}  // namespace
}  // namespace tavrel::store
