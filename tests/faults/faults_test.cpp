// Faults injected into whole renders and extractions of a real project:
// a small filesystem that fills, an ffmpeg that exits 0 after writing junk
// or nothing, a cancel in the middle, and SIGKILL of the program at a
// random moment. After each:
//   - no earlier good clip file is replaced by a worse one;
//   - no clip is left "rendering", and what the store shows is what a
//     fresh load of the folder shows;
//   - a job error is in the user's terms (no temporary file names);
//   - once the fault is gone, the same job succeeds.
//
// The small filesystem is a tmpfs mounted for the test (CI runs as root),
// else a preloaded shim that fails writes with ENOSPC (SmallDisk); with
// neither, the suite is skipped with the reason.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "../store/fixture.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "media/media.hpp"
#include "store/persist.hpp"
#include "store/store.hpp"
#include "tools.hpp"

namespace tavrel::faults {
namespace {

using namespace std::chrono_literals;
using store::testing::RecordingEmitter;

std::string makeTemp(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string mustRun(const std::vector<std::string>& args) {
  auto out = media::ExecRunner()->Output(Context::Background(), "test", "", args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

// Made once per test program: a 4 s source with sound, and what a failing
// ffmpeg leaves behind: an MP4 whose index was never written.
struct Media {
  std::string dir, video, noIndex;
  Media() {
    dir = makeTemp("faults-media");
    video = dir + "/source.mp4";
    mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f",
             "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video});
    noIndex = dir + "/noindex.mp4";
    mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", noIndex});
    auto bytes = fs::readFile(noIndex).value();
    const size_t moov = bytes.find("moov");
    std::ofstream(noIndex, std::ios::binary | std::ios::trunc) << bytes.substr(0, moov - 4);
  }
  ~Media() { (void)fs::removeAll(dir); }
};

const Media& media() {
  static Media m;
  return m;
}

// Whether `path` holds a finished clip of about `ms` (the media layer's own
// check, with the real ffprobe).
testing::AssertionResult goodClip(const std::string& path, int64_t ms) {
  auto checked = media::NewForPaths("ffmpeg", "ffprobe").CheckRendered(Context::Background(), path, ms);
  if (checked) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << ": " << checked.error().message();
}

// Pids of live processes (not the test itself) whose command line mentions
// `text`.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    auto cmdline = fs::readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (!cmdline || cmdline->find(text) == std::string::npos) continue;
    auto stat = fs::readFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t paren = stat ? stat->rfind(')') : std::string::npos;
    if (paren != std::string::npos && stat->substr(paren + 2, 1) == "Z") continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A small filesystem of a few megabytes, filled on request with a filler
// file: a tmpfs where the test may mount one (as root), else the preloaded
// small-disk shim (writes under the folder fail with ENOSPC once the files
// there hold its capacity). TAVREL_FAULTS_NO_MOUNT=1 makes it use the
// shim even as root.
class SmallDisk {
 public:
  ~SmallDisk() { unmount(); }
  bool mount(const std::string& dir, size_t bytes, std::string* why) {
    dir_ = dir;
    bytes_ = bytes;
    (void)fs::mkdirAll(dir, 0755);
    const char* noMount = std::getenv("TAVREL_FAULTS_NO_MOUNT");
    std::string mountWhy = "not tried (TAVREL_FAULTS_NO_MOUNT)";
    if (!(noMount && std::string(noMount) == "1")) {
      const std::string opts = "size=" + std::to_string(bytes);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
        mounted_ = true;
        return true;
      }
      mountWhy = std::strerror(errno);
    }
    if (::dlsym(RTLD_DEFAULT, "tavrel_small_disk_shim") == nullptr) {
      *why = "no small filesystem: a tmpfs mount failed (" + mountWhy +
             ") and the small-disk shim is not preloaded (run the suite through ctest)";
      return false;
    }
    // Set before any thread of the test starts; inherited by every child.
    ::setenv("TAVREL_SMALL_DISK", dir.c_str(), 1);
    ::setenv("TAVREL_SMALL_DISK_BYTES", std::to_string(bytes).c_str(), 1);
    shimmed_ = true;
    return true;
  }
  void unmount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (shimmed_) {
      ::unsetenv("TAVREL_SMALL_DISK");
      ::unsetenv("TAVREL_SMALL_DISK_BYTES");
    }
    mounted_ = shimmed_ = false;
  }
  size_t available() const {
    if (shimmed_) {
      size_t used = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
        if (e.is_regular_file(ec)) used += e.file_size(ec);
      }
      return used < bytes_ ? bytes_ - used : 0;
    }
    struct statvfs st {};
    ::statvfs(dir_.c_str(), &st);
    return static_cast<size_t>(st.f_bavail) * st.f_frsize;
  }
  // Leaves about `bytes` free.
  void leaveFree(size_t bytes) {
    const std::string filler = dir_ + "/filler";
    const size_t avail = available();
    if (avail <= bytes) return;
    std::ofstream(filler, std::ios::binary | std::ios::app) << std::string(avail - bytes, 'f');
    if (bytes == 0) {
      // Whatever page is left.
      std::ofstream(filler, std::ios::binary | std::ios::app) << std::string(65536, 'f');
    }
  }
  void freeUp() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  size_t bytes_ = 0;
  bool mounted_ = false;
  bool shimmed_ = false;
};

struct ClipView {
  int64_t index;
  std::string status, outputPath, error;
  bool needsRender;
  bool operator==(const ClipView&) const = default;
};

void PrintTo(const ClipView& c, std::ostream* os) {
  *os << "{" << c.index << " " << c.status << " " << c.outputPath << " needsRender=" << c.needsRender << " error="
      << c.error << "}";
}

std::vector<ClipView> viewOf(const model::StateSnapshot& s) {
  std::vector<ClipView> out;
  for (const auto& c : s.Clips) out.push_back({c.Index, c.Status, c.OutputPath, c.Error, c.NeedsRender});
  return out;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTemp("faults");
    project_ = root_ + "/disk/proj";
    std::string why;
    if (!disk_.mount(root_ + "/disk", 8 << 20, &why)) GTEST_SKIP() << why;
    (void)media();
  }
  void TearDown() override {
    store_.reset();
    disk_.unmount();
    (void)fs::removeAll(root_);
  }

  std::unique_ptr<store::ProjectStore> newStore(const std::string& ffmpeg = "ffmpeg") {
    auto mp4 = media::MP4(ffmpeg, "ffprobe", media::ExecRunner());
    store::Deps d;
    d.Emitter = emitter_;
    d.ConfigDir = root_ + "/config";
    d.Renderer = std::make_shared<RealRenderer>(mp4);
    d.Audio = std::make_shared<RealAudio>(mp4);
    d.Transcriber = std::make_shared<FixedTranscriber>();
    return store::ProjectStore::New(d);
  }

  // A project with three one-second clips whose first is rendered (the
  // earlier good file), and a script of its own.
  void seed() {
    store_ = newStore();
    const Context bg;
    auto p = model::DefaultProject(project_);
    p.Name = "faults";
    p.VideoPath = media().video;
    p.TargetTimeSec = 1;
    ASSERT_TRUE(store_->SetProject(bg, p));
    model::Script script;
    script.Segments = {{"", 0, 900, "seed one"}, {"", 1000, 1900, "seed two"}, {"", 2000, 2900, "seed three"}};
    ASSERT_TRUE(store_->SetScript(bg, script));
    std::vector<model::Clip> clips;
    for (int64_t i = 0; i < 3; ++i) {
      model::Clip c;
      c.Index = i;
      c.StartMs = i * 1000;
      c.EndMs = i * 1000 + 1000;
      c.Segments = {store_->GetScript(bg)->Segments[size_t(i)]};
      c.Status = std::string(model::ClipPending);
      clips.push_back(c);
    }
    ASSERT_TRUE(store_->SetClips(bg, clips));
    ASSERT_TRUE(store_->StartRenderClip(bg, 0));
    store_->WaitIdle();
    auto snap = store_->GetSnapshot(bg).value();
    ASSERT_EQ(snap.Clips[0].Status, model::ClipDone) << snap.Clips[0].Error;
    earlierPath_ = snap.Clips[0].OutputPath;
    earlier_ = fs::readFile(earlierPath_).value();
    seedScript_ = snap.Script;
  }

  // Runs `body` once per case (each with a `name`), each on a freshly
  // seeded project that is removed afterwards; failures name the case, and
  // a fatal one ends the loop.
  template <class Case, class Body>
  void eachOnASeededProject(const std::vector<Case>& cases, Body body) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      seed();
      if (HasFatalFailure()) return;
      body(c);
      if (HasFatalFailure()) return;
      store_.reset();
      (void)fs::removeAll(project_);
    }
  }

  // Puts the project back into a fresh store whose ffmpeg is a shell
  // script running `body`.
  void useFfmpegStandIn(const std::string& body) {
    store_.reset();
    const std::string standIn = root_ + "/ffmpeg-standin";
    std::ofstream(standIn) << "#!/bin/sh\n" << body;
    ::chmod(standIn.c_str(), 0755);
    store_ = newStore(standIn);
    ASSERT_TRUE(store_->LoadProject(Context(), project_));
  }

  // The fault of a case: an ffmpeg stand-in running `standIn` when it is
  // set, else a disk left with about `free` bytes.
  void injectFault(size_t free, const std::string& standIn) {
    if (!standIn.empty()) return useFfmpegStandIn(standIn);
    disk_.leaveFree(free);
  }

  // Rounds in each of which the child program runs `stage` and is killed
  // at a random moment up to `latest` after its job started; after each
  // kill the project is settled (expectSettledAfterKill) and `check` runs.
  void killRounds(const std::string& stage, int rounds, std::chrono::microseconds latest,
                  const std::function<void()>& check = {}) {
    seed();
    store_.reset();
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int64_t> delayUs(0, latest.count());
    for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
      const auto us = delayUs(rng);
      SCOPED_TRACE(testing::Message() << "round " << round << ", killed " << us << " us after the start");
      killChildDuring(stage, std::chrono::microseconds(us));
      expectSettledAfterKill();
      if (check) check();
    }
  }

  // Starts `stage` and waits for the job; returns its error message, or
  // empty when it succeeded.
  std::string runStage(store::ProjectStore& s, const std::string& stage) {
    return runJob(s, [&] { return s.StartStage(Context(), stage); });
  }
  std::string runJob(store::ProjectStore& s, const std::function<Result<void>()>& start) {
    emitter_->clear();
    auto started = start();
    if (!started) return "start: " + started.error().message();
    s.WaitIdle();
    for (const auto& t : emitter_->topics()) {
      if (t == "job:error") return emitter_->last<store::JobError>("job:error").Message;
    }
    return {};
  }

  // What the store shows agrees with a fresh load of the folder, and no
  // clip is left "rendering".
  void expectAgreesWithDisk(store::ProjectStore& s) {
    const auto shown = s.GetSnapshot(Context()).value();
    for (const auto& c : shown.Clips) EXPECT_NE(c.Status, model::ClipRendering) << "clip " << c.Index;
    auto fresh = store::ProjectStore::New(store::testing::deps(nullptr, root_ + "/config-fresh"));
    ASSERT_TRUE(fresh->LoadProject(Context(), project_));
    const auto loaded = fresh->GetSnapshot(Context()).value();
    EXPECT_EQ(viewOf(shown), viewOf(loaded));
    EXPECT_EQ(shown.Script, loaded.Script);
  }

  // The earlier file of clip 1 is still a good clip, and every clip shown
  // as done has one.
  void expectNoWorseFiles(store::ProjectStore& s) {
    EXPECT_TRUE(goodClip(earlierPath_, 1000));
    const auto shown = s.GetSnapshot(Context()).value();
    for (const auto& c : shown.Clips) {
      if (c.Status == model::ClipDone) {
        EXPECT_TRUE(goodClip(c.OutputPath, 1000)) << "clip " << c.Index;
      }
    }
  }

  // With the fault gone, rendering every clip succeeds.
  void expectRetrySucceeds() {
    store_ = newStore();
    ASSERT_TRUE(store_->LoadProject(Context(), project_));
    EXPECT_EQ(runStage(*store_, "rendering"), "");
    const auto snap = store_->GetSnapshot(Context()).value();
    for (const auto& c : snap.Clips) {
      EXPECT_EQ(c.Status, model::ClipDone) << "clip " << c.Index << ": " << c.Error;
      EXPECT_FALSE(c.NeedsRender) << "clip " << c.Index;
      EXPECT_TRUE(goodClip(c.OutputPath, 1000));
    }
  }

  // Spawns the child program for `stage` and kills it `after` its job has
  // started; returns once it is reaped.
  void killChildDuring(const std::string& stage, std::chrono::microseconds after) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(ready[1], 1);
      ::close(ready[0]);
      // One clip at a time, so that a render lasts past the latest kill.
      ::setenv("TAVREL_RENDER_JOBS", "1", 1);
      const std::string config = root_ + "/config-child";
      ::execl(FAULTS_CHILD, FAULTS_CHILD, stage.c_str(), project_.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    const bool started = ::poll(&pfd, 1, 30000) == 1;
    std::this_thread::sleep_for(after);
    ::kill(pid, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the child started no job within 30 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << WEXITSTATUS(status);
  }

  // What a load after a kill guarantees: nothing the program started
  // still runs on the project, no clip reads "rendering", and an earlier
  // file that is intact and current is "done" and ready.
  void expectSettledAfterKill() {
    // Children die with the program (the kernel kills them at once); an
    // ffmpeg left running would go on with its clip for seconds.
    std::vector<pid_t> left;
    for (int i = 0; i < 50; ++i) {
      left = processesMentioning(project_);
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes still work on the project, e.g. pid " << left.front();
    for (pid_t p : left) ::kill(p, SIGKILL);

    auto fresh = store::ProjectStore::New(store::testing::deps(nullptr, root_ + "/config-fresh"));
    ASSERT_TRUE(fresh->LoadProject(Context(), project_));
    const auto loaded = fresh->GetSnapshot(Context()).value();
    ASSERT_EQ(loaded.Clips.size(), 3u);
    for (const auto& c : loaded.Clips) {
      EXPECT_NE(c.Status, model::ClipRendering) << "clip " << c.Index;
      if (c.Status == model::ClipDone) {
        EXPECT_TRUE(goodClip(c.OutputPath, 1000)) << "clip " << c.Index;
      }
    }
    EXPECT_EQ(loaded.Clips[0].Status, model::ClipDone);
    EXPECT_FALSE(loaded.Clips[0].NeedsRender);
    EXPECT_TRUE(goodClip(earlierPath_, 1000));
  }

  std::string root_, project_;
  SmallDisk disk_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::unique_ptr<store::ProjectStore> store_;
  std::string earlierPath_, earlier_;
  model::Script seedScript_;
};

void expectUserTerms(const std::string& message) {
  EXPECT_EQ(message.find(".tmp-"), std::string::npos) << message;
  EXPECT_EQ(message.find(std::string(store::CommitFile)), std::string::npos) << message;
  if (message.find("while saving") != std::string::npos) {
    EXPECT_NE(message.find("no space left on device while saving "), std::string::npos) << message;
  }
}

TEST_F(Faults, RenderOnAFullDiskKeepsTheEarlierClip) {
  const std::string filler = root_ + "/disk/filler";
  struct Case {
    std::string name;
    size_t free;
    std::string standIn;  // body of an ffmpeg stand-in; "" for the real one
    std::string error;    // expected part of the job error; "" for any
    bool oneClip = false; // render clip 1 alone instead of all
  };
  // It runs in the render's private folder: the subtitle files there go
  // first, so that removing that folder afterwards frees no room for the
  // store's save of the failure.
  const std::string fillingStandIn =
      "rm -f -- *.ass *.srt *.vtt\nhead -c 64000000 /dev/zero 2>/dev/null > '" + filler +
      "'\necho 'No space left on device' >&2\nexit 1\n";
  const std::vector<Case> cases = {
      // Not even the job's start can be saved.
      {"no room at all", 0, "", "store: no space left on device while saving the project"},
      // The project files fit, the videos do not.
      {"room for the project files only", 48 << 10, "", ""},
      {"room for about one clip", 200 << 10, "", ""},
      // The clips started (saved); then the disk fills while ffmpeg works,
      // and the save of a failure fails. Which clip's save meets the full
      // disk first depends on how the parallel renders interleave.
      {"the disk fills during the render", 0, fillingStandIn, "store: no space left on device while saving clip "},
      // The render's own failure comes first, then the failed save.
      {"the disk fills during a one-clip render", 0, fillingStandIn,
       "renderer: clip 0: media: the disk is full: ffmpeg render failed (exit 1): No space left on device\n"
       "store: no space left on device while saving clip 1",
       true},
  };
  eachOnASeededProject(cases, [&](const Case& c) {
    ASSERT_NO_FATAL_FAILURE(injectFault(c.free, c.standIn));
    const std::string error = c.oneClip ? runJob(*store_, [&] { return store_->StartRenderClip(Context(), 0); })
                                        : runJob(*store_, [&] { return store_->StartRerenderAll(Context()); });
    expectUserTerms(error);
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    expectNoWorseFiles(*store_);
    disk_.freeUp();
    expectAgreesWithDisk(*store_);
    expectRetrySucceeds();
  });
}

TEST_F(Faults, ExtractionOnAFullDiskLeavesNoPartialAudio) {
  std::mutex logMu;
  std::vector<std::string> logLines;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logLines.emplace_back(line);
  });
  const std::string filler = root_ + "/disk/filler";
  struct Case {
    std::string name;
    size_t free;
    std::string standIn;  // body of an ffmpeg stand-in; "" for the real one
    std::string error;    // expected start of the job error
  };
  // The audio needs 128 KB.
  const std::vector<Case> cases = {
      // ffmpeg exits 0, but says its last writes failed: the disk is full.
      {"room for a part of the audio", 48 << 10, "",
       "store: extracting audio: media: the disk is full: ffmpeg extract-audio failed (exit 0): "},
      // ffmpeg fails; the disk stays full, so the job's closing save fails
      // too, later.
      {"the disk fills during the extraction", 0,
       "for a; do out=\"$a\"; done\nhead -c 4096 /dev/zero > \"$out\"\nhead -c 64000000 /dev/zero 2>/dev/null > '" + filler +
           "'\necho 'audio.wav: No space left on device' >&2\nexit 1\n",
       "store: extracting audio: media: the disk is full: ffmpeg extract-audio failed (exit 1): audio.wav: No space left "
       "on device"},
  };
  eachOnASeededProject(cases, [&](const Case& c) {
    ASSERT_NO_FATAL_FAILURE(injectFault(c.free, c.standIn));
    {
      std::lock_guard lock(logMu);
      logLines.clear();
    }
    const std::string error = runStage(*store_, "extraction");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    expectUserTerms(error);
    EXPECT_FALSE(fs::exists(project_ + "/" + std::string(store::AudioFile)));
    EXPECT_EQ(store_->GetWorkflow(Context())->Error, error);
    {
      std::lock_guard lock(logMu);
      bool logged = false;
      for (const auto& l : logLines) logged |= l.find(c.error) != std::string::npos;
      EXPECT_TRUE(logged) << "the extraction failure is not in the log";
    }
    EXPECT_EQ(store_->GetScript(Context()).value(), seedScript_);
    disk_.freeUp();
    expectAgreesWithDisk(*store_);
    store_ = newStore();
    ASSERT_TRUE(store_->LoadProject(Context(), project_));
    EXPECT_EQ(runStage(*store_, "extraction"), "");
    EXPECT_TRUE(fs::exists(project_ + "/" + std::string(store::AudioFile)));
    EXPECT_EQ(store_->GetScript(Context())->Segments.front().Text, "first words");
  });
  log::SetOutput(nullptr);
}

TEST_F(Faults, FfmpegThatExitsZeroIsNotTrusted) {
  struct Case {
    std::string name;
    std::string leaves;  // shell command run with the output path as $out
  };
  const std::vector<Case> cases = {
      {"junk", "head -c 20000 /dev/urandom > \"$out\""},
      {"nothing", ":"},
      {"an MP4 without its index", "cp '" + media().noIndex + "' \"$out\""},
  };
  eachOnASeededProject(cases, [&](const Case& c) {
    ASSERT_NO_FATAL_FAILURE(
        useFfmpegStandIn("for a; do out=\"$a\"; done\n" + c.leaves + "\necho frame=25\necho progress=end\nexit 0\n"));
    EXPECT_EQ(runJob(*store_, [&] { return store_->StartRerenderAll(Context()); }), "");
    const auto snap = store_->GetSnapshot(Context()).value();
    for (const auto& clip : snap.Clips) {
      EXPECT_EQ(clip.Status, model::ClipFailed) << "clip " << clip.Index;
      EXPECT_NE(clip.Error.find("ffmpeg: rendered file is unreadable: "), std::string::npos) << clip.Error;
    }
    EXPECT_EQ(fs::readFile(earlierPath_).value(), earlier_);
    expectAgreesWithDisk(*store_);
    expectRetrySucceeds();
  });
}

TEST_F(Faults, CancelledClipReturnsToItsEarlierState) {
  struct Case {
    std::string name;
    std::function<Result<void>(store::ProjectStore&)> start;
  };
  const std::vector<Case> cases = {
      {"re-render all", [](store::ProjectStore& s) { return s.StartRerenderAll(Context()); }},
      {"render one clip", [](store::ProjectStore& s) { return s.StartRenderClip(Context(), 0); }},
  };
  eachOnASeededProject(cases, [&](const Case& c) {
    const auto before = store_->GetSnapshot(Context()).value();
    ASSERT_TRUE(c.start(*store_));
    bool rendering = false;
    for (int i = 0; i < 1000 && !rendering; ++i) {
      rendering = store_->GetClips(Context()).value()[0].Status == model::ClipRendering;
      if (!rendering) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(rendering);
    ASSERT_TRUE(store_->CancelJob(Context()));
    store_->WaitIdle();
    const auto after = store_->GetSnapshot(Context()).value();
    ASSERT_EQ(after.Workflow.Phase, model::PhaseCancelled);
    for (size_t i = 0; i < after.Clips.size(); ++i) {
      const auto& clip = after.Clips[i];
      EXPECT_NE(clip.Status, model::ClipFailed) << "clip " << clip.Index << ": " << clip.Error;
      EXPECT_NE(clip.Status, model::ClipRendering) << "clip " << clip.Index;
      if (clip.Status != model::ClipDone) {
        EXPECT_EQ(clip, before.Clips[i]);
      }
    }
    EXPECT_EQ(after.Clips[0].Status, model::ClipDone);
    EXPECT_FALSE(after.Clips[0].NeedsRender);
    EXPECT_TRUE(goodClip(earlierPath_, 1000));
    expectAgreesWithDisk(*store_);
  });
}

// A round kills the program at a random moment of rendering all three
// clips (clip 1 first, whose earlier file is good).
TEST_F(Faults, KillDuringRender) {
  ASSERT_NO_FATAL_FAILURE(killRounds("render", 4, 1500ms));
  expectRetrySucceeds();
}

// A round kills the program at a random moment of an extraction (audio,
// then a transcription that takes a while): the earlier script and clips
// stay.
TEST_F(Faults, KillDuringExtraction) {
  ASSERT_NO_FATAL_FAILURE(killRounds("extract", 3, 400ms, [&] {
    auto fresh = store::ProjectStore::New(store::testing::deps(nullptr, root_ + "/config-fresh"));
    ASSERT_TRUE(fresh->LoadProject(Context(), project_));
    EXPECT_EQ(fresh->GetScript(Context()).value(), seedScript_);
  }));
  store_ = newStore();
  ASSERT_TRUE(store_->LoadProject(Context(), project_));
  EXPECT_EQ(runStage(*store_, "extraction"), "");
  EXPECT_EQ(store_->GetScript(Context())->Segments.front().Text, "first words");
}

}  // namespace
}  // namespace tavrel::faults
