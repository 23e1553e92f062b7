// Transcribing a one-hour 16 kHz mono WAV (about 115 MB, written at run
// time) against a local HTTPS peer running in a process of its own.
//
// Memory: the peak resident size of this process is reset just before the
// upload (/proc/self/clear_refs) and read after it; the growth over the
// resident size before must stay under 16 MiB: the body (about 154 MB of
// Base64) is produced on the fly and never held.
//
// Correctness: the peer decodes the Base64 as it arrives and answers with
// the SHA-256 and length of what it decoded; both must match the file.
//
// Throughput: the same Base64 body, written to a file, is sent to the same
// peer with `curl --data-binary @file` (which reads the file into memory
// first); runs alternate client, curl, curl, client, … and the medians are
// compared as a ratio (client throughput / curl throughput).
//
//   speech_upload_bench [rounds]    (default 3; TAVREL_BENCH_ROUNDS also works)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "speech/client.hpp"
#include "speech/upload.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// Writes the header and `samples` bytes of a quiet noise pattern in 1 MiB pieces.
void writeWav(const std::string& path, uint32_t samples) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "RIFF" << le32(36 + samples) << "WAVE" << "fmt " << le32(16) << le16(1) << le16(1) << le32(16000)
      << le32(32000) << le16(2) << le16(16) << "data" << le32(samples);
  std::string buf(1 << 20, '\0');
  uint32_t x = 12345;
  for (uint32_t left = samples; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(buf.size()));
    for (uint32_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      buf[i] = static_cast<char>(x >> 24);
    }
    out.write(buf.data(), n);
    left -= n;
  }
}

// The body the client sends, written whole to a file for curl.
void writeBody(const std::string& wav, const std::string& path) {
  auto stream = speech::AudioUpload(wav).open();
  if (!stream) std::abort();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) std::abort();
    if (*n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(*n));
  }
}

struct Peer {
  pid_t pid = -1;
  std::string origin, caFile;
};

Peer startPeer(const std::string& exe) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  Peer p;
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  if (posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) std::abort();
  p.origin = line.substr(0, sp);
  p.caFile = line.substr(sp + 1);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (const char* r = std::getenv("TAVREL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));

  testsupport::TempDir dir("speech-bench");
  const std::string wav = dir.file("hour.wav");
  const uint32_t samples = 115'200'000;  // exactly 60 minutes
  writeWav(wav, samples);
  const uint64_t fileBytes = 44 + uint64_t(samples);
  const std::string fileSha = Sha256File(wav).value();
  const uint64_t bodyBytes = speech::AudioBodyLength(fileBytes);

  Peer peer = startPeer(SPEECH_BENCH_PEER);
  speech::HTTPSettings http;
  http.caFile = peer.caFile;
  auto client = speech::Client::New(peer.origin, http, false, nullptr).value();
  auto info = client->sessions().Login(Context::Background(), "ann", "pw");
  if (!info) {
    std::fprintf(stderr, "login: %s\n", info.error().message().c_str());
    return 1;
  }
  const std::string token = client->sessions().Ensure(Context::Background(), "").value();

  const std::string bodyFile = dir.file("body.json");
  writeBody(wav, bodyFile);
  const std::string want = "sha256=" + fileSha + " bytes=" + std::to_string(fileBytes) +
                           " body=" + std::to_string(bodyBytes) + " ok=1";

  bool ok = true;
  std::vector<double> clientSec, curlSec;
  long rssBefore = 0, peak = 0;
  for (int i = 0; i < rounds * 2; ++i) {
    const bool clientTurn = (i % 4 == 0 || i % 4 == 3);
    if (clientTurn) {
      const long peakBefore = statusKiB("VmHWM");
      rssBefore = statusKiB("VmRSS");
      const bool reset = resetPeak();
      const auto t0 = Clock::now();
      auto script = client->Transcribe(Context::Background(), wav);
      const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
      peak = reset ? statusKiB("VmHWM") : -1;
      if (!script) {
        std::fprintf(stderr, "transcribe: %s\n", script.error().message().c_str());
        ok = false;
        break;
      }
      if (script->Segments.size() != 1 || script->Segments[0].Text != want) {
        std::fprintf(stderr, "peer received: %s\n  expected:    %s\n",
                     script->Segments.empty() ? "" : script->Segments[0].Text.c_str(), want.c_str());
        ok = false;
      }
      const long growth = peak - rssBefore;
      std::printf("client: %.2f s  %.1f MB/s  peak RSS before %ld KiB (current %ld KiB), peak RSS after %ld KiB, "
                  "growth %ld KiB%s\n",
                  sec, bodyBytes / sec / 1e6, peakBefore, rssBefore, peak, growth,
                  growth < 16 * 1024 ? "" : "  OVER 16 MiB");
      if (peak < 0 || growth >= 16 * 1024) ok = false;
      clientSec.push_back(sec);
    } else {
      std::string out;
      const auto t0 = Clock::now();
      auto ex = process::RunCollect(
          Context::Background(),
          {{"curl", "-sS", "--cacert", peer.caFile, "-H", "Content-Type: application/json", "-H",
            "Authorization: Bearer " + token, "--data-binary", "@" + bodyFile, peer.origin + "/v1/stt/transcribe"},
           ""},
          &out);
      const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!ex.ok() || out.find(want) == std::string::npos) {
        std::fprintf(stderr, "curl: %s %s\n", ex.stderrTail.c_str(), out.c_str());
        ok = false;
        break;
      }
      std::printf("curl:   %.2f s  %.1f MB/s\n", sec, bodyBytes / sec / 1e6);
      curlSec.push_back(sec);
    }
  }
  kill(peer.pid, SIGTERM);
  waitpid(peer.pid, nullptr, 0);
  if (!clientSec.empty() && !curlSec.empty()) {
    const double c = bodyBytes / median(clientSec) / 1e6, r = bodyBytes / median(curlSec) / 1e6;
    std::printf("upload of %llu body bytes (%llu file bytes): client %.1f MB/s, curl --data-binary %.1f MB/s, "
                "ratio client/curl %.2f\n",
                static_cast<unsigned long long>(bodyBytes), static_cast<unsigned long long>(fileBytes), c, r, c / r);
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
