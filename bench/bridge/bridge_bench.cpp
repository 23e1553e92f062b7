// Bridge under load: 50 concurrent clients make 2 000 operations in total
// (bridge calls, some of which block for a while, and media range reads)
// while one event-stream subscriber receives an event every 5 ms. Prints
// operations per second, errors, and the worst delay between emitting an
// event and the subscriber reading it (target: under 100 ms). The same
// operations made by one client one after another are the reference run.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common.hpp"
#include "bridge/bridge.hpp"
#include "bridge/media.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using namespace tavrel;

namespace {

struct Load {
  double seconds = 0;
  int errors = 0;
  int ops = 0;
};

Load runLoad(bridge::Server& server, int clients, int totalOps, uint64_t fileSize) {
  const std::string host = "Host: " + server.Address() + ":" + std::to_string(server.Port()) + "\r\nX-Tavrel-Token: " + server.Token() + "\r\n";
  const uint32_t echo = bridge::MethodID("Bench", "Echo"), slow = bridge::MethodID("Bench", "Slow");
  std::atomic<int> errors{0}, next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      bench::RawClient cli(server.Port(), server.Address());
      std::mt19937_64 rng(static_cast<uint64_t>(c) + 1);
      std::string out;
      for (int i; (i = next++) < totalOps;) {
        int st = 0;
        if (i % 2 == 0) {
          const bool blocking = i % 20 == 0;  // one call in ten blocks for 20 ms
          std::string body = blocking ? "[]" : R"(["payload )" + std::to_string(i) + R"("])";
          st = cli.exchange("POST /api/call/" + std::to_string(blocking ? slow : echo) + " HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                            body, &out);
          if (st != 200 || (!blocking && out != R"("payload )" + std::to_string(i) + R"(")")) st = -st;
        } else {
          uint64_t off = rng() % (fileSize - 65536);
          st = cli.exchange("GET /media/data.bin HTTP/1.1\r\n" + host + "Range: bytes=" + std::to_string(off) + "-" +
                                std::to_string(off + 65535) + "\r\n\r\n",
                            "", &out);
          if (st != 206 || out.size() != 65536) st = -st;
        }
        if (st <= 0) ++errors;
      }
    });
  for (auto& t : ts) t.join();
  Load l;
  l.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  l.errors = errors;
  l.ops = totalOps;
  return l;
}

}  // namespace

int main() {
  log::SetOutput([](std::string_view) {});
  const std::string dir = bench::makeTempDir("tavrel-bridge-bench");
  const uint64_t fileSize = 8u << 20;
  {
    std::ofstream f(dir + "/data.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (uint64_t i = 0; i < fileSize / block.size(); ++i) f << block;
  }
  bridge::Handler media{[dir] { return dir; }, [] { return std::vector<std::string>{}; }};
  bridge::ServerOptions so;
  so.media = media.Route();
  std::vector<bridge::Method> methods;
  methods.push_back(bridge::BindTyped<std::string, std::string>(
      "Bench", "Echo", [](const Context&, std::string s) -> Result<std::string> { return s; }));
  methods.push_back(bridge::BindTyped<void>("Bench", "Slow", [](const Context& ctx) -> Result<void> {
    ctx.WaitFor(20ms);
    return Ok();
  }));
  auto started = bridge::Server::Start(std::move(so), std::move(methods));
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& server = **started;

  // The subscriber and the emitter.
  int sub = -1;
  {
    bench::RawClient probe(server.Port(), server.Address());  // warm-up request proves the server answers
    (void)probe;
  }
  sub = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.Port());
  ::inet_pton(AF_INET, server.Address().c_str(), &a.sin_addr);
  if (::connect(sub, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  std::string req = "GET /api/events HTTP/1.1\r\nHost: " + server.Address() + ":" + std::to_string(server.Port()) +
                    "\r\nX-Tavrel-Token: " + server.Token() + "\r\n\r\n";
  ::send(sub, req.data(), req.size(), MSG_NOSIGNAL);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> worstNs{0};
  std::atomic<int> received{0};
  const auto epoch = Clock::now();
  std::thread reader([&] {
    std::string buf;
    char tmp[65536];
    while (!stop) {
      pollfd p{sub, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(sub, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      int64_t now = (Clock::now() - epoch).count();
      buf.append(tmp, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find("\"t\":")) != std::string::npos) {
        size_t end = buf.find('}', pos);
        if (end == std::string::npos) break;
        int64_t t = std::strtoll(buf.c_str() + pos + 4, nullptr, 10);
        buf.erase(0, end + 1);
        int64_t d = now - t;
        int64_t w = worstNs.load();
        while (d > w && !worstNs.compare_exchange_weak(w, d)) {
        }
        ++received;
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  std::atomic<int> emitted{0};
  std::thread emitter([&] {
    while (!stop) {
      server.Emit("bench:tick", "{\"t\":" + std::to_string((Clock::now() - epoch).count()) + "}");
      ++emitted;
      std::this_thread::sleep_for(5ms);
    }
  });

  Load ref = runLoad(server, 1, 2000, fileSize);
  const int64_t worstRef = worstNs.exchange(0);
  Load load = runLoad(server, 50, 2000, fileSize);
  std::this_thread::sleep_for(50ms);
  const int64_t worstOne = worstNs.load();
  // The same load ten times over, so that the subscriber is measured over
  // a longer stretch of it.
  int sustainedErrors = 0;
  double sustainedSeconds = 0;
  for (int round = 0; round < 10; ++round) {
    Load l = runLoad(server, 50, 2000, fileSize);
    sustainedErrors += l.errors;
    sustainedSeconds += l.seconds;
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  emitter.join();
  reader.join();
  ::close(sub);
  const double worstMs = static_cast<double>(worstNs.load()) / 1e6;

  std::printf("bridge load: %d clients, %d operations (calls, 10%% blocking 20 ms, and 64 KiB range reads)\n", 50, load.ops);
  std::printf("  concurrent: %.0f ops/s, %d errors, %.3f s\n", load.ops / load.seconds, load.errors, load.seconds);
  std::printf("  reference (1 client, same operations): %.0f ops/s, %d errors\n", ref.ops / ref.seconds, ref.errors);
  std::printf("  ratio concurrent/reference: %.2f\n", (load.ops / load.seconds) / (ref.ops / ref.seconds));
  std::printf("  sustained: 10 x 2000 operations, %.0f ops/s, %d errors\n", 20000 / sustainedSeconds, sustainedErrors);
  std::printf("  events: %d emitted, %d received; worst delay: %.2f ms in the 2000-operation run, %.2f ms over the sustained runs"
              " (reference run %.2f ms; target < 100 ms)\n",
              emitted.load(), received.load(), static_cast<double>(worstOne) / 1e6, worstMs, static_cast<double>(worstRef) / 1e6);
  server.Stop();
  stdfs::remove_all(dir);
  const bool ok = load.errors == 0 && ref.errors == 0 && sustainedErrors == 0 && worstMs < 100 && received.load() == emitted.load();
  if (!ok) std::printf("  FAILED\n");
  return ok ? 0 : 1;
}
