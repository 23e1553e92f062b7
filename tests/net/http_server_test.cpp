// The bounded server over real sockets on 127.0.0.1, plain and TLS: what a
// slow, silent or oversized client can make it hold, and that ordinary
// requests still get their answers.
#include "net/http_server.hpp"

#ifdef _WIN32
// Winsock has the same calls under the same names but for close and poll;
// the Windows build has no test CA, so the TLS tests stay on Linux.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <openssl/ssl.h>
#endif

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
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

// Sockets as ints on both systems (a Winsock handle fits in one).
#ifdef _WIN32
constexpr int SOCK_CLOEXEC = 0;
constexpr int MSG_NOSIGNAL = 0;
int closeSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
pollfd readable(int fd) { return pollfd{static_cast<SOCKET>(fd), POLLIN, 0}; }
int pollSockets(pollfd* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
int openFile(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY); }
void closeFile(int fd) { ::_close(fd); }
#else
int closeSocket(int fd) { return ::close(fd); }
pollfd readable(int fd) { return pollfd{fd, POLLIN, 0}; }
int pollSockets(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
int openFile(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
void closeFile(int fd) { ::close(fd); }
#endif

// Routes of the test handler:
//   GET  /hello  "hi" (also answered to HEAD)
//   POST /echo   the body back, at most 1 KiB
//   POST /small  at most 16 bytes; counts what it was fed
//   GET  /early  answered from the headers alone with 403
struct TestHandler : Handler {
  std::atomic<size_t> fedToSmall{0};
  // Of the streamed routes' producers.
  std::atomic<uint64_t> produced{0};
  std::atomic<int> producersEnded{0}, writesRefused{0};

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

  // GET /stream?n=N&size=S&gap=MS: chunked, N pieces (0: endless) of S
  // bytes each, MS apart; byte i of the body is 'a' + i % 26.
  // GET /fixed?len=L&make=M: Content-Length L, M bytes produced.
  struct Streamed : Exchange {
    TestHandler& h;
    bool chunked;
    uint64_t n, size, gap, len, make;
    Streamed(TestHandler& h, bool chunked, uint64_t n, uint64_t size, uint64_t gap, uint64_t len, uint64_t make)
        : h(h), chunked(chunked), n(n), size(size), gap(gap), len(len), make(make) {}
    void Finish(Body, Response& res) override {
      res.contentType = "text/plain";
      if (!chunked) res.streamLength = len;
      res.stream = [&h = h, chunked = chunked, n = n, size = size, gap = gap, make = make](BodyWriter& w) {
        struct End {
          TestHandler& h;
          ~End() { ++h.producersEnded; }
        } end{h};
        const uint64_t total = chunked ? n * size : make;
        const uint64_t piece = chunked ? size : 64 * 1024;
        std::string buf;
        for (uint64_t at = 0; !chunked || n == 0 || at < total;) {
          if (!chunked && at >= total) break;
          const uint64_t k = chunked ? piece : std::min(piece, total - at);
          buf.resize(k);
          for (uint64_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (at + i) % 26);
          if (!w.Write(buf)) {
            ++h.writesRefused;
            return false;
          }
          at += k;
          h.produced += k;
          if (gap) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
        return true;
      };
    }
  };

  // GET /file?from=F&len=L&chunked=C: L bytes of `file` from F through
  // WriteFile, announced as L (or chunked when C is 1).
  std::string file;
  struct FromFile : Exchange {
    std::string path;
    uint64_t from, len;
    bool chunked;
    FromFile(std::string p, uint64_t f, uint64_t l, bool c) : path(std::move(p)), from(f), len(l), chunked(c) {}
    void Finish(Body, Response& res) override {
      res.contentType = "application/octet-stream";
      if (!chunked) res.streamLength = len;
      res.stream = [path = path, from = from, len = len](BodyWriter& w) {
        int fd = openFile(path.c_str());
        if (fd < 0) return false;
        const bool ok = w.WriteFile(fd, from, len);
        closeFile(fd);
        return ok;
      };
    }
  };

  static uint64_t param(const Request& req, std::string_view name) {
    const std::string key = "&" + std::string(name) + "=";
    const std::string q = "&" + req.target.substr(req.target.find('?') + 1);
    size_t at = q.find(key);
    return at == std::string::npos ? 0 : std::stoull(q.substr(at + key.size()));
  }

  struct Late : Exchange {
    void Finish(Body, Response& res) override {
      std::this_thread::sleep_for(300ms);
      res.body = "late";
    }
  };

  std::unique_ptr<Exchange> Begin(const Request& req, uint64_t& bodyLimit, Response& early) override {
    if (req.path == "/late") return std::make_unique<Late>();
    if (req.path == "/file")
      return std::make_unique<FromFile>(file, param(req, "from"), param(req, "len"), param(req, "chunked") == 1);
    if (req.path == "/stream" || req.path == "/fixed") {
      return std::make_unique<Streamed>(*this, req.path == "/stream", param(req, "n"), param(req, "size"),
                                        param(req, "gap"), param(req, "len"), param(req, "make"));
    }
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

// A connection to 127.0.0.1:port from the loopback address `from`
// (127.0.0.1 when empty), so that tests can play several clients.
int connectTo(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      closeSocket(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) closeSocket(fd);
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
    pollfd p = readable(fd);
    if (left <= 0 || pollSockets(&p, 1, static_cast<int>(left)) <= 0) return false;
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
    pollfd p = readable(fd);
    if (left <= 0 || pollSockets(&p, 1, static_cast<int>(left)) <= 0) return got;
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
#ifdef _WIN32
    // The test's own sockets, before any server started Winsock.
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
#else
    // Hundreds of connections, each an fd here and one in the server.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
#endif
  }
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server;

  void start(Limits limits = {}, bool tls = false) {
    ServerOptions o;
    o.limits = limits;
#ifdef _WIN32
    ASSERT_FALSE(tls) << "no test CA in the Windows build";
#else
    if (tls) {
      o.certFile = testsupport::SharedTestCerts().certFile;
      o.keyFile = testsupport::SharedTestCerts().keyFile;
    }
#endif
    auto s = Server::Start(o, handler);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  std::string ask(const std::string& request) {
    int fd = connectTo(server->Port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, request));
    std::string a = readAnswer(fd, 5s);
    closeSocket(fd);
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
  closeSocket(fd);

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
  closeSocket(fd);

  a = ask("GET /early HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 403") << a;
  EXPECT_EQ(bodyOf(a), "no");
}

#ifndef _WIN32
// What a TLS 1.2 client offering only `ciphers` (in that order) gets:
// the negotiated suite, or "" when the handshake is refused.
std::string negotiatedTls12(int port, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, ciphers), 1) << ciphers;
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string got;
  if (SSL_connect(ssl) == 1) got = SSL_get_cipher_name(ssl);
  SSL_free(ssl);
  closeSocket(fd);
  SSL_CTX_free(ctx);
  return got;
}

// TLS 1.2 is spoken only with forward secrecy and AEAD ciphers, and the
// server's preference wins over the client's order. (The test certificate's
// key is ECDSA, so static-RSA suites could not be chosen anyway; the list
// names none.)
TEST_F(Httpd, TlsTwelveOffersOnlyEcdheWithAeadInTheServersOrder) {
  start({}, true);
  const struct {
    const char* offered;
    std::string want;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", ""},  // CBC
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiatedTls12(server->Port(), c.offered), c.want) << c.offered;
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
  closeSocket(fd);
}
#endif

#ifdef _WIN32
// No OpenSSL in the Windows build: a certificate is refused, never served
// over plain HTTP in its stead.
TEST_F(Httpd, ThisBuildRefusesACertificate) {
  for (const auto& [cert, key] : {std::pair{"server.pem", "server.key"}, std::pair{"server.pem", ""}}) {
    ServerOptions o;
    o.certFile = cert;
    o.keyFile = key;
    auto s = Server::Start(o, handler);
    ASSERT_FALSE(s) << cert << " " << key;
    EXPECT_EQ(s.error().message(), "this build serves plain HTTP only: no TLS certificate can be used");
  }
}
#endif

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
  closeSocket(fd);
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
    closeSocket(fd);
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
  many = "GET /hello HTTP/1.1\r\nHost: a\r\n";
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
  closeSocket(fd);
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
  closeSocket(fd);
}

// A transfer coding the server cannot read would leave the body to be
// parsed as the next request: each is refused with 400 and the connection
// closed, the smuggled request never answered.
TEST_F(Httpd, RefusesTransferCodingsOtherThanChunkedAndRequestsWithoutOneHost) {
  start();
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;  // after the request line
    std::string body;
    int status;
  };
  const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
  const Case cases[] = {
      {"identity", "Host: a\r\nTransfer-Encoding: identity\r\n", smuggled, 400},
      {"gzip", "Host: a\r\nTransfer-Encoding: gzip\r\n", smuggled, 400},
      {"xchunked", "Host: a\r\nTransfer-Encoding: xchunked\r\n", smuggled, 400},
      {"gzip, chunked", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", chunkedBody, 400},
      {"gzip then chunked in two fields", "Host: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunkedBody, 400},
      {"chunked twice", "Host: a\r\nTransfer-Encoding: chunked, chunked\r\n", chunkedBody, 400},
      {"no Host", "Content-Length: 3\r\n", "abc", 400},
      {"two Hosts", "Host: a\r\nHost: b\r\nContent-Length: 3\r\n", "abc", 400},
      {"chunked", "Host: a\r\nTransfer-Encoding: Chunked\r\n", chunkedBody, 200},
  };
  for (auto& c : cases) {
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\n" + c.head + "\r\n" + c.body));
    std::string got;
    const bool closed = closedWithin(fd, 2s, &got);
    closeSocket(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << ": " << got;
    if (c.status == 400) {
      EXPECT_TRUE(closed) << c.what;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second answer: " << got;
    } else {
      EXPECT_EQ(bodyOf(got).substr(0, 3), "abc") << c.what;
    }
  }
  // HTTP/1.0 needs no Host, and may not use a transfer coding.
  EXPECT_EQ(bodyOf(ask("GET /hello HTTP/1.0\r\n\r\n")), "hi");
  EXPECT_EQ(ask("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody).substr(0, 12),
            "HTTP/1.0 400");
}

// The body's deadline grows with what arrived: a body on pace with the
// minimum rate may take longer than the grace, a dripping one is cut soon
// after the grace however often it sends a byte.
TEST_F(Httpd, CutsABodySlowerThanTheMinimumRate) {
  Limits l;
  l.bodyGrace = 500ms;
  l.minBodyRate = 1000;  // bytes a second
  start(l);
  int fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"));
  const auto t0 = Clock::now();
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    if (!sendAll(fd, "x")) break;
    closed = closedWithin(fd, 100ms);
  }
  const auto took = Clock::now() - t0;
  closeSocket(fd);
  EXPECT_TRUE(closed) << "a dripping body was read to its end";
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);

  // 1 000 bytes in 800 ms, well past the grace, at 1 250 bytes a second.
  fd = connectTo(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(sendAll(fd, std::string(100, static_cast<char>('a' + i))));
    std::this_thread::sleep_for(80ms);
  }
  std::string a = readAnswer(fd, 2s);
  closeSocket(fd);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
  EXPECT_EQ(bodyOf(a).size(), 1000u);
}

// Opens a connection from `from` that sends the start of a request line
// and nothing more.
int openDripper(int port, const char* from = nullptr) {
  int fd = connectTo(port, from);
  if (fd >= 0) sendAll(fd, "GET /hel");
  return fd;
}

// Whether `fd` is still open: no end of stream within a short while.
bool stillOpen(int fd) { return !closedWithin(fd, 50ms); }

TEST_F(Httpd, CapsConnectionsFromOneAddressClosingItsIdlestFirst) {
  Limits l;
  l.maxConnections = 100;
  l.maxPerAddress = 4;
  start(l);
  std::vector<int> ours;
  for (int i = 0; i < 4; ++i) {
    ours.push_back(openDripper(server->Port()));
    ASSERT_GE(ours.back(), 0);
    std::this_thread::sleep_for(20ms);
  }
  // Another address has a cap of its own and takes nothing from ours.
  std::vector<int> theirs;
  for (int i = 0; i < 4; ++i) {
    theirs.push_back(openDripper(server->Port(), "127.0.0.2"));
    ASSERT_GE(theirs.back(), 0);
  }
  std::this_thread::sleep_for(50ms);
  for (int fd : ours) EXPECT_TRUE(stillOpen(fd));
  // A fifth from 127.0.0.1 is answered; the oldest of ours went for it.
  const auto t0 = Clock::now();
  EXPECT_EQ(bodyOf(ask("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")), "hi");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(closedWithin(ours[0], 1s)) << "the idlest connection of the address was kept";
  for (size_t i = 1; i < ours.size(); ++i) EXPECT_TRUE(stillOpen(ours[i])) << "connection " << i;
  for (int fd : theirs) EXPECT_TRUE(stillOpen(fd)) << "another address lost a connection";
  for (int fd : ours) closeSocket(fd);
  for (int fd : theirs) closeSocket(fd);
}

// Full: the idlest waiting connection goes first, however long an event
// stream has been open, and a fresh request is still answered.
TEST_F(Httpd, WhenFullClosesIdleConnectionsBeforeAStream) {
  Limits l;
  l.maxConnections = 6;
  l.maxPerAddress = 6;
  start(l);
  int stream = connectTo(server->Port());
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(sendAll(stream, "GET /stream?n=0&size=8&gap=20 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got;
  closedWithin(stream, 200ms, &got);
  ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<int> idle;
  for (const char* f : from) {
    idle.push_back(openDripper(server->Port(), f));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(20ms);
  }
  std::vector<int> later;
  for (int round = 0; round < 3; ++round) {
    // Full again: the one answered in the last round has gone.
    if (round) later.push_back(openDripper(server->Port(), "127.0.0.7"));
    std::this_thread::sleep_for(20ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(bodyOf(ask("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")), "hi") << "round " << round;
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(closedWithin(idle[static_cast<size_t>(round)], 1s)) << "round " << round;
  }
  for (size_t i = 3; i < idle.size(); ++i) EXPECT_TRUE(stillOpen(idle[i])) << "connection " << i;
  for (int fd : later) EXPECT_TRUE(stillOpen(fd)) << "a newer connection went before an older one";
  got.clear();
  EXPECT_FALSE(closedWithin(stream, 300ms, &got)) << "the stream was closed";
  EXPECT_FALSE(got.empty()) << "the stream stopped";
  closeSocket(stream);
  for (int fd : idle) closeSocket(fd);
  for (int fd : later) closeSocket(fd);
}

#ifndef _WIN32
// Windows has no descriptor limit to raise (RLIMIT_NOFILE).
TEST(HttpdCaps, DescriptorLimitIsRaisedAndCapsStayBelowIt) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  rlimit low = r;
  low.rlim_cur = std::min<rlim_t>(r.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint64_t now = RaiseDescriptorLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, r.rlim_max);
  EXPECT_EQ(now, after.rlim_cur);
  for (uint64_t d : {uint64_t{300}, uint64_t{1024}, uint64_t{20000}, uint64_t{1} << 20}) {
    auto [total, perAddress] = DefaultConnectionCaps(d);
    EXPECT_LT(total, d) << d;
    EXPECT_GE(d - total, 256u) << d << ": too little left for the program's own files";
    EXPECT_GE(total, 16u) << d;
    EXPECT_LE(perAddress, total) << d;
    EXPECT_GT(perAddress, 0u) << d;
  }
  EXPECT_GE(DefaultConnectionCaps(20000).first, 3000u) << "3 000 slow connections would be shed";
}
#endif

TEST_F(Httpd, ManyDrippingConnectionsDoNotDelayAnOrdinaryRequest) {
  // Within the caps for one address, which make room by closing the
  // idlest: 3000 where descriptors are plenty (Linux), fewer where the
  // runtime's handle table is small (Windows).
  const size_t count = std::min<size_t>(3000, DefaultConnectionCaps(RaiseDescriptorLimit()).second - 8);
  start();  // the default deadline: the drippers stay connected throughout
  std::vector<int> drippers;
  for (size_t i = 0; i < count; ++i) {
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
  size_t cut = 0;
  for (int fd : drippers) cut += sendAll(fd, "T") ? 0 : 1;
  EXPECT_EQ(cut, 0u) << "drippers cut before their deadline, of " << count;
  // Stop closes every connection, idle ones included, without waiting for
  // their deadlines.
  const auto s0 = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - s0, 2s);
  EXPECT_TRUE(closedWithin(drippers.front(), 1s));
  for (int fd : drippers) closeSocket(fd);
}

// A chunked body from `raw` (which starts at the body): the decoded body,
// whether the last chunk came, and what follows it.
struct Dechunked {
  std::string body, rest;
  bool ended = false;
};
Dechunked dechunk(std::string_view raw) {
  Dechunked d;
  for (;;) {
    size_t le = raw.find("\r\n");
    if (le == std::string_view::npos) break;
    size_t len = std::stoul(std::string(raw.substr(0, le)), nullptr, 16);
    if (raw.size() < le + 2 + len + 2) break;
    d.body.append(raw.substr(le + 2, len));
    raw.remove_prefix(le + 2 + len + 2);
    if (len == 0) {
      d.ended = true;
      break;
    }
  }
  d.rest = std::string(raw);
  return d;
}

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(Httpd, StreamsChunkedAndFixedLengthAnswers) {
  start();
  // Chunked, then another request on the same connection.
  std::string got;
  int fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "GET /stream?n=3&size=40000&gap=5 HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  closedWithin(fd, 5s, &got);
  closeSocket(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 200);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.substr(0, 200);
  auto d = dechunk(bodyOf(got));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.body, pattern(120000));
  EXPECT_EQ(d.rest.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(d.rest), "hi");

  struct Case {
    const char* what;
    std::string request;
    std::string wantBody;
    bool keptAlive;
  };
  const Case cases[] = {
      {"exact length", "GET /fixed?len=300000&make=300000", pattern(300000), true},
      {"empty", "GET /fixed?len=0&make=0", "", true},
      // A producer that falls short or runs over abandons the answer: the
      // connection ends, and never carries more than announced.
      {"short", "GET /fixed?len=300000&make=100000", pattern(100000), false},
      {"over", "GET /fixed?len=10&make=20", "", false},
  };
  for (auto& c : cases) {
    fd = connectTo(server->Port());
    ASSERT_TRUE(sendAll(fd, c.request + " HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    got.clear();
    EXPECT_TRUE(closedWithin(fd, 5s, &got)) << c.what;
    closeSocket(fd);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.what;
    std::string rest = got.substr(end + 4);
    EXPECT_NE(got.substr(0, end).find("Content-Length: " + c.request.substr(c.request.find("len=") + 4,
                                                                          c.request.find('&') - c.request.find("len=") - 4)),
              std::string::npos)
        << c.what << ": " << got.substr(0, end);
    if (c.keptAlive) {
      EXPECT_EQ(rest.substr(0, c.wantBody.size()), c.wantBody) << c.what;
      EXPECT_EQ(bodyOf(rest.substr(c.wantBody.size())), "hi") << c.what;
    } else {
      EXPECT_EQ(rest, c.wantBody) << c.what;
    }
  }

  // HEAD announces the length and never runs the producer.
  const int ended = handler->producersEnded.load();
  fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "HEAD /fixed?len=1234&make=1234 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  got.clear();
  EXPECT_TRUE(closedWithin(fd, 2s, &got));
  closeSocket(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
  EXPECT_NE(got.find("Content-Length: 1234\r\n"), std::string::npos) << got;
  EXPECT_EQ(bodyOf(got), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler->producersEnded.load(), ended);
}

// Ranges of a file go out exactly: by the kernel over plain TCP with an
// announced length, through a buffer when chunked or over TLS; a file
// shorter than the range announced abandons the answer.
TEST_F(Httpd, SendsRangesOfAFile) {
  testsupport::TempDir dir("httpd-file");
  const std::string path = dir.file("data.bin");
  const std::string data = pattern(3 << 20);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
#ifdef _WIN32
  for (bool tls : {false}) {
#else
  for (bool tls : {false, true}) {
#endif
    start({}, tls);
    handler->file = path;
    struct Case {
      uint64_t from, len;
      bool chunked;
    };
    for (const Case& c : {Case{0, data.size(), false}, Case{12345, 1 << 20, false}, Case{7, 300000, true},
                          Case{data.size() - 10, 0, false}}) {
      const std::string target = "/file?from=" + std::to_string(c.from) + "&len=" + std::to_string(c.len) +
                                 "&chunked=" + (c.chunked ? "1" : "0");
      std::string body;
#ifndef _WIN32
      if (tls) {
        httplib::SSLClient client("127.0.0.1", server->Port());
        client.set_ca_cert_path(testsupport::SharedTestCerts().caFile.c_str());
        client.enable_server_certificate_verification(true);
        auto r = client.Get(target);
        ASSERT_TRUE(r) << target;
        body = r->body;
      } else
#endif
      {
        int fd = connectTo(server->Port());
        std::string got;
        ASSERT_TRUE(sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(closedWithin(fd, 10s, &got)) << target;
        closeSocket(fd);
        body = c.chunked ? dechunk(bodyOf(got)).body : bodyOf(got);
      }
      EXPECT_EQ(body.size(), c.len) << target << (tls ? " over TLS" : "");
      EXPECT_TRUE(body == data.substr(c.from, c.len)) << target << (tls ? " over TLS" : "");
    }
    // Announced past the end of the file: cut short, never padded.
    int fd = connectTo(server->Port());
    std::string got;
    ASSERT_TRUE(sendAll(fd, "GET /file?from=" + std::to_string(data.size() - 100) +
                                "&len=1000 HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(closedWithin(fd, 10s, &got)) << (tls ? "TLS" : "plain");
    closeSocket(fd);
    if (!tls) {
      EXPECT_EQ(bodyOf(got), data.substr(data.size() - 100));
    }
    server->Stop();
  }
}

// A long-lived stream (an event stream): each piece reaches the client
// as it is produced, the header deadline does not cut it, and other
// requests are answered meanwhile.
TEST_F(Httpd, ALongStreamDeliversEachPieceAsItIsProduced) {
  Limits l;
  l.headerDeadline = 300ms;
  start(l);
  int fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "GET /stream?n=30&size=7&gap=50 HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto t0 = Clock::now();
  std::string got;
  std::vector<std::pair<Clock::duration, size_t>> arrivals;  // time, decoded length
  char buf[4096];
  for (;;) {
    pollfd p = readable(fd);
    if (pollSockets(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    auto d = dechunk(bodyOf(got));
    arrivals.emplace_back(Clock::now() - t0, d.body.size());
    if (arrivals.size() == 5) {
      EXPECT_EQ(bodyOf(ask("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")), "hi") << "while a stream is open";
    }
    if (d.ended) break;
  }
  closeSocket(fd);
  auto d = dechunk(bodyOf(got));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.body, pattern(210));
  ASSERT_GE(arrivals.size(), 10u) << "the pieces came in a few lumps";
  // Half the body was there long before the producer was done (1.5 s).
  for (auto& [t, n] : arrivals)
    if (n >= 105) {
      EXPECT_LT(t, 1200ms);
      break;
    }
}

// Opens an endless stream and reads only the head; the socket's buffers
// fill up and the producer must wait.
int openUnreadStream(int port) {
  int fd = connectTo(port);
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  sendAll(fd, "GET /stream?n=0&size=65536 HTTP/1.1\r\nHost: a\r\n\r\n");
  return fd;
}

uint64_t settled(std::atomic<uint64_t>& counter) {
  uint64_t last = counter.load();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = counter.load();
    if (now == last && now > 0) return now;
    last = now;
  }
  return UINT64_MAX;
}

TEST_F(Httpd, ASlowReaderHoldsItsProducerBackInBoundedMemory) {
  start();
  int fd = openUnreadStream(server->Port());
  ASSERT_GE(fd, 0);
  const uint64_t held = settled(handler->produced);
  // The kernel's buffers on both ends and the stream's bounded queue; an
  // unbounded queue would have taken gigabytes by now.
  EXPECT_LT(held, 16u << 20) << "the producer did not wait for the socket";
  // Reading lets it go on, and what arrives is the body in order.
  std::string got;
  char buf[65536];
  size_t framed = 0;
  while (framed < (48u << 20)) {
    pollfd p = readable(fd);
    ASSERT_GT(pollSockets(&p, 1, 5000), 0);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    framed += static_cast<size_t>(n);
    // Enough for whole chunks of the queued path too (Windows), whose
    // chunks are what the queue held, up to its bound.
    if (got.size() < (4u << 20)) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_GT(handler->produced.load(), held + (32u << 20));
  auto d = dechunk(bodyOf(got));
  EXPECT_GT(d.body.size(), 512u << 10);
  EXPECT_EQ(d.body, pattern(d.body.size()));
  // The client leaving ends the producer.
  closeSocket(fd);
  const auto deadline = Clock::now() + 5s;
  while (handler->producersEnded.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->producersEnded.load(), 1);
  EXPECT_EQ(handler->writesRefused.load(), 1);
}

#ifndef _WIN32
// Not on Windows yet: there Stop does not return while writes are pending
// into these unread sockets; the loop's destruction (IOCP) waits for them
// to complete, and closing the sockets first did not end them under Wine
// (open).
TEST_F(Httpd, StopEndsAProducerWaitingForASlowSocket) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(openUnreadStream(server->Port()));
  ASSERT_NE(settled(handler->produced), UINT64_MAX);
  // And one whose reader keeps up, so that its producer never waits.
  int fast = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fast, "GET /stream?n=0&size=4096 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::thread reader([fast] {
    char buf[65536];
    while (::recv(fast, buf, sizeof buf, 0) > 0) {
    }
  });
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(handler->producersEnded.load(), 4);
  EXPECT_EQ(handler->writesRefused.load(), 4);
  reader.join();  // the connection ended with the server
  closeSocket(fast);
  for (int fd : fds) closeSocket(fd);
}
#endif

// Over TLS the loop writes what the producer queued: the same answers, the
// same bound on what a slow reader makes it hold, and Stop still ends a
// producer that waits.
#ifndef _WIN32
TEST_F(Httpd, StreamsOverTlsThroughABoundedQueue) {
  start({}, true);
  auto client = [&] {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server->Port());
    c->set_ca_cert_path(testsupport::SharedTestCerts().caFile.c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    return c;
  };
  auto r = client()->Get("/stream?n=3&size=40000&gap=5");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, pattern(120000));
  r = client()->Get("/fixed?len=300000&make=300000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, pattern(300000));
  EXPECT_FALSE(client()->Get("/fixed?len=300000&make=100000")) << "a short answer must not look whole";

  // A reader that stops reading: its callback waits until released.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  uint64_t received = 0;
  auto slow = client();
  std::thread reader([&] {
    slow->Get("/stream?n=0&size=65536", [&](const char*, size_t n) {
      std::unique_lock lk(mu);
      received += n;
      if (received > (1u << 20)) cv.wait(lk, [&] { return release; });
      return received < (64u << 20);
    });
  });
  const uint64_t held = settled(handler->produced);
  EXPECT_LT(held, 16u << 20) << "the producer did not wait for the socket";
  const auto t0 = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(handler->writesRefused.load(), 1);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reader.join();
}
#endif

// A request whose handler runs when Stop comes (one that asked for a
// restart, say) still gets its answer; then the server is gone.
TEST_F(Httpd, StopLetsARunningHandlerAnswer) {
  start();
  int fd = connectTo(server->Port());
  ASSERT_TRUE(sendAll(fd, "GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  server->Stop();
  std::string got;
  EXPECT_TRUE(closedWithin(fd, 2s, &got));
  closeSocket(fd);
  EXPECT_EQ(bodyOf(got), "late") << got;
  EXPECT_LT(connectTo(server->Port()), 0) << "still accepting";
}

// A child process started while the server runs (the web view's) must not
// inherit its socket and keep the port taken after Stop.
#ifndef _WIN32
// fork and exec; on Windows a child gets only the handles it is handed (os/process_win32.cpp).
TEST_F(Httpd, AChildProcessDoesNotKeepThePortAfterStop) {
  start();
  const int port = server->Port();
  // The end of `execed` closes when the child's exec took place.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(execed[1]);
  char c;
  (void)!::read(execed[0], &c, 1);
  ::close(execed[0]);
  server->Stop();
  ServerOptions o;
  o.port = port;
  auto again = Server::Start(o, handler);
  EXPECT_TRUE(again) << again.error().message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
#endif

}  // namespace
}  // namespace tavrel::httpd
