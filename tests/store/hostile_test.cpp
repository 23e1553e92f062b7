// Project folders a careful user or an attacker could hand the store:
// nesting that would exhaust the stack, devices and FIFOs where files
// belong, a source that went missing, huge files hashed while others read.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "jobs_fakes.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Hostile : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put("video.mp4", "video-one");
    emitter_ = std::make_shared<RecordingEmitter>();
    renderer_ = std::make_shared<FileRenderer>();
    deps_ = deps(emitter_, path("config"));
    deps_.Renderer = renderer_;
    deps_.Prober = std::make_shared<FixedProber>(60000);
    deps_.Audio = std::make_shared<FileAudio>();
    store_ = ProjectStore::New(deps_);
  }
  void TearDown() override {
    store_.reset();
    TempDirTest::TearDown();
  }
  model::ProjectData project(const std::string& dir = "f") {
    auto p = model::DefaultProject(path(dir));
    p.Name = "demo";
    p.VideoPath = path("video.mp4");
    p.TargetTimeSec = 10;
    return p;
  }
  // A folder as commits leave it: settings, a script, two clips, the
  // source identity recorded.
  model::StateSnapshot sample() {
    model::StateSnapshot s;
    s.Project = project();
    s.HasProject = true;
    s.Script.Segments = {cue("a", 0, 1000, "one"), cue("b", 1000, 2000, "two")};
    s.Clips = {clip(0, 0, 1000, {s.Script.Segments[0]}), clip(1, 1000, 2000, {s.Script.Segments[1]})};
    s.Workflow = model::IdleWorkflow();
    s.Workflow.Revision = 3;
    s.Workflow.Extraction.Reached = s.Workflow.Extraction.HasResult = true;
    s.Workflow.Splitting.Reached = s.Workflow.Splitting.HasResult = true;
    s.Workflow.SourceIdentity = store_->fileIdentity(path("video.mp4")).value();
    return s;
  }
  // A sparse file of `bytes` that reads as zeros: hashing it takes seconds.
  std::string sparse(const std::string& rel, int64_t bytes) {
    const std::string p = path(rel);
    const os::Fd fd = os::Open(p, os::kWrite | os::kCreate | os::kTruncate, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(os::Truncate(fd, bytes), 0);
    os::Close(fd);
    return p;
  }

  Context bg_;
  Deps deps_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::shared_ptr<FileRenderer> renderer_;
  std::unique_ptr<ProjectStore> store_;
};

#ifndef _WIN32  // FIFOs and devices where files belong: POSIX only
// Runs `call` on a thread of its own and gives its result, or nullopt when
// it has not answered in 10 s. A call still waiting then is released by
// opening `fifo` for writing (a reader blocked on it then sees its end).
template <class F>
auto answersPromptly(F call, const std::string& fifo) -> std::optional<decltype(call())> {
  using R = decltype(call());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(10s) == std::future_status::ready) return result.get();
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  result.wait();
  return std::nullopt;
}


// Entries of `dir` whose name starts with `prefix`.
std::vector<std::string> namesStartingWith(const stdfs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

TEST_F(Hostile, ProjectFilesThatAreFifosOrHugeAreRefusedAtOnce) {
  // A FIFO would hold the load for ever; 8 GiB of holes would be read into
  // memory. Both are refused before a byte is read, the project file with
  // a load error, the others kept aside as any unreadable file is (nothing
  // is lost: the FIFO or the huge file is still there, under its new name).
  for (std::string_view file : {ProjectFile, ScriptFile, ClipsFile, WorkflowFile, CommitFile}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(file) + (fifo ? " as a FIFO" : " as 8 GiB of holes"));
      store_ = ProjectStore::New(deps_);
      stdfs::remove_all(dir_ / "f");
      ASSERT_TRUE(writeSnapshot(path("f"), sample()));
      const std::string planted = path("f/" + std::string(file));
      stdfs::remove(planted);
      if (fifo) ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
      else sparse("f/" + std::string(file), off_t(8) << 30);

      auto load = answersPromptly([&] { return store_->LoadProject(bg_, path("f")); }, planted);
      ASSERT_TRUE(load) << "the load was still reading after 10 s";
      const std::string reason = fifo ? "not a regular file" : "file too large";
      std::string left = planted;
      if (file == ProjectFile) {
        ASSERT_FALSE(*load);
        EXPECT_EQ(load->error().message(), "store: reading " + planted + ": read " + planted + ": " + reason);
      } else {
        ASSERT_TRUE(*load) << load->error().message();
        auto kept = namesStartingWith(dir_ / "f", std::string(file) + ".unreadable-");
        ASSERT_EQ(kept.size(), 1u);
        left = kept[0];
        EXPECT_EQ(store_->GetProject(bg_)->Name, "demo");
      }
      struct stat st {};
      ASSERT_EQ(::lstat(left.c_str(), &st), 0);
      if (fifo) EXPECT_TRUE(S_ISFIFO(st.st_mode));
      else EXPECT_EQ(st.st_size, off_t(8) << 30);
    }
  }
}

TEST_F(Hostile, PointerThatIsAFifoOrHugeIsRefusedAtOnce) {
  ASSERT_TRUE(writeSnapshot(path("f"), sample()));
  const std::string pointer = pointerPath(path("config"));
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "8 GiB of holes");
    stdfs::create_directories(dir_ / "config/tavrel");
    stdfs::remove(pointer);
    if (fifo) ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0);
    else sparse("config/tavrel/last_project", off_t(8) << 30);
    auto last = answersPromptly([&] { return store_->LoadLast(bg_); }, pointer);
    ASSERT_TRUE(last) << "LoadLast was still reading after 10 s";
    ASSERT_FALSE(*last);
    EXPECT_EQ(last->error().message(), "store: reading last-project pointer: read " + pointer + ": " +
                                           (fifo ? "not a regular file" : "file too large"));
  }
}

#endif  // !_WIN32

TEST_F(Hostile, DeeplyNestedFilesAreDecodeErrorsNotCrashes) {
  ASSERT_TRUE(writeSnapshot(path("f"), sample()));
  put("f/script.json", std::string(1000000, '['));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));  // a bad script is tolerated
  EXPECT_TRUE(store_->GetScript(bg_)->Segments.empty());

  put("f/project.json", std::string(1000000, '[') + std::string(1000000, ']'));
  auto r = store_->LoadProject(bg_, path("f"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("json: exceeded max depth"), std::string::npos) << r.error().message();
}

#ifndef _WIN32  // FIFOs and devices where files belong: POSIX only
TEST_F(Hostile, DevicesAndFifosAreRefusedPromptly) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  for (const std::string& odd : {std::string("/dev/zero"), path("pipe"), path("")}) {
    SCOPED_TRACE(odd);
    auto id = store_->fileIdentity(odd);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "store: not a regular file: " + odd);

    auto s = sample();
    s.Project.VideoPath = odd;
    stdfs::remove_all(dir_ / "f");
    ASSERT_TRUE(writeSnapshot(path("f"), s));
    auto load = store_->LoadProject(bg_, path("f"));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(), "store: not a regular file: " + odd);
  }

  // A banner that is a FIFO or a device counts as no banner in identities;
  // the snapshot does not hang on it.
  ASSERT_TRUE(writeSnapshot(path("f"), sample()));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  for (const std::string& odd : {std::string("/dev/zero"), path("pipe")}) {
    auto p = project();
    p.Banner.ImagePath = odd;
    ASSERT_TRUE(store_->SetProject(bg_, p));
    auto snap = store_->GetSnapshot(bg_);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Clips.size(), 2u);
  }
}

#endif  // !_WIN32

TEST_F(Hostile, HashingStopsWhenTheCallerGivesUp) {
  const std::string big = sparse("big.bin", int64_t(64) << 30);
  auto [ctx, cancel] = Context::WithCancel(bg_);
  auto hashing = std::async(std::launch::async, [&, c = ctx] { return store_->fileIdentity(c, big); });
  // A second caller for the same path waits for the first hash and can
  // give up on its own.
  auto [other, cancelOther] = Context::WithCancel(bg_);
  auto waiting = std::async(std::launch::async, [&, c = other] { return store_->fileIdentity(c, big); });
  std::this_thread::sleep_for(200ms);
  cancelOther();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrCanceled));
  EXPECT_EQ(hashing.wait_for(0s), std::future_status::timeout) << "64 GiB hashed in 200 ms?";
  cancel();
  auto h = hashing.get();
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), ErrCanceled));

  // Nothing was cached by the abandoned hash; a small file hashes as usual.
  put("small.bin", "abc");
  EXPECT_EQ(store_->fileIdentity(bg_, path("small.bin")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Hostile, ReadersDoNotWaitForAnUnrelatedHash) {
  ASSERT_TRUE(writeSnapshot(path("f"), sample()));
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  // The banner is hashed while small, then grows to 64 GiB of holes: the
  // next snapshot has to hash it again, for many seconds.
  put("banner.png", "png");
  auto p = project();
  p.Banner.ImagePath = path("banner.png");
  ASSERT_TRUE(store_->SetProject(bg_, p));
  sparse("banner.png", int64_t(64) << 30);

  auto [ctx, cancel] = Context::WithCancel(bg_);
  auto snapshot = std::async(std::launch::async, [&, c = ctx] { return store_->GetSnapshot(c); });
  std::this_thread::sleep_for(200ms);
  // While the snapshot hashes the banner, plain reads and commits go on.
  EXPECT_TRUE(store_->GetProject(bg_));
  EXPECT_TRUE(store_->GetClips(bg_));
  auto q = *store_->GetProject(bg_);
  q.Name = "renamed";
  q.Banner.ImagePath.clear();
  EXPECT_TRUE(store_->SetProject(bg_, q));
  EXPECT_EQ(snapshot.wait_for(0s), std::future_status::timeout) << "64 GiB hashed in 200 ms?";
  cancel();
  auto given = snapshot.get();
  ASSERT_FALSE(given);  // NeedsRender would be unknown
  EXPECT_TRUE(errors::Is(given.error(), ErrCanceled));
  EXPECT_EQ(store_->GetProject(bg_)->Name, "renamed");
}

TEST_F(Hostile, MissingSourceIsUnavailableNotChanged) {
  const auto s = sample();
  const std::string id = s.Workflow.SourceIdentity;
  ASSERT_TRUE(writeSnapshot(path("f"), s));
  stdfs::rename(dir_ / "video.mp4", dir_ / "video.away");

  // Start-up and shutdown: load, then save.
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  ASSERT_TRUE(store_->SaveAll(bg_));
  EXPECT_EQ(json::Unmarshal<model::Script>(get("f/script.json"))->Segments.size(), 2u);
  EXPECT_EQ(json::Unmarshal<std::vector<model::Clip>>(get("f/clips.json"))->size(), 2u);
  EXPECT_EQ(store_->GetWorkflow(bg_)->SourceIdentity, id);
  EXPECT_EQ(json::Unmarshal<model::WorkflowState>(get("f/workflow.json"))->SourceIdentity, id);

  // The page writes the same settings back: still kept.
  ASSERT_TRUE(store_->SetProject(bg_, *store_->GetProject(bg_)));
  EXPECT_EQ(store_->GetClips(bg_)->size(), 2u);
  EXPECT_EQ(store_->GetWorkflow(bg_)->SourceIdentity, id);

  // A stage that needs the file says so.
  ASSERT_TRUE(store_->StartRenderClip(bg_, 0));
  store_->WaitIdle();
  auto w = store_->GetWorkflow(bg_).value();
  EXPECT_EQ(w.Phase, model::PhaseError);
  EXPECT_EQ(w.Error, "store: source video not found: " + path("video.mp4"));
  EXPECT_TRUE(renderer_->rendered().empty());

  // Back unchanged: everything is current again.
  stdfs::rename(dir_ / "video.away", dir_ / "video.mp4");
  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  EXPECT_EQ(store_->GetScript(bg_)->Segments.size(), 2u);
  EXPECT_EQ(store_->GetWorkflow(bg_)->SourceIdentity, id);
}

TEST_F(Hostile, ChangedOrNewSourceStillDiscards) {
  struct Case {
    const char* name;
    bool otherContent;  // the source is rewritten between save and load
    bool viaSetProject;  // the user then picks a path that does not exist
  } cases[] = {
      {"other content at the same path", true, false},
      {"a new path that is missing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = ProjectStore::New(deps_);
    put("video.mp4", "video-one");
    stdfs::remove_all(dir_ / "f");
    ASSERT_TRUE(writeSnapshot(path("f"), sample()));
    if (c.otherContent) put("video.mp4", "another video");
    ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
    if (c.viaSetProject) {
      ASSERT_EQ(store_->GetClips(bg_)->size(), 2u);
      auto p = *store_->GetProject(bg_);
      p.VideoPath = path("elsewhere.mp4");
      ASSERT_TRUE(store_->SetProject(bg_, p));
      EXPECT_EQ(store_->GetWorkflow(bg_)->SourceIdentity, "missing:" + path("elsewhere.mp4"));
    }
    EXPECT_TRUE(store_->GetClips(bg_)->empty());
    EXPECT_TRUE(store_->GetScript(bg_)->Segments.empty());
  }
}

TEST_F(Hostile, LoadEventCarriesTheFileCheckedNeedsRender) {
  auto s = sample();
  for (auto& c : s.Clips) {
    c.Status = std::string(model::ClipDone);
    c.OutputPath = path(fmt::format("f/rendered/clip_{:03d}.mp4", c.Index));
    c.RenderedFingerprint = store_->renderIdentity(s.Workflow.SourceIdentity, c, s.Project);
  }
  ASSERT_TRUE(writeSnapshot(path("f"), s));
  put("f/rendered/clip_001.mp4", "mp4");  // clip 0's output was deleted

  ASSERT_TRUE(store_->LoadProject(bg_, path("f")));
  auto event = emitter_->last<model::StateEvent<std::vector<model::Clip>>>("clips:updated").Data;
  auto snap = store_->GetSnapshot(bg_).value();
  ASSERT_EQ(event.size(), 2u);
  EXPECT_TRUE(snap.Clips[0].NeedsRender);
  EXPECT_FALSE(snap.Clips[1].NeedsRender);
  EXPECT_EQ(event[0].NeedsRender, snap.Clips[0].NeedsRender);
  EXPECT_EQ(event[1].NeedsRender, snap.Clips[1].NeedsRender);
}

TEST_F(Hostile, StageFinishedLogsAnErrorOnlyOnFailure) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("store: stage finished") != std::string_view::npos) lines.emplace_back(line);
  });
  ASSERT_TRUE(store_->SetProject(bg_, project()));
  ASSERT_TRUE(store_->SetScript(bg_, sample().Script));
  ASSERT_TRUE(store_->SetClips(bg_, sample().Clips));
  ASSERT_TRUE(store_->StartRenderClip(bg_, 0));
  store_->WaitIdle();
  renderer_->failIndex = 1;
  ASSERT_TRUE(store_->StartRenderClip(bg_, 1));
  store_->WaitIdle();
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("error="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("error=\"renderer: clip 1 failed\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tavrel::store
