// Links planted in a project folder that another user shares: every name
// the program writes there, planted as a link to something outside, is
// replaced or refused, never written through. The real store, ffmpeg and
// renderer run a whole project: creation, extraction, a render, an export.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../store/fixture.hpp"
#include "base/fs.hpp"
#include "media/media.hpp"
#include "render/subfiles.hpp"
#include "store/persist.hpp"
#include "store/store.hpp"
#include "tools.hpp"

namespace tavrel::faults {
namespace {

namespace stdfs = std::filesystem;
using store::testing::RecordingEmitter;

std::string makeTemp(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A 3 s source with sound, made once per test program.
const std::string& source() {
  static const std::string path = [] {
    const std::string dir = makeTemp("links-media");
    const std::string video = dir + "/source.mp4";
    auto out = media::ExecRunner()->Output(
        Context::Background(), "test", "",
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return video;
  }();
  return path;
}

std::string slurp(const std::string& path) { return fs::readFile(path).value_or("<unreadable>"); }

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTemp("links");
    project_ = root_ + "/proj";
    outside_ = root_ + "/victim";
    ASSERT_TRUE(fs::mkdirAll(project_ + "/rendered"));
    ASSERT_TRUE(fs::mkdirAll(outside_ + "/Videos"));
    std::ofstream(outside_ + "/precious.txt") << "precious";
    (void)source();
  }
  void TearDown() override {
    store_.reset();
    (void)fs::removeAll(root_);
  }

  std::unique_ptr<store::ProjectStore> newStore() {
    auto mp4 = media::MP4("ffmpeg", "ffprobe", media::ExecRunner());
    store::Deps d;
    d.Emitter = emitter_;
    d.ConfigDir = root_ + "/config";
    d.Renderer = std::make_shared<RealRenderer>(mp4);
    d.Audio = std::make_shared<RealAudio>(mp4);
    d.Transcriber = std::make_shared<FixedTranscriber>();
    return store::ProjectStore::New(d);
  }

  // The job's error message, or empty when it succeeded.
  std::string runJob(const std::function<Result<void>()>& start) {
    emitter_->clear();
    auto started = start();
    if (!started) return "start: " + started.error().message();
    store_->WaitIdle();
    for (const auto& t : emitter_->topics())
      if (t == "job:error") return emitter_->last<store::JobError>("job:error").Message;
    return {};
  }

  // What a user does with a project: creates it, extracts the script,
  // renders a clip and exports the transcript. Returns the render's error.
  std::string useProject() {
    store_ = newStore();
    const Context bg;
    auto p = model::DefaultProject(project_);
    p.Name = "links";
    p.VideoPath = source();
    p.TargetTimeSec = 1;
    EXPECT_TRUE(store_->SetProject(bg, p));
    EXPECT_EQ(runJob([&] { return store_->StartStage(bg, std::string(model::StageExtraction)); }), "");
    auto script = store_->GetScript(bg).value();
    EXPECT_EQ(script.Segments.size(), 3u);
    model::Clip c;
    c.Index = 0;
    c.StartMs = 0;
    c.EndMs = 1000;
    c.Segments = {script.Segments.at(0)};
    c.Status = std::string(model::ClipPending);
    EXPECT_TRUE(store_->SetClips(bg, {c}));
    const std::string renderError = runJob([&] { return store_->StartRenderClip(bg, 0); });
    EXPECT_TRUE(render::ExportScript(script, render::SubtitleFormat::SRT, project_ + "/transcript.srt"));
    EXPECT_TRUE(store_->SaveAll(bg));
    return renderError;
  }

  std::string root_, project_, outside_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::unique_ptr<store::ProjectStore> store_;
};

TEST_F(PlantedLinks, EveryWrittenNameReplacesOrRefusesALinkAndNeverWritesThrough) {
  struct Case {
    std::string name;  // inside the project folder
    bool folder;       // a link to a folder outside instead of a file
  } cases[] = {
      {"audio.wav", false},       {"project.json", false},        {"script.json", false},
      {"clips.json", false},      {"workflow.json", false},       {".commit.json", false},
      {"rendered", true},         {"rendered/clip_000.mp4", false}, {"rendered/clip_000.ass", false},
      {"rendered/clip_000.srt", false}, {"rendered/clip_000.vtt", false}, {"transcript.srt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::removeAll(project_);
    ASSERT_TRUE(fs::mkdirAll(project_ + (c.folder ? "" : "/rendered")));
    const std::string planted = project_ + "/" + c.name;
    const std::string target = c.folder ? outside_ + "/Videos" : outside_ + "/precious.txt";
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);

    const std::string renderError = useProject();

    EXPECT_TRUE(slurp(outside_ + "/precious.txt") == "precious") << "the file outside was written through the link";
    EXPECT_TRUE(stdfs::is_empty(outside_ + "/Videos")) << "written into the folder a link points at";
    if (c.folder) {
      // A folder the program writes into is refused when it is a link.
      const std::string refused = "renderer: creating " + planted + ": " + planted +
                                  " is not a folder of this user (a link or a file is in its place)";
      EXPECT_EQ(renderError, refused);
      EXPECT_EQ(store_->GetClips(Context()).value().at(0).Error, refused);
      EXPECT_TRUE(isLink(planted));
    } else {
      EXPECT_EQ(renderError, "");
      // The link was replaced by the program's own file (the journal is
      // gone after the commit, as always).
      EXPECT_FALSE(isLink(planted));
      if (c.name != ".commit.json") {
        EXPECT_TRUE(stdfs::is_regular_file(planted));
      }
    }
  }
}

TEST_F(PlantedLinks, AudioIsPrivateLikeTheProjectFilesAndClipsStayShareable) {
  ASSERT_EQ(useProject(), "");
  // The extracted audio is the user's speech: as private as the project
  // files. Rendered clips and their subtitles are output made to be shared.
  for (const char* f : {"audio.wav", "project.json", "script.json", "clips.json", "workflow.json"})
    EXPECT_EQ(modeOf(project_ + "/" + f), 0600u) << f;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* f : {"clip_000.mp4", "clip_000.srt", "clip_000.vtt", "clip_000.ass"})
    EXPECT_EQ(modeOf(project_ + "/rendered/" + f), 0644u & ~mask) << f;
  // No private folder of the extraction or the render is left.
  for (const auto& e : stdfs::directory_iterator(project_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".audio.wav.tmp-")) << e.path();
  for (const auto& e : stdfs::directory_iterator(project_ + "/rendered"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".render-")) << e.path();
}

}  // namespace
}  // namespace tavrel::faults
