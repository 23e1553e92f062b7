// The whole job on one machine: a spoken video goes through the real
// program (headless, over its bridge) and the real service: sign-in,
// extraction with transcription and cleaning, splitting and rendering.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "fixture.hpp"
#include "model/model.hpp"
#include "bridge/bridge.hpp"

namespace tavrel::service::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Plays a synthesised talk through the whole chain and judges the result by its cues and by the
// pixels of the rendered clips. A service runs inside the test process, and Program starts the
// application as a child pointed at that service's address. The test must wait for the child's URL
// file before it can call anything, since port and token come from there. It then signs in, stores
// a project, starts a run and acknowledges stages until the run ends. The last snapshot it polled
// supplies the script and clips that the remaining checks read.
const std::string kSpeech =
    "Good morning and welcome to the show. Today we are going to talk about the weather and the news. "
    "It will be sunny in the morning and there may be some rain in the afternoon. "
    "Please remember to take an umbrella when you leave the house. "
    "The city council has decided to open a new park near the river. "
    "The children from the local school will plant the first trees next week. "
    "Tomorrow we will talk about music, books and films. "
    "That is all for today. Thank you for listening, and we hope to see you again next time.";

// The program under test, headless, with private folders.
class Program {
 public:
  // Forks and replaces the child with the real binary, whose folders, home and service address all
  // lie in environment variables set between fork and exec. The parent returns at once with pid_
  // set, so waitReady() must follow before call() has a port and token. A failed exec ends the
  // child with 127, which waitReady() sees as an early exit.
  Program(const TempDir& dir, const std::string& origin) {
    // The folders must exist before the child starts. The runtime folder is then narrowed to its
    // owner, as the XDG rules demand of XDG_RUNTIME_DIR.
    for (const char* d : {"config", "run", "home/Documents", "tmp"}) stdfs::create_directories(dir.file(d));
    ::chmod(dir.file("run").c_str(), 0700);
    // "$HOME" is written literally; it is for the reader of the file to expand, and HOME is set to
    // the private home below, so documents stay inside the test folder.
    speech::testing::writeFile(dir.file("config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    log_ = dir.file("program.log");
    urlFile_ = dir.file("run/tavrel/entry-url");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both output streams go to one file, which log() reads back for failure messages.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
      ::setenv("HOME", dir.file("home").c_str(), 1);
      ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
      ::setenv("TAVREL_SERVICE_ORIGIN", origin.c_str(), 1);
      // No session bus: the login is not stored in anybody's real keyring.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::execl(TAVREL_BINARY, TAVREL_BINARY, "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Asks the child to stop and reaps it, allowing about 60 s (600 waits of 100 ms) before it is
  // killed. A child that waitReady() already reaped has pid_ at -1 and is skipped.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(100ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Polls for about 60 s (1200 waits of 50 ms) until the child has written its entry URL, then
  // takes port and token from it. Returns false on timeout or when the child has exited.
  bool waitReady() {
    for (int i = 0; i < 1200; ++i) {
      auto url = fs::readFile(urlFile_);
      // The closing newline marks a completely written line; without this test a half-written URL
      // could give a shortened token.
      if (url && !url->empty() && url->back() == '\n') {
        const size_t colon = url->find(':', 7), slash = url->find('/', colon);
        port_ = std::stoi(url->substr(colon + 1, slash - colon - 1));
        token_ = url->substr(url->find("token=") + 6);
        // Drops the newline that was required above, which would otherwise end up in the request
        // header.
        token_.pop_back();
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // This waitpid has reaped the child, so the number may be reused; -1 keeps the destructor
        // from signalling it.
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() const { return fs::readFile(log_).value_or(""); }

  std::pair<int, std::string> call(std::string_view service, std::string_view method, const std::string& args = "[]") {
    httplib::Client c(bridge::OwnLoopbackAddress(), port_);
    c.set_read_timeout(300, 0);
    auto res = c.Post(("/api/call/" + std::to_string(bridge::MethodID(service, method))).c_str(),
                      {{"X-Tavrel-Token", token_}}, args, "application/json");
    if (!res) return {0, "transport error"};
    return {res->status, res->body};
  }
  std::string ok(std::string_view service, std::string_view method, const std::string& args = "[]") {
    auto [status, body] = call(service, method, args);
    EXPECT_EQ(status, 200) << service << "." << method << ": " << body;
    return body;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_, log_, urlFile_;
};

// Pixels of the grey frame at `sec` of `video` brighter than anything in
// the plain blue source: burned-in subtitle text.
int64_t brightPixels(const std::string& video, double sec) {
  std::string out;
  // With -ss before -i FFmpeg seeks in the input first. One frame then arrives on standard output
  // as raw grey, one byte per pixel. The source colour 0x2040a0 has a brightness near 65, far
  // below the threshold of 200.
  auto ex = process::RunCollect(Context::Background(),
                                {{"ffmpeg", "-v", "error", "-ss", fmt::format("{:.3f}", sec), "-i", video, "-frames:v",
                                  "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                 ""},
                                &out);
  // A seek past the end can succeed and print nothing, so empty output counts as failure too; -1
  // tells that apart from a frame with no bright pixels.
  if (!ex.ok() || out.empty()) return -1;
  // Plain char may be signed, and then a white pixel would compare as -1 without the cast.
  return std::count_if(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) > 200; });
}

TEST(EndToEnd, SpokenVideoBecomesSubtitledClipsThroughTheRealService) {
  // Locals are destroyed in reverse order: the program stops first, then the service it talks to,
  // and the folder both use goes last.
  TempDir dir;
  ASSERT_TRUE(AddUser(dir.file("users.json"), kUser, kPassword, false));
  Config cfg;
  // Port 0 lets the system pick a free one; Port() tells which after Start().
  cfg.port = 0;
  cfg.usersFile = dir.file("users.json");
  cfg.tmpDir = dir.path();
  auto server = Server::Create(cfg);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Start());

  // A 30-60 s video: a plain blue picture and the synthesised speech.
  const std::string wav = speechWav(dir, "speech.wav", kSpeech);
  auto speechMs = speech::Validate(wav);
  ASSERT_TRUE(speechMs);
  // At least 30 s of speech against the 15 s target set below is what makes two or more clips a
  // fair demand later.
  ASSERT_GE(*speechMs, 30000);
  ASSERT_LE(*speechMs, 60000);
  const std::string video = dir.file("talk.mp4");
  // The colour source has no end of its own, so -shortest is what stops the encoding, at the end
  // of the speech.
  runOrFail({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x2040a0:size=640x360:rate=25", "-i", wav,
             "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", video});

  Program p(dir, "http://127.0.0.1:" + std::to_string((*server)->Port()));
  ASSERT_TRUE(p.waitReady()) << p.log();

  // FFmpeg is found on the search path in the background.
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    auto snap = json::Unmarshal<model::ToolchainSnapshot>(p.ok("FFmpegSetupService", "GetSnapshot"));
    ready = snap && snap->Status.Ready;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << p.log();

  // The bridge reports the refused sign-in as 422, whereas the service itself answers 401.
  auto wrong = p.call("AuthService", "Login", json::Marshal(std::vector<std::string>{kUser, "nope"}).value());
  EXPECT_EQ(wrong.first, 422);
  EXPECT_NE(wrong.second.find("Invalid username or password"), std::string::npos) << wrong.second;
  auto info = json::Unmarshal<speech::SessionInfo>(
      p.ok("AuthService", "Login", json::Marshal(std::vector<std::string>{kUser, kPassword}).value()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Username, kUser);

  p.ok("StoreService", "NewProject");
  auto project = json::Unmarshal<model::ProjectData>(p.ok("StoreService", "GetProject"));
  ASSERT_TRUE(project);
  project->Name = "Spoken";
  project->VideoPath = video;
  project->TargetTimeSec = 15;
  // The project is fetched, changed and sent back whole, so its other fields keep their values.
  // The brackets make it the single entry of the argument array.
  p.ok("StoreService", "SetProject", "[" + json::Marshal(*project).value() + "]");
  auto runID = json::Unmarshal<std::string>(p.ok("StoreService", "StartPipeline"));
  ASSERT_TRUE(runID);

  // Acknowledge each presented stage as the page does, until the run ends.
  model::StateSnapshot snap;
  std::string acknowledged;
  int acks = 0;
  const auto end = std::chrono::steady_clock::now() + 600s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run did not finish\n" << p.log();
    auto s = json::Unmarshal<model::StateSnapshot>(p.ok("StoreService", "GetSnapshot"));
    ASSERT_TRUE(s);
    snap = *s;
    const auto& wf = snap.Workflow;
    ASSERT_NE(wf.Phase, "error") << wf.Error << "\n" << p.log();
    // A stage stays in "presenting" over several polls; remembering its job id means it is
    // acknowledged once.
    if (wf.Phase == "presenting" && wf.JobID != acknowledged) {
      acknowledged = wf.JobID;
      ++acks;
      auto [status, body] = p.call("StoreService", "AdvancePipeline",
                                   json::Marshal(std::vector<std::string>{wf.RunID, wf.JobID}).value());
      ASSERT_EQ(status, 200) << body;
    } else if (acks > 0 && wf.Phase != "working" && wf.Phase != "presenting") {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }

  // The script: the known words, cleaned, cues in order and inside the video.
  const auto& script = snap.Script;
  ASSERT_FALSE(script.Segments.empty());
  EXPECT_TRUE(script.Cleaned);
  std::string text;
  for (size_t i = 0; i < script.Segments.size(); ++i) {
    const auto& c = script.Segments[i];
    EXPECT_LT(c.StartMs, c.EndMs);
    EXPECT_LE(c.EndMs, snap.Workflow.SourceDurationMs);
    // Cues may touch but not overlap.
    if (i) {
      EXPECT_GE(c.StartMs, script.Segments[i - 1].EndMs) << "cue " << i;
    }
    text += c.Text + " ";
  }
  const double recall = wordRecall(kSpeech, text);
  std::printf("end to end: word recall %.2f over %zu cues of %lld ms of video\n", recall, script.Segments.size(),
              static_cast<long long>(snap.Workflow.SourceDurationMs));
  // Speech recognition is inexact, so two of five spoken words, counted with repeats, are enough.
  EXPECT_GE(recall, 0.4) << text;

  // The clips: rendered files with the cues burned in.
  ASSERT_GE(snap.Clips.size(), 2u);
  for (const auto& clip : snap.Clips) {
    SCOPED_TRACE(clip.Index);
    EXPECT_EQ(clip.Status, "done") << clip.Error;
    ASSERT_TRUE(fs::exists(clip.OutputPath)) << clip.OutputPath;
    ASSERT_FALSE(clip.Segments.empty());
    const auto& cue = clip.Segments.front();
    // Cue times count from the start of the source, while a clip file starts at zero. A cue from
    // 17000 to 19000 in a clip starting at 15000 is sampled at 3.0 s.
    const double mid = (static_cast<double>(cue.StartMs + cue.EndMs) / 2 - static_cast<double>(clip.StartMs)) / 1000;
    const int64_t bright = brightPixels(clip.OutputPath, mid);
    std::printf("clip %lld: %zu cues, %lld subtitle pixels at %.2f s\n", static_cast<long long>(clip.Index),
                clip.Segments.size(), static_cast<long long>(bright), mid);
    EXPECT_GT(bright, 200) << "no subtitle text at " << mid << " s";
  }
  // Where no cue is on screen the same picture has no such pixels.
  int gapsChecked = 0;
  for (const auto& clip : snap.Clips) {
    // `from` is the end of what is covered so far, starting at the clip's own start so that a
    // lead-in before the first cue counts as a gap.
    int64_t from = clip.StartMs;
    for (const auto& cue : clip.Segments) {
      // A gap of 400 ms leaves 200 ms on either side of the sampled middle, clear of frame
      // rounding. Three samples at most bound the FFmpeg runs.
      if (cue.StartMs - from >= 400 && gapsChecked < 3) {
        const double at = (static_cast<double>(from + cue.StartMs) / 2 - static_cast<double>(clip.StartMs)) / 1000;
        const int64_t bright = brightPixels(clip.OutputPath, at);
        std::printf("clip %lld: %lld bright pixels at %.2f s, between cues\n", static_cast<long long>(clip.Index),
                    static_cast<long long>(bright), at);
        EXPECT_LT(bright, 50) << "at " << at << " s of clip " << clip.Index;
        ++gapsChecked;
      }
      // The maximum keeps a cue that ends earlier than its predecessor from moving the mark
      // backwards.
      from = std::max(from, cue.EndMs);
    }
  }
}

}  // namespace
}  // namespace tavrel::service::testing
