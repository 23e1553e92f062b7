// The bounded server over real sockets on 127.0.0.1, plain and TLS: what a
// slow, silent or oversized client can make it hold, and that ordinary
// requests still get their answers.
#include "base/httpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tavrel::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Routes of the test handler:
//   GET  /hello  "hi" (also answered to HEAD)
//   POST /echo   the body back, at most 1 KiB
//   POST /small  at most 16 bytes; counts what it was fed
//   GET  /early  answered from the headers alone with 403
struct TestHandler : Handler {
  std::atomic<size_t> fedToSmall{0};

  struct Echo : Exchange {
    std::string got;
    bool Feed(std::string_view d) override {
      got.append(d);
      return true;
    }
    void Finish(Body body, Response& res) override {
      res.status = body == Body::Complete ? 200 : body == Body::TooLarge ? 413 : 400;
      res.contentType = "text/plain";
      res.body = got;
    }
  };
  struct Small : Exchange {
    std::atomic<size_t>* fed;
    explicit Small(std::atomic<size_t>* f) : fed(f) {}
    bool Feed(std::string_view d) override {
      *fed += d.size();
      return true;
    }
    void Finish(Body body, Response& res) override {
      res.status = body == Body::TooLarge ? 413 : 200;
      res.body = "small";
    }
  };
  struct Hello : Exchange {
    void Finish(Body, Response& res) override {
      res.contentType = "text/plain";
      res.headers.emplace_back("X-Test", "1");
      res.body = "hi";
    }
  };

  std::unique_ptr<Exchange> Begin(const Request& req, uint64_t& bodyLimit, Response& early) override {
    if (req.path == "/hello" && (req.method == "GET" || req.method == "HEAD")) return std::make_unique<Hello>();
    if (req.path == "/echo" && req.method == "POST") {
      bodyLimit = 1024;
      return std::make_unique<Echo>();
    }
    if (req.path == "/small" && req.method == "POST") {
      bodyLimit = 16;
      return std::make_unique<Small>(&fedToSmall);
    }
    early.status = req.path == "/early" ? 403 : 404;
    early.body = "no";
    return nullptr;
  }
  Response Refused(int status) override {
    Response r;
    r.status = status;
    r.body = "refused " + std::to_string(status);
    return r;
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed the connection (end of stream or reset) within
// `within`; bytes that arrive before are appended to `got`.
bool closedWithin(int fd, std::chrono::milliseconds within, std::string* got = nullptr) {
  const auto deadline = Clock::now() + within;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

// Reads one answer (headers and a Content-Length body) within `within`.
std::string readAnswer(int fd, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + want) return got;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Httpd : ::testing::Test {
  static void SetUpTestSuite() {
    // Hundreds of connections, each an fd here and one in the server.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server;

  void start(Limits limits = {}, bool tls = false) {
    ServerOptions o;
    o.limits = limits;
    if (tls) {
      o.certFile = testsupport::SharedTestCerts().certFile;
      o.keyFile = testsupport::SharedTestCerts().keyFile;
    }
    auto s = Server::Start(o, handler);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  std::string ask(const std::string& request) {
    int fd = connectTo(server->Port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, request));
    std::string a = readAnswer(fd, 5s);
    ::close(fd);
    return a;
  }
};

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(Httpd, AnswersPlainRequestsKeptAliveChunkedAndHead) {
  start();
  int fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  // Two requests on one connection, the second with a chunked body.
  ASSERT_TRUE(sendAll(fd, "GET /hello?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string a = readAnswer(fd, 5s);
  EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK") << a;
  EXPECT_NE(a.find("X-Test: 1\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Type: text/plain\r\n"), std::string::npos) << a;
  EXPECT_EQ(bodyOf(a), "hi");
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  a = readAnswer(fd, 5s);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
  EXPECT_EQ(bodyOf(a), "abcde");
  ::close(fd);

  // HEAD: the length of what GET would send, no body.
  fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string both;
  closedWithin(fd, 1s, &both);
  EXPECT_EQ(both.substr(0, 15), "HTTP/1.1 200 OK") << both;
  EXPECT_NE(both.find("Content-Length: 2\r\n"), std::string::npos) << both;
  size_t second = both.find("HTTP/1.1 404");
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(second - 4, 4), "\r\n\r\n") << "HEAD answer carried a body: " << both;
  ::close(fd);

  a = ask("GET /early HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 403") << a;
  EXPECT_EQ(bodyOf(a), "no");
}

TEST_F(Httpd, AnswersOverTlsAndCutsASilentHandshakeAtTheDeadline) {
  Limits l;
  l.headerDeadline = 500ms;
  start(l, true);
  httplib::SSLClient cli("127.0.0.1", server->Port());
  cli.set_ca_cert_path(testsupport::SharedTestCerts().caFile.c_str());
  cli.enable_server_certificate_verification(true);
  auto r = cli.Post("/echo", "over tls", "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "over tls");

  // A TCP connection that never starts its handshake is closed once the
  // deadline passes, and not long before.
  int fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  EXPECT_TRUE(closedWithin(fd, 3s));
  EXPECT_GE(Clock::now() - t0, 400ms);
  ::close(fd);
}

TEST_F(Httpd, CutsADrippingRequestLineAtTheDeadline) {
  Limits l;
  l.headerDeadline = 500ms;
  start(l);
  int fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  // One byte every 50 ms: each read succeeds, the request never ends.
  const std::string line = "GET /hello-this-is-a-long-path-that-never-ends-within-the-deadline HTTP/1.1\r\n";
  const auto t0 = Clock::now();
  bool closed = false;
  for (size_t i = 0; i < line.size() && !closed; ++i) {
    if (!sendAll(fd, line.substr(i, 1))) break;
    closed = closedWithin(fd, 50ms);
  }
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(closed || took < 3s) << "still open after the whole line";
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  ::close(fd);
}

// Each flood is refused: the server stops taking bytes long before the
// flood ends, and what it answers (when the answer arrives before the
// reset) is 431.
TEST_F(Httpd, RefusesEndlessRequestLinesAndHeaders) {
  start();
  struct Case {
    const char* what;
    std::string prefix, filler;
  };
  const Case cases[] = {
      {"endless request line", "GET /", std::string(64 * 1024, 'a')},
      {"one endless header", "GET / HTTP/1.1\r\nX-Long: ", std::string(64 * 1024, 'h')},
      {"endless header lines", "GET / HTTP/1.1\r\n", "X-Pad: " + std::string(1000, 'p') + "\r\n"},
  };
  const size_t total = 128u << 20;
  for (auto& c : cases) {
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    bool ok = sendAll(fd, c.prefix);
    while (ok && sent < total) {
      ok = sendAll(fd, c.filler);
      if (ok) sent += c.filler.size();
    }
    std::string got;
    closedWithin(fd, 2s, &got);
    ::close(fd);
    // Kernel buffers on both ends hold a few MiB; the server itself reads
    // no more than its header cap and a short drain.
    EXPECT_LT(sent, 24u << 20) << c.what;
    if (!got.empty()) {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << c.what;
    }
  }

  // Too many header lines within the byte cap: the answer is 431.
  std::string many = "GET /hello HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string a = ask(many + "\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 431") << a;
  EXPECT_EQ(bodyOf(a), "refused 431");
  // 100 lines are within the cap.
  many = "GET /hello HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  a = ask(many + "\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
}

TEST_F(Httpd, RefusesABodyOverTheRouteLimitBeforeReadingIt) {
  start();
  // Declared over the limit: refused from the headers alone, the body is
  // never sent and never fed.
  int fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n"));
  std::string a = readAnswer(fd, 2s);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a;
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  ::close(fd);
  EXPECT_EQ(handler->fedToSmall.load(), 0u);

  // Chunked past the limit: what was fed stays within it.
  std::string chunked = "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) chunked += "8\r\n01234567\r\n";
  a = ask(chunked + "0\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a;
  EXPECT_LE(handler->fedToSmall.load(), 16u);

  // Within the limit, with Expect: 100-continue.
  fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  a = readAnswer(fd, 2s);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 100") << a;
  ASSERT_TRUE(sendAll(fd, "fives"));
  a = readAnswer(fd, 2s);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
  EXPECT_EQ(bodyOf(a), "fives");
  ::close(fd);
}

TEST_F(Httpd, ManyDrippingConnectionsDoNotDelayAnOrdinaryRequest) {
  start();  // the default deadline: the drippers stay connected throughout
  std::vector<int> drippers;
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(sendAll(fd, "G"));
    drippers.push_back(fd);
  }
  for (int fd : drippers) ASSERT_TRUE(sendAll(fd, "E"));
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  std::string a = ask("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto took = Clock::now() - t0;
  EXPECT_EQ(bodyOf(a), "hi") << a;
  EXPECT_LT(took, 1s);
  for (int fd : drippers) EXPECT_TRUE(sendAll(fd, "T")) << "a dripper was cut before its deadline";
  // Stop closes every connection, idle ones included, without waiting for
  // their deadlines.
  const auto s0 = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - s0, 2s);
  EXPECT_TRUE(closedWithin(drippers.front(), 1s));
  for (int fd : drippers) ::close(fd);
}

}  // namespace
}  // namespace tavrel::httpd
