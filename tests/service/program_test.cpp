// The tavrel-service program itself: help, adding a user, serving, stopping.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "fixture.hpp"
#include "speech/helpers.hpp"

// Runs the built service executable as a child and judges it by exit codes, output, files and HTTP
// answers. Short command lines go through a shell helper, while the long-running server is spawned
// directly so that the test holds its process id. That test first adds a user, waits for the port
// file, signs in, then stops the server with SIGTERM and reads its log.
extern char** environ;

namespace tavrel::service {
namespace {

using speech::testing::TempDir;

// After "-c script" a shell takes the next arguments as $0, $1 and so on, so the executable is
// "$0" and `args` start at "$1". Paths are thus passed without being quoted into the script.
process::Exit sh(const std::string& script, std::string* out, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"sh", "-c", script, TAVREL_SERVICE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::RunCollect(Context::Background(), {argv, ""}, out);
}

TEST(Program, HelpSaysHowToAddAUserAndAddUserReadsThePasswordFromStdin) {
  std::string out;
  auto ex = sh("\"$0\" --help", &out);
  ASSERT_TRUE(ex.ok());
  EXPECT_NE(out.find("add-user --users"), std::string::npos) << out;
  EXPECT_NE(out.find("standard input"), std::string::npos) << out;

  TempDir dir;
  const std::string users = dir.file("users.json");
  // The shell's printf turns \n into the newline that ends the password; the space before it
  // belongs to the password.
  ex = sh("printf 'p@ss word\\n' | \"$0\" add-user --users \"$1\" --username alice", &out, {users});
  ASSERT_TRUE(ex.ok()) << ex.stderrTail;
  auto text = fs::readFile(users);
  ASSERT_TRUE(text);
  // The password must not appear in readable form in the users file.
  EXPECT_EQ(text->find("p@ss"), std::string::npos);
  ex = sh("printf 'other\\n' | \"$0\" add-user --users \"$1\" --username alice", &out, {users});
  EXPECT_EQ(ex.code, 1) << "an existing user needs --replace";
  ex = sh("\"$0\" add-user --users \"$1\" --username bob < /dev/null", &out, {users});
  EXPECT_EQ(ex.code, 2) << "no password given";
  // Wrong usage exits with 2: no command, no users file, a port above 65535, an unknown command.
  // Refused operations exit with 1.
  for (const char* bad : {"\"$0\"", "\"$0\" serve", "\"$0\" serve --port 70000 --users x", "\"$0\" frobnicate"}) {
    ex = sh(bad, &out);
    EXPECT_EQ(ex.code, 2) << bad;
  }
  ex = sh("\"$0\" serve --users \"$1\" --listen 0.0.0.0", &out, {users});
  EXPECT_EQ(ex.code, 1) << "plain HTTP off loopback";
  EXPECT_NE(out.find("loopback"), std::string::npos) << out;
}

// `tavrel-service serve` on a free port (written to `portFile`), its log in
// DIR/log; the child's pid, or -1.
pid_t spawnServe(const std::string& users, const std::string& portFile, const TempDir& dir) {
  std::vector<std::string> args = {TAVREL_SERVICE_EXE, "serve", "--users", users, "--port", "0",
                                   "--port-file", portFile, "--tmp", dir.path()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("log").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

TEST(Program, ServesUntilTerminated) {
  TempDir dir;
  const std::string users = dir.file("users.json"), portFile = dir.file("port");
  std::string out;
  ASSERT_TRUE(sh("printf 'pw\\n' | \"$0\" add-user --users \"$1\" --username alice", &out, {users}).ok());
  // Another local user plants a link where a careless writer would put its
  // temporary file; the victim file must stay as it was.
  const std::string victim = dir.file("victim");
  { std::ofstream(victim) << "precious\n"; }
  ASSERT_EQ(::symlink(victim.c_str(), (portFile + ".tmp").c_str()), 0);

  const pid_t pid = spawnServe(users, portFile, dir);
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;
    int status = -1;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } reaper{pid};

  int port = 0;
  for (int i = 0; i < 600 && !port; ++i) {
    std::ifstream(portFile) >> port;
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(port, 0) << "no port written";
  EXPECT_EQ(*fs::readFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat(portFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the port file is a file of its own";
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post("/v1/auth/login", R"({"username":"alice","password":"pw"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(pid, &reaper.status, 0), pid);
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0);
  auto log = fs::readFile(dir.file("log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("service: listening"), std::string::npos);
  EXPECT_EQ(log->find("\"pw\""), std::string::npos);
  EXPECT_EQ(log->find("token"), std::string::npos) << "tokens are never logged";
}

// A served tavrel-service child with one user, for tests that watch the
// process itself (its CPU time, how soon it ends).
struct ServedChild {
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  bool reaped = false;
  int status = -1;
  std::string token;

  void start() {
    const std::string users = dir.file("users.json"), portFile = dir.file("port");
    std::string out;
    ASSERT_TRUE(sh("printf 'pw\\n' | \"$0\" add-user --users \"$1\" --username alice", &out, {users}).ok());
    pid = spawnServe(users, portFile, dir);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 600 && !port; ++i) {
      std::ifstream(portFile) >> port;
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(port, 0) << "no port written";
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Post("/v1/auth/login", R"({"username":"alice","password":"pw"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto p = res->body.find("\"token\":\"");
    ASSERT_NE(p, std::string::npos) << res->body;
    token = res->body.substr(p + 9, res->body.find('"', p + 9) - p - 9);
  }
  // User plus system CPU time of the process so far, in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ~ServedChild() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

// Minutes of speech without a pause: words run on with no gap and no
// sentence breaks, the quiet at both ends of the take is trimmed and the take
// is played over and over end to end, so the audio is cut only at the
// longest utterance the service decodes at once.
std::string longSpeechBody(const TempDir& dir) {
  const std::string raw = dir.file("once.raw.wav"), once = dir.file("once.wav"), wav = dir.file("long.wav");
  testing::runOrFail({"espeak-ng", "-v", "en-us", "-s", "170", "-g", "0", "-w", raw,
                      "the committee met on tuesday to discuss the budget for the coming year "
                      "several members asked for more time and the chair agreed to a second meeting next week "
                      "the treasurer explained that the numbers had changed since the spring"});
  testing::runOrFail({"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", once, "silence",
                      "1", "0.02", "1%", "reverse", "silence", "1", "0.02", "1%", "reverse"});
  testing::runOrFail({"ffmpeg", "-nostdin", "-loglevel", "error", "-stream_loop", "30", "-i", once, "-c:a",
                      "pcm_s16le", "-ar", "16000", "-ac", "1", wav});
  auto bytes = fs::readFile(wav);
  EXPECT_TRUE(bytes);
  return "{\"audioBase64\":\"" + Base64Encode(bytes ? *bytes : "") + "\"}";
}

TEST(Program, StopsDecodingForAClientThatLeftAndEndsWithinASecondOfSigterm) {
  ServedChild child;
  ASSERT_NO_FATAL_FAILURE(child.start());
  const std::string body = longSpeechBody(child.dir);
  const httplib::Headers auth = {{"Authorization", "Bearer " + child.token}};

  // The client gives up while the service decodes.
  {
    httplib::Client cli("127.0.0.1", child.port);
    cli.set_read_timeout(std::chrono::milliseconds(1500));
    const double before = child.cpuSeconds();
    auto res = cli.Post("/v1/stt/transcribe", auth, body, "application/json");
    EXPECT_FALSE(res) << "the transcription of minutes of speech was answered within 1.5 s";
    cli.stop();
    EXPECT_GT(child.cpuSeconds() - before, 0.5) << "the service was not decoding";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double settled = child.cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(child.cpuSeconds() - settled, 0.3) << "still decoding for a client that left";
  auto log = fs::readFile(child.dir.file("log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("service: transcription abandoned"), std::string::npos) << *log;

  // SIGTERM in the middle of a transcription somebody still waits for.
  auto waiting = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", child.port);
    cli.set_read_timeout(std::chrono::seconds(120));
    auto res = cli.Post("/v1/stt/transcribe", auth, body, "application/json");
    return res ? res->status : -1;
  });
  // Once it is decoding (a fraction of a second into its first, longest
  // utterance), stop the service.
  const double idle = child.cpuSeconds();
  for (int i = 0; i < 300 && child.cpuSeconds() - idle < 0.4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(child.cpuSeconds() - idle, 0.4) << "the service never started decoding";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(child.pid, &child.status, 0), child.pid);
  child.reaped = true;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  std::printf("stopped %.3f s after SIGTERM\n", took);
  EXPECT_LT(took, 1.0) << "SIGTERM waited for the transcription";
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
  const int status = waiting.get();
  EXPECT_TRUE(status == 503 || status == -1) << status;
}

}  // namespace
}  // namespace tavrel::service
