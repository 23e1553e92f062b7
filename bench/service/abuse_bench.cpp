// Both HTTP servers against hostile clients, in this process:
//  - 1 000 connections dripping a request line one byte a second into the
//    bridge and 1 000 TCP connections that never start their TLS handshake
//    on the HTTPS service, while legitimate bridge calls and service
//    sign-ins are timed (target: p99 within 1 s); the reference is the same
//    calls and sign-ins with no abuse;
//  - 1 GiB sent as one request line, and as endless header lines, to the
//    bridge and to the service (target: peak RSS growth at most 16 MiB);
//  - a 64 MiB call body, declared and chunked (target: peak growth at most
//    64 MiB); the reference is the growth of 100 ordinary calls;
//  - 1 100 sign-ins declaring a 60 000-byte body and sending one byte of it
//    every 5 s, reopened when cut, from the address the real sign-ins come
//    from, on a service started under a soft limit of 1 024 descriptors
//    (target: sign-in p99 within 2x the reference, none failed);
//  - 3 000 connections dripping a request line into the bridge and 3 000
//    into the service (target: call and sign-in p99 at most 1 s);
//  - 1 500 sign-ins at as many names from one address, and 1 500 guesses at
//    the owner's name from 50 rotating addresses, while the owner signs in
//    from the address they used before (targets: guesses beyond the limits
//    answered 429, i.e. without hashing; the owner's p99 within 2x the
//    reference, none failed).
// Every request of the bench has a deadline, so a stalled server shows as
// failures, not as a bench that hangs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"
#include "service/auth.hpp"
#include "service/server.hpp"
#include "bridge/bridge.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tavrel;

namespace {

constexpr int kAbusers = 1000;
constexpr int kSlowBodies = 1100;
constexpr int kSlowloris = 3000;

// Reads one figure of this process from the kernel's status file. `field` must include the colon,
// as the number is parsed from right behind it: "VmRSS:" on a line holding 5120 kB gives 5120. A
// field that is not found gives 0.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// Peak resident growth while `fn` runs, in MiB.
template <class F>
double peakGrowthMiB(F fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to now
  const long before = statusKiB("VmRSS:");
  fn();
  // Clients and servers share this process, so what `fn` itself allocates counts too. The flood
  // fillers are built before the measurement and are therefore part of `before`.
  return static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0;
}

// The bridge's address; the service listens on 127.0.0.1.
std::string bridgeAddress;
uint16_t bridgePort = 0;

// `from`, when given, is the loopback address the connection comes from.
int connectTo(uint16_t port, const std::string& addr = "127.0.0.1", const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends all of `data` or returns false, in which case part of it may already have gone. The
// deadline is a fixed point in time, so a peer that takes a few bytes now and then cannot stretch
// it.
bool sendBy(int fd, std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole bench.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLOUT, 0};
    // The check of `left` comes first because poll takes a negative timeout as "wait forever".
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
  }
  return true;
}

// One request on a fresh connection; the status, or 0 when no answer came
// by the deadline.
int exchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
             const std::string& addr = "127.0.0.1", const std::string& from = "") {
  const auto deadline = Clock::now() + timeout;
  int fd = connectTo(port, addr, from);
  if (fd < 0) return 0;
  int status = 0;
  std::string got;
  if (sendBy(fd, request, deadline)) {
    char buf[8192];
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string lower = got.substr(0, end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = lower.find("content-length:");
      size_t want = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
      if (got.size() >= end + 4 + want) {
        status = std::atoi(got.c_str() + 9);
        break;
      }
    }
  }
  ::close(fd);
  return status;
}

// Sends `prefix`, then `filler` over and over until `total` bytes went or
// the server stopped taking them; then reads what the server answers.
struct Flood {
  // Counts the prefix and whole fillers; a filler that went out only in part is left out.
  uint64_t sent = 0;
  int status = 0;
};
Flood flood(uint16_t port, const std::string& prefix, const std::string& filler, uint64_t total) {
  Flood f;
  const auto deadline = Clock::now() + 20s;
  int fd = connectTo(port, port == bridgePort ? bridgeAddress : "127.0.0.1");
  if (fd < 0) return f;
  if (sendBy(fd, prefix, deadline)) {
    f.sent = prefix.size();
    while (f.sent < total && sendBy(fd, filler, std::min(deadline, Clock::now() + 3s))) f.sent += filler.size();
  }
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 12) f.status = std::atoi(buf + 9);
  }
  ::close(fd);
  return f;
}

// Times are in milliseconds and cover successful samples only; failures are counted beside them.
struct Latency {
  double p50 = 0, p99 = 0;
  int failed = 0, total = 0;
};
Latency summarise(std::vector<double> ms, int failed) {
  Latency l;
  l.failed = failed;
  l.total = static_cast<int>(ms.size()) + failed;
  // With no successful sample both percentiles stay 0, which looks fast, so `failed` has to be
  // checked along with them.
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.p50 = ms[ms.size() / 2];
  // 200 samples give index 198, the second slowest; 20 samples give index 19, the slowest.
  l.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * 0.99))];
  return l;
}

// Each sampler stops after `budget`; samples not taken by then count as
// failed.
constexpr auto kBudget = 20s;

Latency timeCalls(bridge::Server& bridge, int n) {
  const uint32_t echo = bridge::MethodID("Bench", "Echo");
  const std::string body = R"(["ping"])";
  const std::string req = "POST /api/call/" + std::to_string(echo) + " HTTP/1.1\r\nHost: " + bridge.Address() + ":" +
                          std::to_string(bridge.Port()) + "\r\nX-Tavrel-Token: " + bridge.Token() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::vector<double> ms;
  int failed = 0;
  const auto end = Clock::now() + kBudget;
  for (int i = 0; i < n; ++i) {
    if (Clock::now() > end) {
      failed += n - i;
      break;
    }
    auto t0 = Clock::now();
    int st = exchange(bridge.Port(), req, 3s, bridge.Address());
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (st == 200) ms.push_back(d);
    else ++failed;
  }
  return summarise(std::move(ms), failed);
}

// Sign-ins over HTTPS, or plain HTTP when `plain`, `gap` apart.
Latency timeSignIns(uint16_t port, int n, bool plain = false, std::chrono::milliseconds gap = 0ms) {
  std::vector<double> ms;
  int failed = 0;
  const auto end = Clock::now() + kBudget + n * gap;
  for (int i = 0; i < n; ++i) {
    if (Clock::now() > end) {
      failed += n - i;
      break;
    }
    if (i) std::this_thread::sleep_for(gap);
    std::unique_ptr<httplib::ClientImpl> made;
    if (plain) {
      made = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
    } else {
      auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
      tls->enable_server_certificate_verification(false);
      made = std::move(tls);
    }
    httplib::ClientImpl& cli = *made;
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(3, 0);
    cli.set_write_timeout(3, 0);
    auto t0 = Clock::now();
    auto res = cli.Post("/v1/auth/login", R"({"username":"alice","password":"pw"})", "application/json");
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (res && res->status == 200 && d < 3000) ms.push_back(d);
    else ++failed;
  }
  return summarise(std::move(ms), failed);
}

void printLatency(const char* what, const Latency& ref, const Latency& abused) {
  std::printf("  %s: reference p50 %.1f ms p99 %.1f ms (%d/%d failed); under abuse p50 %.1f ms p99 %.1f ms (%d/%d failed);"
              " p99 ratio %.2f\n",
              what, ref.p50, ref.p99, ref.failed, ref.total, abused.p50, abused.p99, abused.failed, abused.total,
              ref.p99 > 0 ? abused.p99 / ref.p99 : 0.0);
}

bool run(const char* cmd) { return std::system(cmd) == 0; }

// Whether the server ended `fd` (end of stream, a reset or an answer).
bool ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// 1 100 sign-ins that declare a 60 000-byte body and send one byte of it
// every 5 s, each reopened as soon as the server ends it, while real
// sign-ins from the same address are timed. The service is started under
// a soft limit of 1 024 descriptors, as a default session gives it.
bool slowBodies(service::Config config) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  rlimit low = nofile;
  low.rlim_cur = std::min<rlim_t>(1024, nofile.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &low);
  auto made = service::Server::Create(config);
  const bool started = made && (*made)->Start();
  ::setrlimit(RLIMIT_NOFILE, &nofile);  // the bench's own sockets
  if (!started) return false;
  service::Server& svc = **made;
  const auto port = static_cast<uint16_t>(svc.Port());
  const std::string head =
      "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{";
  const Latency ref = timeSignIns(port, 40, true, 300ms);

  struct Slow {
    int fd = -1;
    Clock::time_point opened;
  };
  std::vector<Slow> slow(kSlowBodies);
  std::atomic<int> reopened{0};
  std::atomic<double> longestS{0};
  auto open = [&](Slow& s) {
    s.fd = connectTo(port);
    s.opened = Clock::now();
    if (s.fd >= 0) (void)::send(s.fd, head.data(), head.size(), MSG_NOSIGNAL);
  };
  for (auto& s : slow) open(s);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (auto& s : slow) {
        if (s.fd >= 0 && !ended(s.fd) && ::send(s.fd, "\"", 1, MSG_NOSIGNAL) == 1) continue;
        const double lived = std::chrono::duration<double>(Clock::now() - s.opened).count();
        if (lived > longestS) longestS = lived;
        if (s.fd >= 0) ::close(s.fd);
        open(s);
        ++reopened;
      }
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  // Spans the cut and the reopening of the first slow connections.
  const Latency abused = timeSignIns(port, 60, true, 300ms);
  stop = true;
  drip.join();
  for (auto& s : slow)
    if (s.fd >= 0) ::close(s.fd);
  svc.Stop();
  std::printf("slow bodies: %d sign-ins sending one body byte every 5 s (service started under 1 024 descriptors)\n",
              kSlowBodies);
  std::printf("  reopened after the server ended them: %d; longest lived %.1f s\n", reopened.load(), longestS.load());
  printLatency("service sign-ins", ref, abused);
  const bool met = abused.failed == 0 && ref.p99 > 0 && abused.p99 <= 2 * ref.p99;
  std::printf("  target p99 within 2x the reference, none failed: %s\n", met ? "met" : "MISSED");
  return met;
}

// 3 000 connections dripping a request line, one byte a second, into the
// bridge and 3 000 into the service, while calls and sign-ins are timed.
bool slowloris(bridge::Server& bridge, service::Server& svc) {
  const auto port = static_cast<uint16_t>(svc.Port());
  const Latency refCalls = timeCalls(bridge, 200), refSignIns = timeSignIns(port, 20, true);
  std::vector<int> fds;
  for (int i = 0; i < kSlowloris; ++i) {
    int a = connectTo(bridge.Port(), bridge.Address());
    if (a >= 0 && ::send(a, "G", 1, MSG_NOSIGNAL) == 1) fds.push_back(a);
    else if (a >= 0) ::close(a);
    int b = connectTo(port);
    if (b >= 0 && ::send(b, "P", 1, MSG_NOSIGNAL) == 1) fds.push_back(b);
    else if (b >= 0) ::close(b);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (int fd : fds) (void)::send(fd, "O", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const Latency calls = timeCalls(bridge, 200), signIns = timeSignIns(port, 20, true);
  stop = true;
  drip.join();
  for (int fd : fds) ::close(fd);
  std::printf("slowloris: %d dripping connections on the bridge and %d on the service (%zu opened)\n", kSlowloris,
              kSlowloris, fds.size());
  printLatency("bridge calls", refCalls, calls);
  printLatency("service sign-ins", refSignIns, signIns);
  const bool met = calls.failed == 0 && signIns.failed == 0 && calls.p99 <= 1000 && signIns.p99 <= 1000;
  std::printf("  target p99 <= 1000 ms with no failures: %s\n", met ? "met" : "MISSED");
  return met;
}

}  // namespace

// Guessers and sprayers against the service's sign-in limits (their
// defaults), while the owner signs in from the address they used first.
bool signInSprays(service::Config config) {
  auto made = service::Server::Create(config);
  if (!made || !(*made)->Start()) return false;
  service::Server& svc = **made;
  const auto port = static_cast<uint16_t>(svc.Port());
  const Latency ref = timeSignIns(port, 100, true, 50ms);
  auto login = [&](const std::string& user, const std::string& from) {
    const std::string body = R"({"username":")" + user + R"(","password":"not the password"})";
    return exchange(port,
                    "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                    10s, "127.0.0.1", from);
  };
  struct Count {
    std::atomic<int> checked{0}, refused{0}, other{0};
    void add(int status) { (status == 401 ? checked : status == 429 ? refused : other)++; }
  } spray, rotation;
  const auto t0 = Clock::now();
  std::thread sprayer([&] {
    for (int i = 0; i < 1500; ++i) spray.add(login("name" + std::to_string(i), "127.0.0.9"));
  });
  std::vector<std::thread> rotators;
  for (int t = 0; t < 5; ++t) {
    rotators.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) rotation.add(login("alice", "127.0.2." + std::to_string(1 + (t * 300 + i) % 50)));
    });
  }
  const Latency abused = timeSignIns(port, 100, true, 50ms);
  sprayer.join();
  for (auto& r : rotators) r.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  svc.Stop();
  // What the limits let through in that time: the per-address burst and
  // refill for the sprayer; the free failures and one try per back-off
  // (1 s, 2 s, 4 s, …) for the rotation.
  const service::LoginGuard::Options lim = config.login;
  const int sprayAllowed = static_cast<int>(lim.addrBurst + lim.addrPerSecond * seconds) + 1;
  int rotationAllowed = lim.freeFailures + 1;
  for (double step = static_cast<double>(lim.firstBackoff.count()), at = step; at <= seconds; step *= 2, at += step)
    ++rotationAllowed;
  std::printf("sign-in sprays over %.1f s: 1 500 names from one address, 1 500 guesses at one name from 50 addresses\n",
              seconds);
  std::printf("  spray: %d checked, %d refused before hashing, %d other (limit %d checked)\n", spray.checked.load(),
              spray.refused.load(), spray.other.load(), sprayAllowed);
  std::printf("  rotation: %d checked, %d refused before hashing, %d other (limit %d checked)\n",
              rotation.checked.load(), rotation.refused.load(), rotation.other.load(), rotationAllowed);
  printLatency("owner's sign-ins", ref, abused);
  const bool met = spray.checked <= sprayAllowed && spray.other == 0 && rotation.checked <= rotationAllowed &&
                   rotation.other == 0 && abused.failed == 0 && ref.p99 > 0 && abused.p99 <= 2 * ref.p99;
  std::printf("  target: guesses past the limits refused, owner p99 within 2x the reference, none failed: %s\n",
              met ? "met" : "MISSED");
  return met;
}

int main() {
  log::SetOutput([](std::string_view) {});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4 * kSlowloris + 256) {
    std::printf("abuse bench: needs %d open files, the hard limit is %llu\n", 4 * kSlowloris + 256,
                static_cast<unsigned long long>(nofile.rlim_cur));
    return 1;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-abuse-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  const std::string users = dir + "/users.json", key = dir + "/key.pem", cert = dir + "/cert.pem";
  if (!service::AddUser(users, "alice", "pw", false)) return 1;
  if (!run(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" + key + "' -out '" +
            cert + "' >/dev/null 2>&1")
               .c_str()))
    return 1;

  std::vector<bridge::Method> methods;
  methods.push_back(bridge::BindTyped<std::string, std::string>(
      "Bench", "Echo", [](const Context&, std::string s) -> Result<std::string> { return s; }));
  auto bridgeOr = bridge::Server::Start({}, std::move(methods));
  if (!bridgeOr) return 1;
  bridge::Server& bridge = **bridgeOr;
  bridgeAddress = bridge.Address();
  bridgePort = bridge.Port();

  auto serviceConfig = [&](bool tls) {
    service::Config c;
    c.port = 0;
    c.usersFile = users;
    c.tmpDir = dir;
    c.rateBurst = 1e6;  // the bench's own sign-ins are not what is limited
    if (tls) {
      c.certFile = cert;
      c.keyFile = key;
    }
    return c;
  };
  auto tlsOr = service::Server::Create(serviceConfig(true));
  auto plainOr = service::Server::Create(serviceConfig(false));
  if (!tlsOr || !plainOr || !(*tlsOr)->Start() || !(*plainOr)->Start()) return 1;
  service::Server& tls = **tlsOr;
  service::Server& plain = **plainOr;

  bool ok = true;
  std::printf("abuse: %d dripping connections on the bridge, %d silent TLS connections on the service\n", kAbusers,
              kAbusers);
  const Latency refCalls = timeCalls(bridge, 200), refSignIns = timeSignIns(static_cast<uint16_t>(tls.Port()), 20);

  std::vector<int> drippers, silent;
  for (int i = 0; i < kAbusers; ++i) {
    int a = connectTo(bridge.Port(), bridge.Address());
    if (a >= 0) {
      (void)::send(a, "G", 1, MSG_NOSIGNAL);
      drippers.push_back(a);
    }
    int b = connectTo(static_cast<uint16_t>(tls.Port()));
    if (b >= 0) silent.push_back(b);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (int fd : drippers) (void)::send(fd, "E", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const Latency calls = timeCalls(bridge, 200), signIns = timeSignIns(static_cast<uint16_t>(tls.Port()), 20);
  stop = true;
  drip.join();
  for (int fd : drippers) ::close(fd);
  for (int fd : silent) ::close(fd);
  std::printf("  opened: %zu dripping, %zu silent\n", drippers.size(), silent.size());
  printLatency("bridge calls", refCalls, calls);
  printLatency("service sign-ins", refSignIns, signIns);
  const bool latencyOk = calls.failed == 0 && signIns.failed == 0 && calls.p99 <= 1000 && signIns.p99 <= 1000;
  std::printf("  target p99 <= 1000 ms with no failures: %s\n", latencyOk ? "met" : "MISSED");
  ok = ok && latencyOk;
  std::this_thread::sleep_for(500ms);

  // Memory: the reference is the growth of ordinary calls.
  const double refGrowth = peakGrowthMiB([&] { timeCalls(bridge, 100); });
  const uint64_t GiB = 1ull << 30;
  const std::string line(1 << 20, 'a');
  std::string header;
  for (int i = 0; i < 128; ++i) header += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
  struct Target {
    const char* what;
    uint16_t port;
    std::string prefix;
    const std::string* filler;
  };
  const std::string bridgeHost = "Host: " + bridge.Address() + ":" + std::to_string(bridge.Port()) + "\r\n";
  const std::vector<Target> floods = {
      {"bridge, 1 GiB request line", bridge.Port(), "GET /", &line},
      {"bridge, 1 GiB of header lines", bridge.Port(), "GET / HTTP/1.1\r\n" + bridgeHost, &header},
      {"service, 1 GiB request line", static_cast<uint16_t>(plain.Port()), "POST /", &line},
      {"service, 1 GiB of header lines", static_cast<uint16_t>(plain.Port()),
       "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n", &header},
  };
  std::printf("memory: reference growth of 100 calls %.1f MiB\n", refGrowth);
  for (auto& t : floods) {
    std::this_thread::sleep_for(2s);  // what the previous flood left settles
    Flood f;
    double g = peakGrowthMiB([&] { f = flood(t.port, t.prefix, *t.filler, GiB); });
    const bool met = g <= 16;
    ok = ok && met;
    std::printf("  %s: %.1f MiB taken before refusal, answer %d, peak growth %.1f MiB (x%.1f the reference;"
                " target <= 16 MiB: %s)\n",
                t.what, static_cast<double>(f.sent) / (1 << 20), f.status, g, refGrowth > 0 ? g / refGrowth : 0.0,
                met ? "met" : "MISSED");
  }
  const uint32_t echo = bridge::MethodID("Bench", "Echo");
  const std::string callHead = "POST /api/call/" + std::to_string(echo) + " HTTP/1.1\r\n" + bridgeHost +
                               "X-Tavrel-Token: " + bridge.Token() + "\r\nContent-Type: application/json\r\n";
  std::string bodyChunk = std::string(1 << 20, ' ');
  std::string chunked = "100000\r\n" + bodyChunk + "\r\n";
  const std::vector<Target> bodies = {
      {"bridge, 64 MiB call body (declared)", bridge.Port(), callHead + "Content-Length: 67108864\r\n\r\n[", &bodyChunk},
      {"bridge, 64 MiB call body (chunked)", bridge.Port(), callHead + "Transfer-Encoding: chunked\r\n\r\n", &chunked},
  };
  for (auto& t : bodies) {
    std::this_thread::sleep_for(2s);
    Flood f;
    double g = peakGrowthMiB([&] { f = flood(t.port, t.prefix, *t.filler, 64ull << 20); });
    const bool met = g <= 64 && f.status == 413;
    ok = ok && met;
    std::printf("  %s: %.1f MiB taken, answer %d, peak growth %.1f MiB (x%.1f the reference; target 413 and <= 64 MiB: %s)\n",
                t.what, static_cast<double>(f.sent) / (1 << 20), f.status, g, refGrowth > 0 ? g / refGrowth : 0.0,
                met ? "met" : "MISSED");
  }

  ok = slowBodies(serviceConfig(false)) && ok;
  ok = slowloris(bridge, plain) && ok;
  {
    service::Config guarded = serviceConfig(false);
    ok = signInSprays(guarded) && ok;
  }

  bridge.Stop();
  tls.Stop();
  plain.Stop();
  std::filesystem::remove_all(dir);
  if (!ok) std::printf("  FAILED\n");
  return ok ? 0 : 1;
}
