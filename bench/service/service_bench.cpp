// Transcription speed and memory of tavrel-service on a 10-minute WAV of
// synthesised speech: the service runs as its own process on 127.0.0.1, the
// WAV is streamed to it as the clients do, and the service's peak resident
// memory is read from /proc. The reference run decodes the same file with
// the speech engine alone, in this process, without HTTP or the upload.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "model/model.hpp"
#include "service/engine.hpp"
#include "speech/wav.hpp"
#include "speech/wire.hpp"

// Builds a ten-minute WAV from fixed text with espeak-ng and sox, then decodes it twice: through a
// spawned service over HTTP, and through a Recognizer in this process. main runs the steps
// strictly in order, since each uses files that an earlier one left in a shared temporary
// directory. transcribe owns the service process for the length of its call, so that process is
// stopped and reaped before the reference engine is created and the two runs do not compete. A
// failed step ends the program with status 1, while the speed target is only printed and does not
// affect the exit status.
extern char** environ;

namespace {

using namespace tavrel;
namespace stdfs = std::filesystem;

const char* kText =
    "Good morning and welcome to the show. Today we are going to talk about the weather, the news and "
    "the best way to cook a simple dinner at home. First, the weather. It will be sunny in the morning "
    "and there may be some rain in the afternoon, so please remember to take an umbrella when you leave "
    "the house. In the news, the city council has decided to open a new park near the river, and the "
    "children from the local school will plant the first trees next week. Now, dinner. You will need "
    "some rice, two onions, a little oil, fresh vegetables and a pinch of salt. Cook the rice in a large "
    "pot of water for about twenty minutes. While the rice is cooking, cut the onions and the vegetables "
    "into small pieces and fry them in the oil until they are soft. Mix everything together, add the "
    "salt, and serve it while it is still warm. That is all for today. Thank you for listening, and we "
    "hope to see you again next time.";

// The list must not be empty, because the failure message names args[0].
bool run(const std::vector<std::string>& args) {
  std::string out;
  auto ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  if (!ex.ok()) std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), ex.stderrTail.c_str());
  return ex.ok();
}

// VmHWM is the kernel's high-water mark of resident memory, so the process must still be running
// when this is called. atol skips the blanks after the six-character label and stops at the unit:
// "VmHWM:  512000 kB" gives 512000. The result is -1 when no such line can be read.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Owns the child process: the destructor asks it to terminate and blocks until it has exited, so
// no zombie remains. Pass it by reference, since a copy would signal and wait for the same pid
// again.
struct Service {
  pid_t pid = -1;
  int port = 0;
  ~Service() {
    // The initial -1 must not reach kill, where it would address every process the user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
};

// Port 0 lets the system pick a free port, which is then learned from the port file. The pid is
// stored in the caller's Service, so a child that started but never reported a port is still
// stopped by its destructor.
bool startService(Service& s, const std::string& dir) {
  const std::string portFile = dir + "/port";
  std::vector<std::string> args = {TAVREL_SERVICE_EXE, "serve", "--users", dir + "/users.json", "--port", "0",
                                   "--port-file", portFile, "--tmp", dir};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn.
  // posix_spawn needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // Up to 600 rounds of 100 ms give the service about a minute to start. A missing or empty file
  // leaves the port at 0, so polling goes on.
  for (int i = 0; i < 600 && !s.port; ++i) {
    std::ifstream in(portFile);
    in >> s.port;
    if (!s.port) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return s.port > 0;
}

struct Outcome {
  double seconds = 0;
  long peakKiB = 0, idleKiB = 0;
  size_t cues = 0;
};

bool transcribe(const std::string& dir, const std::string& wav, Outcome& out) {
  Service s;
  if (!startService(s, dir)) return false;
  // The mark never falls, so the idle figure has to be taken before the first request.
  out.idleKiB = peakKiB(s.pid);
  httplib::Client cli("127.0.0.1", s.port);
  // The answer comes only after decoding, so the client tolerates up to an hour of silence.
  cli.set_read_timeout(3600, 0);
  // The name and password must match the account that main adds before calling this.
  auto login = cli.Post("/v1/auth/login", R"({"username":"bench","password":"bench-password"})", "application/json");
  if (!login || login->status != 200) return false;
  auto session = json::Unmarshal<speech::Session>(login->body);
  if (!session) return false;

  // httplib keeps the provider in a std::function, which must be copyable, and a stream is not.
  // Shared pointers also make all copies use one read position and one end flag.
  auto file = std::make_shared<std::ifstream>(wav, std::ios::binary);
  auto done = std::make_shared<bool>(false);
  const auto t0 = std::chrono::steady_clock::now();
  auto res = cli.Post(
      "/v1/stt/transcribe", {{"Authorization", "Bearer " + session->Token}},
      [file, done](size_t offset, httplib::DataSink& sink) {
        // The body is produced piecewise: this 16-byte JSON prefix at offset 0, then encoded
        // blocks, then the closing quote and brace, and finally done() on the call after that.
        if (offset == 0) return sink.write("{\"audioBase64\":\"", 16);
        if (*done) {
          sink.done();
          return true;
        }
        // The block size is a multiple of 3, so 196608 bytes become exactly 262144 Base64
        // characters without padding. Otherwise "=" signs would land in the middle of the joined
        // text.
        std::string buf(3 * 65536, '\0');
        file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.resize(static_cast<size_t>(file->gcount()));
        if (buf.empty()) {
          *done = true;
          return sink.write("\"}", 2);
        }
        std::string enc = Base64Encode(buf);
        return sink.write(enc.data(), enc.size());
      },
      "application/json");
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.peakKiB = peakKiB(s.pid);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "transcription failed: %s\n", res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
    return false;
  }
  auto script = json::Unmarshal<model::Script>(res->body);
  // An answer with status 200 that does not parse counts as 0 cues, and the run still succeeds.
  out.cues = script ? script->Segments.size() : 0;
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tavrel-service-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // Declared before the files are made, so the directory is removed on every later return.
  struct Cleanup {
    std::string d;
    ~Cleanup() { stdfs::remove_all(d); }
  } cleanup{dir};

  // About a minute of speech, repeated to ten minutes.
  const std::string raw = dir + "/raw.wav", one = dir + "/one.wav", wav = dir + "/ten.wav";
  if (!run({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, kText})) return 1;
  // -R makes sox repeatable, with a fixed seed for dithering, so runs get the same samples.
  if (!run({"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", one})) return 1;
  auto oneMs = speech::Validate(one);
  // A zero length would divide by zero below.
  if (!oneMs || *oneMs <= 0) return 1;
  std::vector<std::string> concat = {"sox", "-R"};
  // Rounds up so that the joined copies never fall short of 600 s: at 62000 ms each, 661999 /
  // 62000 gives 10 copies, or 620 s, which trim then cuts.
  const int64_t copies = (600000 + *oneMs - 1) / *oneMs;
  for (int64_t i = 0; i < copies; ++i) concat.push_back(one);
  concat.insert(concat.end(), {wav, "trim", "0", "600"});
  if (!run(concat)) return 1;
  auto ms = speech::Validate(wav);
  if (!ms) return 1;
  const double audioSec = static_cast<double>(*ms) / 1000;

  // After -c, sh takes the next two arguments as $0 and $1, here the service executable and the
  // users file. The password arrives on standard input.
  if (!run({"sh", "-c", "printf 'bench-password\\n' | \"$0\" add-user --users \"$1\" --username bench",
            TAVREL_SERVICE_EXE, dir + "/users.json"}))
    return 1;

  Outcome main;
  if (!transcribe(dir, wav, main)) return 1;

  // Reference: the engine alone on the same samples.
  auto engine = service::Recognizer::Create({});
  auto audio = speech::Open(wav);
  if (!engine || !audio) return 1;
  // The clock starts after the engine is created, just as the service's clock starts once it is
  // up, so neither time includes start-up.
  const auto t0 = std::chrono::steady_clock::now();
  auto words = (*engine)->Transcribe(Context::Background(), audio->fd(), audio->Offset(), audio->Size());
  const double engineSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!words) return 1;

  std::printf("service transcription, %.1f s WAV of espeak-ng speech (%zu cues)\n", audioSec, main.cues);
  std::printf("  service over HTTP: %.1f s  ratio audio/processing %.2f (target >= 2)\n", main.seconds,
              audioSec / main.seconds);
  std::printf("  service peak memory %.1f MiB (%.1f MiB idle, model loaded)\n", main.peakKiB / 1024.0,
              main.idleKiB / 1024.0);
  std::printf("  reference, engine alone in process: %.1f s  ratio %.2f  (service/engine time %.2f)\n", engineSec,
              audioSec / engineSec, main.seconds / engineSec);
  return 0;
}
