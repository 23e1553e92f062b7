// Media range throughput: a 200 MB file read in 8 MiB ranges, from start to
// end, through the bridge's media route and through nginx (started here on
// loopback, serving the same file) as the reference. Each side is read
// five times in turn (page cache warm); the best pass of each counts.
// Prints MB/s of both and the ratio bridge/nginx (target: at least 0.7).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common.hpp"
#include "bridge/bridge.hpp"
#include "bridge/media.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using namespace tavrel;

namespace {

constexpr uint64_t kSize = 200ull * 1000 * 1000;
constexpr uint64_t kRange = 8ull << 20;

// One pass over the file; MB/s, or -1 on an error.
double pass(uint16_t port, const std::string& path, const std::string& extraHeaders,
            const std::string& addr = "127.0.0.1") {
  bench::RawClient cli(port, addr);
  auto t0 = Clock::now();
  uint64_t total = 0;
  for (uint64_t off = 0; off < kSize; off += kRange) {
    uint64_t last = std::min(off + kRange, kSize) - 1;
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + addr + ":" + std::to_string(port) + "\r\n" + extraHeaders +
                       "Range: bytes=" + std::to_string(off) + "-" + std::to_string(last) + "\r\n\r\n";
    uint64_t before = cli.bodyBytes;
    if (cli.exchange(head) != 206 || cli.bodyBytes - before != last - off + 1) return -1;
    total += last - off + 1;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / 1e6 / s;
}

}  // namespace

int main() {
  log::SetOutput([](std::string_view) {});
  const std::string dir = bench::makeTempDir("tavrel-media-bench");
  stdfs::create_directories(dir + "/www");
  {
    std::ofstream f(dir + "/www/clip.mp4", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
    for (uint64_t left = kSize; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      f.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  // nginx, one process, on a free loopback port.
  const uint16_t nport = bench::freePort();
  {
    std::ofstream c(dir + "/nginx.conf");
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
      << "  client_body_temp_path " << dir << "/t1;\n  proxy_temp_path " << dir << "/t2;\n"
      << "  fastcgi_temp_path " << dir << "/t3;\n  uwsgi_temp_path " << dir << "/t4;\n  scgi_temp_path " << dir << "/t5;\n"
      << "  server {\n    listen 127.0.0.1:" << nport << ";\n    root " << dir << "/www;\n  }\n}\n";
  }
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c", (dir + "/nginx.conf").c_str(),
             nullptr);
    ::_exit(127);
  }
  auto stopNginx = [&] {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      int st;
      ::waitpid(nginx, &st, 0);
      nginx = -1;
    }
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    bench::RawClient probe(nport);
    up = probe.exchange("GET /clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n\r\n") == 206;
  }
  if (!up) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", dir.c_str());
    stopNginx();
    return 1;
  }

  bridge::Handler media{[dir] { return dir + "/www"; }, [] { return std::vector<std::string>{}; }};
  bridge::ServerOptions so;
  so.media = media.Route();
  auto started = bridge::Server::Start(std::move(so), {});
  if (!started) {
    stopNginx();
    return 1;
  }
  auto& server = **started;
  const std::string token = "X-Tavrel-Token: " + server.Token() + "\r\n";

  double bestOurs = 0, bestNginx = 0;
  bool failed = false;
  for (int round = 0; round < 5; ++round) {
    double n = pass(nport, "/clip.mp4", "");
    double o = pass(server.Port(), "/media/clip.mp4", token, server.Address());
    if (n < 0 || o < 0) failed = true;
    bestNginx = std::max(bestNginx, n);
    bestOurs = std::max(bestOurs, o);
  }
  server.Stop();
  stopNginx();
  stdfs::remove_all(dir);

  const double ratio = bestNginx > 0 ? bestOurs / bestNginx : 0;
  std::printf("media range throughput, 200 MB file in 8 MiB ranges over loopback (best of 5)\n");
  std::printf("  bridge /media/: %.0f MB/s\n  nginx (reference): %.0f MB/s\n  ratio bridge/nginx: %.2f (target >= 0.70)\n",
              bestOurs, bestNginx, ratio);
  if (failed) std::printf("  FAILED: a range read went wrong\n");
  return failed || ratio < 0.7 ? 1 : 0;
}
