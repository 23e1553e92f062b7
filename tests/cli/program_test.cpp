// The windowless commands of the real program against the real reference
// service: spoken videos made with espeak-ng become project folders with
// rendered clips; a broken video fails alone; Ctrl-C in the middle of a
// render leaves a folder that `tavrel render` completes and the window
// program opens where it stopped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "app/program_helpers.hpp"
#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "model/model.hpp"
#include "render/subfiles.hpp"
#include "service/auth.hpp"
#include "service/server.hpp"
#include "speech/helpers.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

#ifndef TAVREL_BINARY
#error "TAVREL_BINARY must name the program under test"
#endif

namespace tavrel::cli {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using speech::testing::TempDir;

// The single account on the test service. The name also appears in an expected sign-in message
// further down, so the two must change together.
const std::string kUser = "alice";
// It contains spaces, so signing in works only if the program takes the whole line from standard
// input.
const std::string kPassword = "correct horse battery staple";

// Returns nothing because ASSERT_TRUE leaves with a plain return. That ends this helper only: the
// failure is recorded with the tool's last error output, and the caller goes on to its next step.
void runOrFail(const std::vector<std::string>& args) {
  std::string out;
  auto ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  ASSERT_TRUE(ex.ok()) << args[0] << ": " << ex.stderrTail;
}

// A spoken video: espeak-ng's speech (repeatable: sox seeds its dither under
// -R) over a small plain picture, H.264 and AAC.
std::string spokenVideo(const TempDir& dir, const std::string& name, const std::string& text) {
  // Each step reads the file the one before it wrote. For "first.mp4" these are first.mp4.raw.wav
  // from the speaker, first.mp4.wav after conversion, and first.mp4 itself.
  const std::string raw = dir.file(name + ".raw.wav"), wav = dir.file(name + ".wav"), out = dir.file(name);
  runOrFail({"espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, text});
  // Brings the speech to 16 kHz, one channel and 16-bit samples, whatever rate the speaker wrote.
  runOrFail({"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav});
  // The colour source has no end of its own; -shortest stops the video when the speech does.
  // Without it the encoder would never finish.
  runOrFail({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x2040a0:size=180x320:rate=15", "-i", wav,
             "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out});
  return out;
}

// The texts must be long enough to be cut into at least two clips at the 4-second target of the
// batch test, which asserts that number.
const std::string kFirst =
    "Good morning and welcome to the show. Today we talk about the weather. "
    "It will be sunny in the morning and there may be rain in the afternoon.";
const std::string kSecond =
    "The city council has decided to open a new park near the river. "
    "The children from the local school will plant the first trees next week.";
// Longer than the other two, because the interruption test needs at least three clips at a
// 3-second target: one finished, one being rendered and one not begun.
const std::string kLong =
    "Good morning and welcome to the show. Today we are going to talk about the weather and the news. "
    "It will be sunny in the morning and there may be some rain in the afternoon. "
    "Please remember to take an umbrella when you leave the house. "
    "The city council has decided to open a new park near the river. "
    "Thank you for listening, and we hope to see you again next time.";

// The reference service on a free loopback port with one user, and the
// private folders every run of the program shares (so the window sees
// what a batch run left in the configuration folder).
class Commands : public ::testing::Test {
 protected:
  // Runs once for all tests here, since speaking and encoding the videos is slow. The folder comes
  // first because the users file, the service's temporary files and the videos all live in it, and
  // the account is added before the service starts.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(service::AddUser(dir_->file("users.json"), kUser, kPassword, false));
    service::Config cfg;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; env() asks
    // the server for the real number.
    cfg.port = 0;
    cfg.usersFile = dir_->file("users.json");
    cfg.tmpDir = dir_->path();
    auto server = service::Server::Create(cfg);
    ASSERT_TRUE(server) << server.error().message();
    // Takes the server out of its owning pointer. From here the suite owns it, and
    // TearDownTestSuite has to stop and delete it.
    server_ = server->release();
    ASSERT_TRUE(server_->Start());
    // The folders that env() hands to the program. The run folder is then limited to its owner, as
    // XDG requires of a runtime folder.
    for (const char* d : {"config", "run", "home/Documents", "tmp"}) stdfs::create_directories(dir_->file(d));
    ::chmod(dir_->file("run").c_str(), 0700);
    first_ = spokenVideo(*dir_, "first.mp4", kFirst);
    second_ = spokenVideo(*dir_, "second.mp4", kSecond);
    // A file that exists and has a size but is no video: 4096 times the letter x. The failure
    // therefore comes from probing the content, not from a missing path.
    broken_ = dir_->file("broken.mp4");
    speech::testing::writeFile(broken_, std::string(4096, 'x'));
  }
  // The server goes before the folder, because its users file and temporary files are inside it.
  // The pointer is still null if the setup stopped before the server was made.
  static void TearDownTestSuite() {
    if (server_) server_->Stop();
    delete server_;
    delete dir_;
  }

  // What one finished run left behind. The status starts at -1, a value no normal exit gives.
  struct Ran {
    int status = -1;
    std::string out, err;
  };

  static std::vector<std::pair<std::string, std::string>> env() {
    return {{"XDG_CONFIG_HOME", dir_->file("config")},
            {"XDG_RUNTIME_DIR", dir_->file("run")},
            {"HOME", dir_->file("home")},
            {"TMPDIR", dir_->file("tmp")},
            {"TAVREL_SERVICE_ORIGIN", !origin_.empty() ? origin_ : "http://127.0.0.1:" + std::to_string(server_->Port())},
            // No session bus: nobody's real keyring is read or written.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_->file("no-bus")}};
  }

  // Starts the program with `args`, `input` on standard input, standard
  // output and error into files.
  static pid_t start(const std::vector<std::string>& args, const std::string& input, const std::string& out,
                     const std::string& err) {
    // The process id and the counter give each start an input file of its own, so a program that
    // is still running never has its input overwritten by the next one. A file also spares the
    // parent from feeding a pipe, and the program meets the end of input right after the text.
    const std::string in = dir_->file("stdin-" + std::to_string(::getpid()) + "-" + std::to_string(runs_++));
    speech::testing::writeFile(in, input);
    // Returns as soon as the child exists; the caller has to wait for the pid.
    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      // Truncating matters because run() uses the same two output files each time: without it, the
      // tail of a longer earlier output would remain behind a shorter new one.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      // Only these names are replaced and the rest of the environment is inherited. That is how a
      // variable which a test sets just before the start, such as TAVREL_RENDER_JOBS, reaches the
      // program.
      for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
      // execv wants a null-terminated array of char pointers, with the program's own path first.
      // The pointers lead into args, which stays alive until the exec replaces this process.
      std::vector<char*> argv{const_cast<char*>(TAVREL_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TAVREL_BINARY, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs the program to its end and returns its status and both outputs. The output files have
  // fixed names, so calls must follow one another; the texts are read before returning and survive
  // the next run.
  static Ran run(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string out = dir_->file("out.txt"), err = dir_->file("err.txt");
    pid_t pid = start(args, input, out, err);
    bool exited = false;
    Ran r;
    // After ten minutes the program counts as hung. It is then killed and reaped, so that it
    // neither lingers as a zombie nor keeps writing into files the next run uses.
    r.status = app::testing::waitExitStatus(pid, exited, 600s);
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    r.out = fs::readFile(out).value_or("");
    r.err = fs::readFile(err).value_or("");
    return r;
  }

  // A missing clips.json and one that does not parse both give an empty list, so a test that needs
  // clips checks the size before it looks at them.
  static std::vector<model::Clip> clipsOf(const std::string& dir) {
    auto text = fs::readFile(dir + "/clips.json");
    if (!text) return {};
    return json::Unmarshal<std::vector<model::Clip>>(*text).value_or(std::vector<model::Clip>{});
  }

  static TempDir* dir_;
  static service::Server* server_;
  static std::string first_, second_, broken_;
  static int runs_;
  static std::string origin_;  // another service for the next runs; "" for the reference one
};
std::string Commands::origin_;

TempDir* Commands::dir_ = nullptr;
service::Server* Commands::server_ = nullptr;
std::string Commands::first_, Commands::second_, Commands::broken_;
int Commands::runs_ = 0;

// Looks through the members in order and returns a copy of the first match. An absent key gives a
// default value, which the isString checks below then reject. The value passed in must be an
// object, which the batch test asserts for each line first.
json::Value field(const json::Value& v, std::string_view key) {
  for (const auto& [k, val] : v.asObject())
    if (k == key) return val;
  return {};
}

TEST_F(Commands, BatchRendersEachVideoAndABrokenOneFailsAlone) {
  const std::string out = dir_->file("batch-out");
  Ran r = run({"batch", "--json", "--user", kUser, "--target", "4", first_, broken_, second_, "--out", out},
              kPassword + "\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // Every line is a JSON object with an event name; the last is the summary.
  std::vector<json::Value> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->isObject()) << "not a JSON object: " << line;
    ASSERT_TRUE(field(*v, "event").isString()) << line;
    events.push_back(*v);
  }
  ASSERT_FALSE(events.empty()) << r.err;
  const json::Value& summary = events.back();
  ASSERT_EQ(field(summary, "event").asString(), "summary") << r.out;
  EXPECT_EQ(field(summary, "videos").asNumber(), 3);
  EXPECT_EQ(field(summary, "succeeded").asNumber(), 2);
  EXPECT_EQ(field(summary, "failed").asNumber(), 1);
  EXPECT_EQ(field(summary, "exitStatus").asNumber(), 1);

  std::map<std::string, json::Value> done;  // video -> its videoDone event
  std::map<std::string, int> progress, clipsDone;
  for (const auto& e : events) {
    const std::string kind = field(e, "event").asString();
    if (kind == "videoDone") done[field(e, "video").asString()] = e;
    if (kind == "progress") ++progress[field(e, "video").asString()];
    if (kind == "clip" && field(e, "status").asString() == "done") ++clipsDone[field(e, "video").asString()];
  }
  ASSERT_EQ(done.size(), 3u) << r.out;
  EXPECT_FALSE(field(done[broken_], "ok").asBool());
  EXPECT_THAT(field(done[broken_], "error").asString(), HasSubstr("extraction: store: probing video:"));
  for (const auto& video : {first_, second_}) {
    SCOPED_TRACE(video);
    const json::Value& e = done[video];
    EXPECT_TRUE(field(e, "ok").asBool()) << field(e, "error").asString() << "\n" << r.err;
    const std::string dir = field(e, "dir").asString();
    EXPECT_EQ(fs::dirName(dir), out);
    EXPECT_EQ(fs::baseName(dir), stdfs::path(video).stem().string());
    EXPECT_GT(progress[video], 3);
    // The folder: a project named after the video with every clip rendered.
    auto project = json::Unmarshal<model::ProjectData>(fs::readFile(dir + "/project.json").value_or(""));
    ASSERT_TRUE(project);
    EXPECT_EQ(project->Name, stdfs::path(video).stem().string());
    EXPECT_EQ(project->VideoPath, video);
    EXPECT_EQ(project->TargetTimeSec, 4);
    auto clips = clipsOf(dir);
    ASSERT_GE(clips.size(), 2u) << "short target, several clips";
    EXPECT_EQ(field(e, "clips").asNumber(), static_cast<double>(clips.size()));
    EXPECT_EQ(clipsDone[video], static_cast<int>(clips.size()));
    for (const auto& c : clips) {
      EXPECT_EQ(c.Status, "done") << c.Error;
      EXPECT_TRUE(fs::exists(c.OutputPath)) << c.OutputPath;
      EXPECT_EQ(c.OutputPath.rfind(dir + "/rendered/", 0), 0u) << c.OutputPath;
    }
  }
  // The transcript of a finished folder, from the stored script.
  {
    const std::string dir = field(done[first_], "dir").asString();
    auto script = json::Unmarshal<model::Script>(fs::readFile(dir + "/script.json").value_or(""));
    ASSERT_TRUE(script);
    Ran srt = run({"export", dir, "--srt"});
    ASSERT_EQ(srt.status, 0) << srt.err;
    EXPECT_EQ(srt.out, dir + "/transcript.srt\n");
    const std::string text = fs::readFile(dir + "/transcript.srt").value_or("");
    size_t arrows = 0;
    for (size_t at = text.find(" --> "); at != std::string::npos; at = text.find(" --> ", at + 1)) ++arrows;
    EXPECT_EQ(arrows, script->Segments.size());
    EXPECT_EQ(text.rfind("1\n00:00:", 0), 0u) << text;
    const std::string vttFile = dir_->file("first.vtt");
    Ran vtt = run({"export", dir, "--vtt", "--out", vttFile});
    ASSERT_EQ(vtt.status, 0) << vtt.err;
    EXPECT_EQ(fs::readFile(vttFile).value_or("").rfind("WEBVTT\n", 0), 0u);

    // `render --json` of the finished folder: one video, and it succeeded.
    Ran rendered = run({"render", dir, "--json"});
    EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
    std::vector<json::Value> ev;
    std::istringstream in(rendered.out);
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v && v->isObject()) << "not a JSON object: " << line;
      ev.push_back(*v);
    }
    ASSERT_GE(ev.size(), 2u) << rendered.out;
    const json::Value& end = ev[ev.size() - 2];
    ASSERT_EQ(field(end, "event").asString(), "videoDone") << rendered.out;
    EXPECT_TRUE(field(end, "ok").asBool()) << rendered.out;
    const json::Value& sum = ev.back();
    ASSERT_EQ(field(sum, "event").asString(), "summary") << rendered.out;
    EXPECT_EQ(field(sum, "videos").asNumber(), 1) << rendered.out;
    EXPECT_EQ(field(sum, "succeeded").asNumber(), 1) << rendered.out;
    EXPECT_EQ(field(sum, "failed").asNumber(), 0) << rendered.out;
    EXPECT_EQ(field(sum, "rendered").asNumber(), field(sum, "clips").asNumber()) << rendered.out;
  }

  // The broken video has its folder, and no clips.
  EXPECT_TRUE(fs::exists(out + "/broken/project.json"));
  EXPECT_TRUE(clipsOf(out + "/broken").empty());
  // The password went in on standard input and nowhere else.
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);

  // The same video again gets a folder of its own; --fail-fast stops after
  // the broken one, and the plain form is one line per event.
  Ran again = run({"batch", "--user", kUser, "--fail-fast", broken_, first_, "--out", out}, kPassword + "\n");
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_TRUE(fs::exists(out + "/broken-2/project.json"));
  EXPECT_FALSE(fs::exists(out + "/first-2"));
  EXPECT_THAT(again.out, HasSubstr("[1/2] broken.mp4: extraction failed: store: probing video:"));
  EXPECT_THAT(again.out, HasSubstr("first.mp4: skipped: an earlier video failed (--fail-fast)"));
  EXPECT_THAT(again.out, HasSubstr("0 of 2 videos done, 1 failed, 1 skipped"));
  EXPECT_EQ(again.out.find('{'), std::string::npos);
}

class NoEvents final : public tavrel::Emitter {
 public:
  void Emit(std::string_view, std::string) override {}
};

// The timing lines of a subtitle file, in file order.
std::vector<std::string> timings(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" --> ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The user moves clip 2's start back to clip 1's and edits a cue, as in
// the window: the re-rendered clip's files are in time order, and the
// transcript export says what the clips say.
TEST_F(Commands, WidenedAndEditedClipRendersInOrderAndExportsItsEdits) {
  const std::string out = dir_->file("edit-out"), dir = out + "/first";
  Ran batch = run({"batch", "--user", kUser, "--target", "4", first_, "--out", out}, kPassword + "\n");
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  auto clips = clipsOf(dir);
  ASSERT_GE(clips.size(), 2u);
  ASSERT_FALSE(clips[0].Segments.empty());
  ASSERT_FALSE(clips[1].Segments.empty());
  auto script = json::Unmarshal<model::Script>(fs::readFile(dir + "/script.json").value_or(""));
  ASSERT_TRUE(script);
  const std::string editedID = clips[1].Segments[0].ID;
  {
    store::Deps d;
    d.Emitter = std::make_shared<NoEvents>();
    d.ConfigDir = dir_->file("edit-config");
    auto st = store::ProjectStore::New(d);
    ASSERT_TRUE(st->LoadProject(Context::Background(), dir));
    model::ClipEdit edit{clips[0].StartMs, clips[1].EndMs, clips[1].Segments};
    edit.Segments[0].Text = "EDITED WORDS";
    ASSERT_TRUE(st->UpdateClipContent(Context::Background(), clips[1].Index, edit));
  }
  for (auto& cue : script->Segments) {
    if (cue.ID == editedID) cue.Text = "EDITED WORDS";
  }

  Ran render = run({"render", dir});
  ASSERT_EQ(render.status, 0) << render.out << render.err;
  const auto widened = clipsOf(dir).at(1);
  ASSERT_EQ(widened.Status, "done") << widened.Error;
  for (const char* ext : {".srt", ".vtt"}) {
    SCOPED_TRACE(ext);
    const std::string file = widened.OutputPath.substr(0, widened.OutputPath.rfind('.')) + ext;
    const std::string text = fs::readFile(file).value_or("");
    const auto lines = timings(text);
    ASSERT_EQ(lines.size(), clips[0].Segments.size() + clips[1].Segments.size()) << text;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << text;
    EXPECT_EQ(lines.front().rfind("00:00:00", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr("EDITED WORDS"));
  }
  EXPECT_EQ(fs::baseName(widened.OutputPath).rfind("clip_001", 0), 0u) << widened.OutputPath;

  Ran exp = run({"export", dir, "--srt"});
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_EQ(fs::readFile(dir + "/transcript.srt").value_or(""), render::BuildSRT(render::ScriptCues(*script)));
}

// Files without a moving picture are refused before any folder or upload:
// sound only, and a still image given as the video.
TEST_F(Commands, BatchRefusesFilesWithoutAPicture) {
  const std::string out = dir_->file("no-picture-out"), m4a = dir_->file("talk.m4a"), png = dir_->file("still.png");
  runOrFail({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", m4a});
  runOrFail({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=32x32", "-frames:v", "1", png});
  Ran r = run({"batch", "--user", kUser, m4a, png, "--out", out}, kPassword + "\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("talk.m4a: skipped: This file has no picture to cut clips from.\n"));
  EXPECT_THAT(r.out, HasSubstr("still.png: skipped: This file has no picture to cut clips from.\n"));
  EXPECT_THAT(r.out, HasSubstr("0 of 2 videos done, 2 failed"));
  EXPECT_FALSE(fs::exists(out + "/talk"));
  EXPECT_FALSE(fs::exists(out + "/still"));
}

TEST_F(Commands, SignInFailuresAndMissingPartsEndWithStatusTwo) {
  const std::string out = dir_->file("refused-out");
  Ran wrong = run({"batch", "--user", kUser, first_, "--out", out}, "not the password\n");
  EXPECT_EQ(wrong.status, 2) << wrong.out << wrong.err;
  EXPECT_THAT(wrong.err, HasSubstr("tavrel: signing in as alice: Invalid username or password"));
  // The input file is empty here, so the program meets the end of input at once and must refuse
  // rather than try an empty password.
  Ran empty = run({"batch", "--user", kUser, first_, "--out", out}, "");
  EXPECT_EQ(empty.status, 2);
  EXPECT_THAT(empty.err, HasSubstr("--user needs the password on standard input"));
  // No stored login: the message says how to sign in.
  Ran stored = run({"batch", first_, "--out", out});
  EXPECT_EQ(stored.status, 2);
  EXPECT_THAT(stored.err, HasSubstr("tavrel: no usable stored login"));
  Ran arg = run({"batch", "--user", kUser, "--password", kPassword, first_, "--out", out});
  EXPECT_EQ(arg.status, 2);
  EXPECT_THAT(arg.err, HasSubstr("a password is never given as an argument"));
  // Unlike the refused batches above, an export with nothing to export ends with status 1.
  Ran exp = run({"export", out, "--srt"});
  EXPECT_EQ(exp.status, 1);
  EXPECT_THAT(exp.err, HasSubstr("has no script yet"));
  // All the batches above used this output folder, so one check covers them: a refusal must come
  // before any project folder is made.
  EXPECT_FALSE(fs::exists(out + "/first")) << "nothing was started";
}

// While batch waits for (and then holds) the password, the process may not
// be dumped or read by another process of the same user. The kernel shows
// it in /proc/PID: the files of a process that is not dumpable are owned by
// root, so the program runs here as an unprivileged user.
TEST_F(Commands, BatchHoldsThePasswordInAProcessThatCannotBeDumped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const uid_t nobody = 65534;
  const std::string home = dir_->file("nobody");
  for (const char* sub : {"", "/config", "/run", "/home", "/tmp"}) {
    ASSERT_TRUE(fs::mkdirAll(home + sub, 0700));
    ASSERT_EQ(::chown((home + sub).c_str(), nobody, nobody), 0);
  }
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::setenv("HOME", (home + "/home").c_str(), 1);
    ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
    const std::string out = home + "/out";
    ::execl(TAVREL_BINARY, TAVREL_BINARY, "batch", "--user", kUser.c_str(), first_.c_str(), "--out", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string proc = "/proc/" + std::to_string(pid);
  auto owner = [&]() -> long {
    struct stat st {};
    return ::stat((proc + "/status").c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
  };
  // Once the program itself runs (the child is root until it has changed
  // user and started it) …
  auto cmdline = [&] { return fs::readFile(proc + "/cmdline").value_or(""); };
  for (int i = 0; i < 200 && cmdline().find("batch") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(cmdline().find("batch"), std::string::npos);
  // … as nobody, waiting on standard input for the password, it hides.
  bool hidden = false;
  for (int i = 0; i < 200 && !hidden; ++i) {
    hidden = owner() == 0;
    if (!hidden) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hidden) << "owner of " << proc << ": " << owner();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program is still waiting for the password";
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// The rendered clips of `dir` removed, so that a render has work to do.
void removeRenderedClips(const std::string& dir) {
  for (const auto& e : stdfs::directory_iterator(dir + "/rendered"))
    if (e.path().filename().string().starts_with("clip_")) stdfs::remove(e.path());
}

// One project folder, one writer: a second `tavrel render` while the first
// holds the folder refuses with a failure status, and so does a render
// whose lock cannot be had (a folder at the lock's name), instead of both
// rendering the same clips. On a file system that keeps no locks (played
// by a preloaded flock that fails with ENOLCK for the lock files) the
// render runs and says on standard error that nothing protects the folder.
TEST_F(Commands, OneRenderPerProjectFolder) {
  const std::string out = dir_->file("locks-out"), dir = out + "/first";
  Ran made = run({"batch", "--user", kUser, "--target", "3", first_, "--out", out}, kPassword + "\n");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_GE(clipsOf(dir).size(), 2u);

  // The first render, stopped while it holds the folder.
  removeRenderedClips(dir);
  const std::string outFile = dir_->file("first-render.txt"), errFile = dir_->file("first-render-err.txt");
  pid_t first = start({"render", dir}, "", outFile, errFile);
  const std::string note = fmt::format("{} ", first);
  bool locked = false;
  for (int i = 0; i < 1200 && !locked; ++i) {
    locked = fs::readFile(dir + "/.tavrel.lock").value_or("").starts_with(note);
    if (!locked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(locked) << fs::readFile(outFile).value_or("") << fs::readFile(errFile).value_or("");
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  EXPECT_THAT(fs::readFile(dir + "/.tavrel.lock").value_or(""), ::testing::EndsWith(" command\n"));
  Ran second = run({"render", dir});
  EXPECT_NE(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out + second.err, HasSubstr(fmt::format("store: the project is open in another program (pid {} on ", first)));
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  bool exited = false;
  EXPECT_EQ(app::testing::waitExitStatus(first, exited, 300s), 0) << fs::readFile(errFile).value_or("");
  for (const auto& c : clipsOf(dir)) EXPECT_EQ(c.Status, "done") << c.Index;

  removeRenderedClips(dir);
  ASSERT_TRUE(stdfs::remove(dir + "/.tavrel.lock"));
  stdfs::create_directory(dir + "/.tavrel.lock");
  Ran blocked = run({"render", dir});
  EXPECT_NE(blocked.status, 0) << blocked.out << blocked.err;
  EXPECT_THAT(blocked.out + blocked.err,
              HasSubstr("store: the project cannot be locked: " + dir +
                        "/.tavrel.lock is a folder, not a lock file; remove it and open the project again"));
  for (const auto& c : clipsOf(dir)) EXPECT_FALSE(fs::exists(c.OutputPath)) << "nothing rendered: " << c.OutputPath;

  stdfs::remove(dir + "/.tavrel.lock");
  ::setenv("LD_PRELOAD", TAVREL_NOLOCKS_PRELOAD, 1);
  Ran unlocked = run({"render", dir});
  ::unsetenv("LD_PRELOAD");
  EXPECT_EQ(unlocked.status, 0) << unlocked.out << unlocked.err;
  EXPECT_THAT(unlocked.err, HasSubstr("tavrel: warning: " + dir +
                                      " is on a file system without locks; nothing keeps another program from "
                                      "writing this project at the same time\n"));
  for (const auto& c : clipsOf(dir)) EXPECT_TRUE(fs::exists(c.OutputPath)) << c.OutputPath;
}

// The reference service translates English into Spanish offline: the
// clips' subtitle files hold Spanish words and no line fell back.
TEST_F(Commands, ASpanishTranslationReachesTheClipsSubtitles) {
  const std::string out = dir_->file("spanish-out"), dir = out + "/first";
  Ran r = run({"batch", "--user", kUser, "--translate", "es", "--target", "4", first_, "--out", out}, kPassword + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto script = json::Unmarshal<model::Script>(fs::readFile(dir + "/script.json").value_or(""));
  ASSERT_TRUE(script) << r.out << r.err;
  EXPECT_EQ(script->Language, "es");
  EXPECT_TRUE(script->Warnings.empty());
  EXPECT_THAT(r.out, Not(HasSubstr("could not be translated")));
  auto clips = clipsOf(dir);
  ASSERT_FALSE(clips.empty());
  std::string subtitles;
  for (const auto& c : clips) {
    EXPECT_EQ(c.Status, "done") << c.Error;
    subtitles += fs::readFile(c.OutputPath.substr(0, c.OutputPath.rfind('.')) + ".srt").value_or("") + "\n";
  }
  // Words only Spanish has among what the talk says ("the", "and", "is"
  // come out as these).
  int spanish = 0;
  for (const char* word : {" el ", " la ", " los ", " las ", " y ", " es ", " de ", " que ", " en "})
    spanish += subtitles.find(word) != std::string::npos;
  EXPECT_GE(spanish, 3) << subtitles;
  EXPECT_THAT(subtitles, Not(HasSubstr(" the "))) << "an English line was kept";
}

// A pair the reference service does not have: every line falls back. The
// video fails before any clip, its folder keeps the script, and `render`
// is the deliberate way to clips in the spoken language.
TEST_F(Commands, ATranslationThatFailedForEveryLineIsNotRenderedSilently) {
  const std::string out = dir_->file("translate-out"), dir = out + "/first";
  Ran r = run({"batch", "--user", kUser, "--translate", "nb", "--target", "4", first_, second_, "--fail-fast", "--out", out},
              kPassword + "\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto script = json::Unmarshal<model::Script>(fs::readFile(dir + "/script.json").value_or(""));
  ASSERT_TRUE(script) << r.out << r.err;
  ASSERT_FALSE(script->Segments.empty());
  EXPECT_THAT(r.out, HasSubstr(fmt::format("none of the {} lines could be translated into Norwegian (nb); no clip was "
                                           "rendered and the untranslated script is kept (tavrel render {} renders it",
                                           script->Segments.size(), dir)));
  EXPECT_THAT(r.out, HasSubstr("second.mp4: skipped: an earlier video failed (--fail-fast)"));
  EXPECT_TRUE(clipsOf(dir).empty());
  EXPECT_FALSE(fs::exists(dir + "/rendered"));
  auto wf = json::Unmarshal<model::WorkflowState>(fs::readFile(dir + "/workflow.json").value_or(""));
  ASSERT_TRUE(wf);
  EXPECT_TRUE(wf->Extraction.HasResult);
  EXPECT_EQ(wf->Hold, "");

  Ran rendered = run({"render", dir});
  EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
  auto clips = clipsOf(dir);
  ASSERT_FALSE(clips.empty());
  for (const auto& c : clips) EXPECT_EQ(c.Status, "done") << c.Error;
  EXPECT_EQ(json::Unmarshal<model::Script>(fs::readFile(dir + "/script.json").value_or(""))->Segments, script->Segments)
      << "rendered from the kept script, not a new extraction";
}

// A failure is one line saying what happened and what to do; its whole
// text waits in the log. Here the service's certificate comes from a CA the
// program does not trust.
TEST_F(Commands, AFailureIsOneLineAndItsDetailsAreInTheLog) {
  TempDir ca;
  const auto certs = testsupport::MakeTestCerts(ca.path());
  testsupport::TestServer peer(&certs);
  peer.server().Post(".*", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  peer.Start();
  origin_ = peer.origin();
  const std::string out = dir_->file("untrusted-out"), logFile = dir_->file("untrusted.log");
  Ran plain = run({"batch", "--user", kUser, first_, "--out", out}, kPassword + "\n");
  Ran logged = run({"batch", "--user", kUser, "--log", logFile, first_, "--out", out}, kPassword + "\n");
  origin_.clear();
  const std::string line(hint::BadCertificate.line);
  EXPECT_EQ(plain.status, 2) << plain.err;
  EXPECT_EQ(plain.err, line + "\n(the details: run the command again with --log FILE)\n");
  EXPECT_EQ(logged.status, 2) << logged.err;
  EXPECT_EQ(logged.err, line + "\n(the details are in " + logFile + ")\n");
  const std::string log = fs::readFile(logFile).value_or("");
  EXPECT_THAT(log, HasSubstr("SSL certificate problem"));
  EXPECT_THAT(log, HasSubstr("Server unavailable"));
}

TEST_F(Commands, CtrlCDuringARenderSavesAndRenderOrTheWindowResumes) {
  const std::string video = spokenVideo(*dir_, "long.mp4", kLong);
  const std::string out = dir_->file("interrupt-out"), dir = out + "/long";
  const std::string outFile = dir_->file("interrupt.txt"), errFile = dir_->file("interrupt-err.txt");
  // One clip at a time, so that the second starting means the first is done.
  ::setenv("TAVREL_RENDER_JOBS", "1", 1);
  // The child receives its copy of the environment at the fork, so removing the variable right
  // after this call does not affect it, and later runs use the normal number of jobs.
  pid_t pid = start({"batch", "--user", kUser, "--target", "3", video, "--out", out}, kPassword + "\n", outFile, errFile);
  ::unsetenv("TAVREL_RENDER_JOBS");

  // Interrupt once the second clip renders, so one is done and more are left.
  bool sent = false, exited = false;
  // A limit for the case that the second clip never starts; speech recognition and cutting come
  // first and take their time.
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (!sent && std::chrono::steady_clock::now() < end) {
    const std::string text = fs::readFile(outFile).value_or("");
    // The progress text numbers the clips as "(2/" followed by the total, so this marks the start
    // of the second one. With a single job the first has finished by then.
    if (text.find("(2/") != std::string::npos) {
      ASSERT_EQ(::kill(pid, SIGINT), 0);
      sent = true;
    }
    int st = 0;
    // Notices a program that ended too early instead of waiting out the five minutes. This is done
    // only until the signal is sent: waitpid collects the exit status, and after the interruption
    // it must be left for waitExitStatus.
    if (!sent && ::waitpid(pid, &st, WNOHANG) == pid) FAIL() << "ended before the render: " << text;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sent) << fs::readFile(outFile).value_or("") << fs::readFile(errFile).value_or("");
  const int status = app::testing::waitExitStatus(pid, exited, 60s);
  const std::string text = fs::readFile(outFile).value_or("");
  ASSERT_TRUE(exited) << text;
  // 130 is 128 plus 2, the number of SIGINT, which is how shells report a program ended by Ctrl-C.
  EXPECT_EQ(status, 130) << text << fs::readFile(errFile).value_or("");
  EXPECT_THAT(text, HasSubstr("long.mp4: rendering cancelled after"));
  EXPECT_THAT(text, HasSubstr("interrupted: " + dir + " is saved"));

  // The folder: some clips done, the rest not; the workflow at rest.
  auto clips = clipsOf(dir);
  ASSERT_GE(clips.size(), 3u);
  // Remembers the output version of each finished clip by its index. The last part of the test
  // compares them to tell a clip that was kept from one that was rendered again.
  std::map<int64_t, uint64_t> doneVersions;
  for (const auto& c : clips)
    if (c.Status == "done") doneVersions[c.Index] = c.OutputVersion;
  EXPECT_GE(doneVersions.size(), 1u);
  // At least one clip must be left undone, or the window and the render command below would have
  // nothing to resume.
  EXPECT_LT(doneVersions.size(), clips.size());
  EXPECT_FALSE(fs::exists(dir + "/.commit.json"));
  auto wf = json::Unmarshal<model::WorkflowState>(fs::readFile(dir + "/workflow.json").value_or(""));
  ASSERT_TRUE(wf);
  EXPECT_NE(wf->Phase, "working");

  {
    // The window program (headless) opens it as its last project, and a
    // pipeline run there picks up at rendering.
    const std::string urlFile = dir_->file("run/entry-url");
    ::unlink(urlFile.c_str());
    // Started with the same configuration folder as the batch, which is how it knows the last
    // project. The old address file is removed first, so the wait below cannot pick up a stale
    // address.
    pid_t win = start({"--headless", "--url-file", urlFile}, "", dir_->file("window.txt"), dir_->file("window-err.txt"));
    bool winExited = false;
    uint16_t port = 0;
    std::string token;
    // Fills in the port and the token that each bridge call below needs, and notices if the
    // program exits instead of coming up.
    ASSERT_TRUE(app::testing::waitEntryURL(urlFile, win, winExited, port, token))
        << fs::readFile(dir_->file("window.txt")).value_or("");
    auto snap = json::Unmarshal<model::StateSnapshot>(app::testing::callBridgeOK(port, token, "StoreService", "GetSnapshot"));
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->HasProject);
    EXPECT_EQ(snap->Project.OutputDir, dir);
    EXPECT_EQ(snap->Clips.size(), clips.size());
    EXPECT_FALSE(snap->Script.Segments.empty());
    // FFmpeg first, as the page waits for it.
    for (int i = 0; i < 600; ++i) {
      // Up to 600 tries 50 ms apart, about 30 seconds plus the time of the calls themselves.
      auto t = json::Unmarshal<model::ToolchainSnapshot>(
          app::testing::callBridgeOK(port, token, "FFmpegSetupService", "GetSnapshot"));
      if (t && t->Status.Ready) break;
      std::this_thread::sleep_for(50ms);
    }
    app::testing::callBridgeOK(port, token, "StoreService", "StartPipeline");
    // Asked straight after the start, to see which stage the run chose. A run that began anew
    // would show an earlier stage than rendering.
    auto running = json::Unmarshal<model::WorkflowState>(app::testing::callBridgeOK(port, token, "StoreService", "GetWorkflow"));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->Stage, "rendering") << "the script and clips are current; only rendering is left";
    auto cancel = app::testing::callBridge(port, token, "StoreService", "CancelJob");
    // The render may already be over when the cancel arrives, so the answer that no job is running
    // is as good as a success.
    EXPECT_TRUE(cancel.status == 200 || cancel.body.find("no job is running") != std::string::npos) << cancel.body;
    ::kill(win, SIGTERM);
    // The window must end in good order, and be gone before the render command below works on the
    // same folder.
    EXPECT_EQ(app::testing::waitExitStatus(win, winExited, 120s), 0);
  }

  // `tavrel render` completes it, without rendering the finished clips again.
  Ran r = run({"render", dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto after = clipsOf(dir);
  // Resuming must keep the set of clips: the count is that of the interrupted run, so nothing was
  // cut again.
  ASSERT_EQ(after.size(), clips.size());
  for (const auto& c : after) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.Status, "done") << c.Error;
    EXPECT_TRUE(fs::exists(c.OutputPath));
    if (doneVersions.contains(c.Index)) {
      // An unchanged version shows that the clip finished before Ctrl-C was left alone; the others
      // only have to be done.
      EXPECT_EQ(c.OutputVersion, doneVersions[c.Index]);
    }
  }
  // The clips finished before the interruption are included, so with five clips the line reads "5
  // of 5", not the number rendered in this run.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("{} of {} clips rendered", after.size(), after.size())));
  // Nothing is left to do a second time.
  Ran again = run({"render", dir});
  // Having nothing to do is a success, so a script can repeat the command without harm.
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("every clip is current; nothing to render"));
}

}  // namespace
}  // namespace tavrel::cli
