// The bridge server over real HTTP on its own loopback address: admission (token, cookie,
// Host, Origin), calls and their cancellation, the event stream, the page.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the helpers' sockets need
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "base/json.hpp"
#include "helpers.hpp"
#include "bridge/bridge.hpp"
#include "bridge/events.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"

namespace tavrel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::rawRequest;
using testing::SSEReader;

static_assert(MethodID("StoreService", "GetSnapshot") == 2125937888u);
static_assert(MethodID("SystemService", "MediaURL") == 4173939885u);

struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  void enter() {
    std::lock_guard lk(mu);
    ++started;
    cv.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return started >= n; });
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(ServerOptions opts) {
    server_.reset();
    static const std::string index = "<!doctype html><title>page</title>";
    static const std::string js = "console.log(1)";
    opts.assets = {{"/index.html", "text/html; charset=utf-8", index},
                   {"/assets/app.js", "text/javascript; charset=utf-8", js}};
    std::vector<Method> methods;
    methods.push_back(BindTyped<std::string, std::string>(
        "TestService", "Echo", [](const Context&, std::string s) -> Result<std::string> { return s; }));
    methods.push_back(BindTyped<int64_t, int64_t, int64_t>(
        "TestService", "Add", [](const Context&, int64_t a, int64_t b) -> Result<int64_t> { return a + b; }));
    methods.push_back(BindTyped<void>("TestService", "Fail", [](const Context&) -> Result<void> {
      return Fail(errors::New("store: no project loaded"));
    }));
    methods.push_back(BindTyped<void>("TestService", "Block", [this](const Context& ctx) -> Result<void> {
      blocker_.enter();
      if (!ctx.WaitFor(60s)) return Fail(errors::New("never cancelled"));
      return Fail(*ctx.Err());
    }));
    auto s = Server::Start(std::move(opts), std::move(methods));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->Port();
  }

  std::string host() const { return server_->Address() + ":" + std::to_string(port_); }

  testing::RawResponse call(std::string_view service, std::string_view method, const std::string& body,
                            const std::string& extra = "") {
    return post("/api/call/" + std::to_string(MethodID(service, method)), body, extra);
  }
  testing::RawResponse post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return rawRequest(port_, "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " +
                                 server_->Token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n",
                      body);
  }
  testing::RawResponse get(const std::string& path, const std::string& extra = "") {
    return rawRequest(port_, "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " +
                                 server_->Token() + "\r\n" + extra + "Connection: close\r\n\r\n");
  }

  LogCapture logs_;  // before the server, so its start-up line is caught
  Blocker blocker_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// --- admission ---------------------------------------------------------------

TEST_F(BridgeTest, EntryURLSetsCookieThatAdmitsLaterRequests) {
  const std::string url = server_->EntryURL();
  ASSERT_EQ(url, "http://" + server_->Address() + ":" + std::to_string(port_) + "/?token=" + server_->Token());
  EXPECT_EQ(server_->Token().size(), 64u);  // 256 bits in hex

  auto entry = rawRequest(port_, "GET /?token=" + server_->Token() + " HTTP/1.1\r\nHost: " + host() +
                                     "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(entry.status, 303);
  EXPECT_EQ(entry.header("Location"), "/");
  std::string cookie = entry.header("Set-Cookie");
  EXPECT_EQ(cookie, server_->CookieName() + "=" + server_->Token() + "; Path=/; HttpOnly; SameSite=Strict");

  auto page = rawRequest(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: other=1; " +
                                    server_->CookieName() + "=" + server_->Token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>page</title>"), std::string::npos);
}

TEST_F(BridgeTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  const std::string tok = server_->Token();
  const std::string own = "http://" + host();
  const std::string call = "/api/call/" + std::to_string(MethodID("TestService", "Echo"));
  struct Case {
    std::string name, method, path, host, auth, origin;
    int want;
  };
  const std::string hdr = "X-Tavrel-Token: " + tok + "\r\n";
  const std::vector<Case> cases = {
      {"no token", "GET", "/", host(), "", "", 403},
      {"no token on the API", "POST", call, host(), "", "", 403},
      {"no token on events", "GET", "/api/events", host(), "", "", 403},
      {"no token on media", "GET", "/media/a.mp4", host(), "", "", 403},
      {"wrong token header", "GET", "/", host(), "X-Tavrel-Token: " + std::string(64, 'a') + "\r\n", "", 403},
      {"token prefix", "GET", "/", host(), "X-Tavrel-Token: " + tok.substr(0, 63) + "\r\n", "", 403},
      {"wrong cookie", "GET", "/", host(), "Cookie: " + server_->CookieName() + "=x\r\n", "", 403},
      {"cookie of another port", "GET", "/", host(), "Cookie: tavrel_token_1=" + tok + "\r\n", "", 403},
      {"wrong entry token", "GET", "/?token=" + std::string(64, 'b'), host(), "", "", 403},
      {"foreign host", "GET", "/", "evil.example:" + std::to_string(port_), hdr, "", 403},
      {"foreign host on entry", "GET", "/?token=" + tok, "evil.example:" + std::to_string(port_), "", "", 403},
      {"host without port", "GET", "/", server_->Address(), hdr, "", 403},
      {"127.0.0.1 with our port", "GET", "/", "127.0.0.1:" + std::to_string(port_), hdr, "", 403},
      {"origin of 127.0.0.1 with our port", "POST", call, host(), hdr, "http://127.0.0.1:" + std::to_string(port_), 403},
      {"host with other port", "GET", "/", "127.0.0.1:1", hdr, "", 403},
      {"cross-site POST", "POST", call, host(), hdr, "http://evil.example", 403},
      {"null origin POST", "POST", call, host(), hdr, "null", 403},
      {"origin of another port", "POST", call, host(), hdr, "http://127.0.0.1:1", 403},
      {"token header", "GET", "/", host(), hdr, "", 200},
      {"localhost host", "GET", "/", "localhost:" + std::to_string(port_), hdr, "", 200},
      {"own origin POST", "POST", call, host(), hdr, own, 200},
      {"POST without origin", "POST", call, host(), hdr, "", 200},
      {"cross-site GET is still token-checked", "GET", "/", host(), "", "http://evil.example", 403},
  };
  for (auto& c : cases) {
    std::string body = c.method == "POST" ? R"(["x"])" : "";
    std::string head = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.auth +
                       (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") +
                       (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                       "Connection: close\r\n\r\n";
    auto r = rawRequest(port_, head, body);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(r.body.find(tok), std::string::npos) << c.name;
    }
  }
  auto noHost = rawRequest(port_, "GET / HTTP/1.0\r\n" + hdr + "\r\n");
  EXPECT_EQ(noHost.status, 403);
}

TEST_F(BridgeTest, ReadsOfTheAPIAndMediaComeOnlyFromThePageItself) {
  ServerOptions opts;
  opts.media = [](const MediaRequest&) {
    MediaResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "image/png"}};
    r.body = "png";
    return r;
  };
  start(std::move(opts));
  const std::string own = "http://" + host();
  const std::string cookie = "Cookie: " + server_->CookieName() + "=" + server_->Token() + "\r\n";
  struct Case {
    std::string name, path, extra;
    int want;
  };
  // Another page on our host (another port) is same-site: its browser
  // sends our cookie.
  const std::vector<Case> cases = {
      {"same-site media", "/media/a.png", "Sec-Fetch-Site: same-site\r\n", 403},
      {"cross-site media", "/media/a.png", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"same-site API", "/api/other", "Sec-Fetch-Site: same-site\r\n", 403},
      {"foreign origin", "/media/a.png", "Origin: http://127.0.0.1:1\r\n", 403},
      {"foreign referer", "/media/a.png", "Referer: http://127.0.0.1:1/page\r\n", 403},
      {"referer with our origin as prefix", "/media/a.png", "Referer: " + own + "0/\r\n", 403},
      {"same-origin", "/media/a.png", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"typed by the user", "/media/a.png", "Sec-Fetch-Site: none\r\n", 200},
      {"our own origin and referer", "/media/a.png", "Origin: " + own + "\r\nReferer: " + own + "/clips\r\n", 200},
      {"no fetch headers", "/media/a.png", "", 200},
      {"same-origin API", "/api/other", "Sec-Fetch-Site: same-origin\r\n", 404},
      {"a page link may come from anywhere", "/", "Sec-Fetch-Site: cross-site\r\n", 200},
  };
  for (auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      auto r = rawRequest(port_, method + " " + c.path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie + c.extra +
                                     "Connection: close\r\n\r\n");
      EXPECT_EQ(r.status, c.want) << c.name << " " << method;
    }
  }
}

TEST_F(BridgeTest, AnyCookieOfTheTokenNameMayCarryTheToken) {
  const std::string name = server_->CookieName(), tok = server_->Token();
  // A look-alike set by another local page (Path=/api) comes first.
  for (std::string cookies : {"Cookie: " + name + "=x; " + name + "=" + tok + "\r\n",
                              "Cookie: " + name + "=x\r\nCookie: other=1; " + name + "=" + tok + "\r\n"}) {
    auto r = rawRequest(port_, "POST /api/call/" + std::to_string(MethodID("TestService", "Add")) +
                                   " HTTP/1.1\r\nHost: " + host() + "\r\n" + cookies +
                                   "Content-Length: 5\r\nConnection: close\r\n\r\n",
                        "[1,2]");
    EXPECT_EQ(r.status, 200) << cookies;
    EXPECT_EQ(r.body, "3");
  }
  auto r = rawRequest(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + name + "=x; " + name +
                                 "=y\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 403) << "none of them matches";
}

TEST_F(BridgeTest, ABodyOverTheRouteLimitIsRefusedBeforeItIsRead) {
  // Declared, not sent: the answer must come without the body.
  const std::string echoPath = "/api/call/" + std::to_string(MethodID("TestService", "Echo"));
  struct Case {
    std::string path;
    size_t length;
    int want;
  };
  for (auto& c : std::vector<Case>{{echoPath, (8u << 20) + 1, 413},
                                   {echoPath, 64u << 20, 413},
                                   {"/api/cancel/x", (64u << 10) + 1, 413},
                                   {"/api/cancel/x", 4, 200}}) {
    const testing::Socket fd = testing::connectLoopback(port_);
    ASSERT_NE(fd, testing::kNoSocket);
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " +
                       server_->Token() + "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n";
    if (c.length == 4) head += "null";
    ASSERT_TRUE(testing::sendAll(fd, head));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int64_t n = testing::recvWithin(fd, buf, sizeof buf, 10000);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    testing::closeSocket(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << c.path << " " << c.length << ": " << got;
  }
  // The largest legitimate call: a 20 000-cue clip edit fits.
  std::string big = "[\"";
  for (int i = 0; i < 20000; ++i)
    big += "{\\\"id\\\":\\\"c" + std::to_string(i) + "\\\",\\\"startMs\\\":" + std::to_string(i * 1000) +
           ",\\\"endMs\\\":" + std::to_string(i * 1000 + 900) + ",\\\"text\\\":\\\"" + std::string(120, 'w') +
           "\\\"},";
  big += "\"]";
  auto r = call("TestService", "Echo", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 3u << 20);
}

// A transfer coding the bridge cannot read is refused before the body
// could be read as a second request.
TEST_F(BridgeTest, RefusesTransferCodingsOtherThanChunked) {
  const std::string call = "/api/call/" + std::to_string(MethodID("TestService", "Echo"));
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " + server_->Token() + "\r\n\r\n";
  for (std::string te : {"identity", "gzip", "xchunked", "gzip, chunked"}) {
    auto r = rawRequest(port_, "POST " + call + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " +
                                   server_->Token() + "\r\nTransfer-Encoding: " + te + "\r\n\r\n",
                        smuggled);
    EXPECT_EQ(r.status, 400) << te;
    EXPECT_EQ(r.body, "bad request") << te;
    EXPECT_EQ(r.header("Connection"), "close") << te;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << te;
  }
}

TEST_F(BridgeTest, NoOtherSocketCanShareThePort) {
  // With SO_REUSEPORT on the bridge's socket (or, on Windows, without
  // SO_EXCLUSIVEADDRUSE), a second process could bind the same port and
  // receive some of the connections, entry URL included.
  EXPECT_FALSE(testing::canBindSharing(server_->Address(), port_));
  // Nor one on every address, which would take what ours does not.
  EXPECT_FALSE(testing::canBindSharing("0.0.0.0", port_));
}

TEST_F(BridgeTest, ABurstOfConnectionsIsServed) {
  // More clients at once than a shallow listen backlog holds.
  std::vector<std::future<int>> all;
  for (int i = 0; i < 64; ++i)
    all.push_back(std::async(std::launch::async, [&, i] {
      return call("TestService", "Add", "[" + std::to_string(i) + ",1]").status;
    }));
  for (auto& f : all) EXPECT_EQ(f.get(), 200);
}

TEST_F(BridgeTest, DrippingConnectionsDoNotStopCalls) {
  // A crowd of connections, each an fd here and one in the server.
#ifndef _WIN32
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < 2300) GTEST_SKIP() << "needs 2300 open files";
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
#else
  // The program raises the C runtime's handle limit at start; so does this
  // test, and starts the server again with the caps the program has.
  os::RaiseOpenHandleLimit();
  start({});
#endif
#ifdef _WIN32
  // Under Wine every socket event passes through the wine server: on a
  // loaded machine a thousand drippers' bytes alone keep the server's loop
  // busy for seconds. Two hundred still crowd it.
  constexpr int kDrippers = 200;
#else
  constexpr int kDrippers = 1000;
#endif
  std::vector<testing::Socket> drippers;
  for (int i = 0; i < kDrippers; ++i) {
    const testing::Socket fd = testing::connectLoopback(port_);
    ASSERT_NE(fd, testing::kNoSocket) << "connection " << i;
    ASSERT_TRUE(testing::sendAll(fd, "G"));
    drippers.push_back(fd);
  }
  for (testing::Socket fd : drippers) testing::sendAll(fd, "E");
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = call("TestService", "Add", "[20,22]");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(res.body, "42");
  }
  SSEReader events(port_, server_->Token());
  ASSERT_TRUE(events.waitOpen(5s));
  server_->Emit("job:progress", "{}");
  EXPECT_TRUE(events.waitEvents(1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (testing::Socket fd : drippers) testing::closeSocket(fd);
}

TEST_F(BridgeTest, TokenNeverReachesTheLog) {
  const std::string tok = server_->Token();
  rawRequest(port_, "GET /?token=" + tok + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  rawRequest(port_, "GET /?token=" + tok + "x HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  rawRequest(port_, "GET /?token=" + tok + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  call("TestService", "Fail", "[]");
  call("TestService", "Echo", "[1]");
  get("/no/such/route");
  server_->Stop();
  auto lines = logs_.lines();
  EXPECT_FALSE(lines.empty());  // the start-up line at least
  for (auto& l : lines) EXPECT_EQ(l.find(tok), std::string::npos) << l;
}

// --- calls -----------------------------------------------------------------

TEST_F(BridgeTest, CallsAnswerResultsErrorsAndCountMessages) {
  struct Case {
    std::string method, body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Echo", R"(["h\u00e9 <b>"])", 200, R"("hé \u003cb\u003e")"},
      {"Add", "[2, 40]", 200, "42"},
      {"Fail", "[]", 422, R"({"error":"store: no project loaded"})"},
      {"Fail", "", 422, R"({"error":"store: no project loaded"})"},
      {"Echo", "[]", 400, R"({"error":"main.TestService.Echo expects 1 arguments, got 0"})"},
      {"Add", R"([1,2,3])", 400, R"({"error":"main.TestService.Add expects 2 arguments, got 3"})"},
      {"Fail", "[null]", 400, R"({"error":"main.TestService.Fail expects 0 arguments, got 1"})"},
  };
  for (auto& c : cases) {
    auto r = call("TestService", c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.body;
  }
  for (std::string bad : {R"(["a", 2])", R"({"a":1})", "[1", "\"x\""}) {
    auto r = call("TestService", "Add", bad);
    EXPECT_EQ(r.status, 400) << bad;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v && v->find("error")) << r.body;
    EXPECT_FALSE(v->find("error")->asString().empty());
  }
  EXPECT_EQ(post("/api/call/12345", "[]").status, 404);
  EXPECT_EQ(post("/api/call/99999999999", "[]").status, 404);
  EXPECT_EQ(post("/api/call/-1", "[]").status, 404);
  EXPECT_EQ(get("/api/call/" + std::to_string(MethodID("TestService", "Fail"))).status, 405);
  EXPECT_EQ(get("/api/other").status, 404);
}

TEST_F(BridgeTest, CancelEndsABlockingCallWithTheContextError) {
  auto running = std::async(std::launch::async,
                            [&] { return call("TestService", "Block", "[]", "X-Call-ID: call-7\r\n"); });
  // More blocked calls than a fixed pool of a few threads would survive.
  std::vector<std::future<testing::RawResponse>> others;
  for (int i = 0; i < 24; ++i)
    others.push_back(std::async(std::launch::async, [&, i] {
      return call("TestService", "Block", "[]", "X-Call-ID: other-" + std::to_string(i) + "\r\n");
    }));
  ASSERT_TRUE(blocker_.waitStarted(25));
  // Other calls and the event stream are served while they block.
  EXPECT_EQ(call("TestService", "Add", "[1,1]").body, "2");
  SSEReader events(port_, server_->Token());
  ASSERT_TRUE(events.waitOpen());
  server_->Emit("job:progress", "{}");
  EXPECT_TRUE(events.waitEvents(1));
  for (int i = 0; i < 24; ++i) post("/api/cancel/other-" + std::to_string(i), "");
  for (auto& o : others) EXPECT_EQ(o.get().body, R"({"error":"context canceled"})");
  auto other = post("/api/cancel/call-8", "");
  EXPECT_EQ(other.body, "false");
  auto c = post("/api/cancel/call-7", "");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "true");
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto r = running.get();
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"context canceled"})");
}

TEST_F(BridgeTest, CancelThatOvertakesItsCallStillCancelsIt) {
  EXPECT_EQ(post("/api/cancel/early", "").body, "false");
  auto r = call("TestService", "Block", "[]", "X-Call-ID: early\r\n");
  EXPECT_EQ(r.body, R"({"error":"context canceled"})");
  // Remembered once only: the same ID later blocks again until cancelled.
  auto again = std::async(std::launch::async,
                          [&] { return call("TestService", "Block", "[]", "X-Call-ID: early\r\n"); });
  ASSERT_TRUE(blocker_.waitStarted(2));
  EXPECT_EQ(again.wait_for(300ms), std::future_status::timeout);
  post("/api/cancel/early", "");
  EXPECT_EQ(again.get().body, R"({"error":"context canceled"})");
}

TEST_F(BridgeTest, StopCancelsRunningCalls) {
  auto running = std::async(std::launch::async, [&] { return call("TestService", "Block", "[]"); });
  ASSERT_TRUE(blocker_.waitStarted(1));
  auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto r = running.get();
  if (r.status != 0) {
    EXPECT_EQ(r.body, R"({"error":"context canceled"})");
  }
  server_->Stop();  // twice is harmless
}

TEST_F(BridgeTest, StopDoesNotWaitForIdleConnections) {
  // One kept alive after a request, one that never sent anything.
  const testing::Socket used = testing::connectLoopback(port_), idle = testing::connectLoopback(port_);
  ASSERT_NE(used, testing::kNoSocket);
  ASSERT_NE(idle, testing::kNoSocket);
  std::string req = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " + server_->Token() + "\r\n\r\n";
  ASSERT_TRUE(testing::sendAll(used, req));
  char buf[4096];
  ASSERT_GT(testing::recvWithin(used, buf, sizeof buf, 30000), 0);
  auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  // Idle connections are let go within the short keep-alive wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  testing::closeSocket(used);
  testing::closeSocket(idle);
}

// --- events ----------------------------------------------------------------

TEST_F(BridgeTest, EverySubscriberGetsEveryEventInEmissionOrder) {
  SSEReader a(port_, server_->Token()), b(port_, server_->Token());
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        server_->Emit("topic:" + std::to_string(t), fmt::format(R"({{"t":{},"i":{}}})", t, i));
    });
  for (auto& e : emitters) e.join();
  ASSERT_TRUE(a.waitEvents(kThreads * kEach));
  ASSERT_TRUE(b.waitEvents(kThreads * kEach));
  auto ea = a.events(), eb = b.events();
  ASSERT_EQ(ea.size(), size_t(kThreads * kEach));
  ASSERT_EQ(eb.size(), ea.size());
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < ea.size(); ++k) {
    EXPECT_EQ(ea[k].topic, eb[k].topic);
    EXPECT_EQ(ea[k].data, eb[k].data);
    auto v = json::Parse(ea[k].data);
    ASSERT_TRUE(v);
    int t = static_cast<int>(v->find("t")->asInt());
    EXPECT_EQ(ea[k].topic, "topic:" + std::to_string(t));
    EXPECT_EQ(v->find("i")->asInt(), next[t]++);  // each emitter's order kept
  }
}

TEST_F(BridgeTest, PayloadLineBreaksBecomeDataLines) {
  SSEReader a(port_, server_->Token());
  ASSERT_TRUE(a.waitOpen());
  server_->Emit("odd\ntopic", "one\ntwo\r\nthree");
  ASSERT_TRUE(a.waitEvents(1));
  EXPECT_EQ(a.events()[0].topic, "oddtopic");
  EXPECT_EQ(a.events()[0].data, "one\ntwo\nthree");
}

TEST_F(BridgeTest, IdleStreamGetsCommentLines) {
  ServerOptions o;
  o.keepAliveInterval = 100ms;
  start(std::move(o));
  SSEReader a(port_, server_->Token());
  ASSERT_TRUE(a.waitOpen());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (a.comments() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(a.comments(), 3u);
  EXPECT_TRUE(a.events().empty());
}

TEST_F(BridgeTest, SubscriberThatFallsBehindIsDisconnectedNotThinned) {
  ServerOptions o;
  o.subscriberQueueLimit = 64;
  start(std::move(o));
  SSEReader fast(port_, server_->Token());
  ASSERT_TRUE(fast.waitOpen());
  // The slow one subscribes and then reads nothing until the end.
  const testing::Socket slow = testing::connectLoopback(port_);
  ASSERT_NE(slow, testing::kNoSocket);
  std::string req = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " + server_->Token() + "\r\n\r\n";
  ASSERT_TRUE(testing::sendAll(slow, req));
  std::this_thread::sleep_for(200ms);

  const std::string pad(16 * 1024, 'x');
  constexpr int kBursts = 80, kPerBurst = 32;
  int sent = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kPerBurst; ++i, ++sent) server_->Emit("tick", fmt::format(R"({{"n":{},"pad":"{}"}})", sent, pad));
    // Pace on the fast subscriber so only the slow one falls behind.
    ASSERT_TRUE(fast.waitEvents(static_cast<size_t>(sent))) << "fast subscriber fell behind at " << sent;
  }
  EXPECT_EQ(fast.events().size(), static_cast<size_t>(sent));

  // Drain the slow socket: a gap-free prefix, then the end of the stream.
  std::string all;
  char tmp[65536];
  for (;;) {
    const int64_t n = testing::recvWithin(slow, tmp, sizeof tmp, 60000);
    if (n <= 0) break;
    all.append(tmp, static_cast<size_t>(n));
  }
  testing::closeSocket(slow);
  std::vector<int> seen;
  for (size_t pos = 0; (pos = all.find("\"n\":", pos)) != std::string::npos; pos += 4)
    seen.push_back(std::atoi(all.c_str() + pos + 4));
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), static_cast<size_t>(sent));
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i)) << "gap in the slow stream";
  EXPECT_TRUE(logs_.contains("event subscriber too far behind"));
}

// --- page ------------------------------------------------------------------

TEST_F(BridgeTest, PageFilesAndInPageRoutes) {
  struct Case {
    std::string path;
    std::string type;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<title>page</title>"},
      {"/index.html", "text/html; charset=utf-8", "<title>page</title>"},
      {"/project/clips", "text/html; charset=utf-8", "<title>page</title>"},
      {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/missing.js", "text/html; charset=utf-8", "<title>page</title>"},
      {"/media", "text/html; charset=utf-8", "<title>page</title>"},
      {"/api", "text/html; charset=utf-8", "<title>page</title>"},
      {"/apifoo", "text/html; charset=utf-8", "<title>page</title>"},
  };
  for (auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.path;
  }
  auto head = rawRequest(port_, "HEAD /assets/app.js HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavrel-Token: " +
                                    server_->Token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "14");
  EXPECT_EQ(post("/project", "").status, 405);
  EXPECT_EQ(get("/media/x.mp4").status, 404);  // no media handler given
}

// Its own host: a page served on 127.0.0.1 by another program is another
// site. Every answer forbids framing and limits the page to its own
// scripts.
TEST_F(BridgeTest, ListensOnALoopbackAddressOfItsOwnAndForbidsFraming) {
  const std::string addr = server_->Address();
  EXPECT_EQ(addr, OwnLoopbackAddress());
  EXPECT_TRUE(addr.starts_with("127.") && !addr.starts_with("127.0.")) << addr;
  std::array<uint8_t, 4> parsed{};
  EXPECT_TRUE(os::ParseIPv4(addr, &parsed)) << addr;
  EXPECT_TRUE(server_->EntryURL().starts_with("http://" + addr + ":" + std::to_string(port_) + "/?token="));
  // Nothing of ours answers on 127.0.0.1.
  const testing::Socket other = testing::connectTo("127.0.0.1", port_);
  EXPECT_EQ(other, testing::kNoSocket);
  testing::closeSocket(other);

  const std::vector<std::pair<std::string, testing::RawResponse>> answers = {
      {"page", get("/")},
      {"call", call("TestService", "Echo", R"(["x"])")},
      {"refusal", rawRequest(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n")},
      {"not found", get("/api/nothing")},
  };
  for (auto& [what, r] : answers) {
    EXPECT_NE(r.status, 0) << what;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    const std::string csp = r.header("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << what << ": " << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << what << ": " << csp;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << what << ": " << csp;
  }

  // Where the own address cannot be had, 127.0.0.1 serves.
  ServerOptions opts;
  opts.host = "127.0.0.1";
  auto fallback = Server::Start(std::move(opts), {});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ((*fallback)->Address(), "127.0.0.1");
  EXPECT_TRUE((*fallback)->EntryURL().starts_with("http://127.0.0.1:"));
}

TEST_F(BridgeTest, CallAnswersAreNeverCompressed) {
  const std::string text(64 << 10, 'a');
  auto r = call("TestService", "Echo", "[\"" + text + "\"]", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_EQ(r.body, "\"" + text + "\"");
}

TEST(BridgeAssets, BuiltFormsAreChosenByAcceptEncodingAndVary) {
  // The server sends the stored bytes as they are; what they hold does not
  // matter here (the embedded forms are checked to decode elsewhere).
  ServerOptions opts;
  opts.assets = {{"/index.html", "text/html; charset=utf-8", "<title>page</title>"},
                 {"/assets/app.js", "text/javascript; charset=utf-8", "plain bytes", "GZ", "BR"}};
  auto started = Server::Start(std::move(opts), {});
  ASSERT_TRUE(started) << started.error().message();
  Server& server = **started;
  const std::string host = server.Address() + ":" + std::to_string(server.Port());
  auto ask = [&](const std::string& method, const std::string& path, const std::string& accept) {
    return rawRequest(server.Port(), method + " " + path + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nX-Tavrel-Token: " + server.Token() + "\r\n" +
                                         (accept.empty() ? "" : "Accept-Encoding: " + accept + "\r\n") +
                                         "Connection: close\r\n\r\n");
  };
  struct Case {
    std::string accept, body, encoding;
  };
  for (const Case& c : std::vector<Case>{{"gzip, deflate, br", "BR", "br"},
                                         {"gzip", "GZ", "gzip"},
                                         {"br;q=0, gzip;q=0.5", "GZ", "gzip"},
                                         {"deflate", "plain bytes", ""},
                                         {"", "plain bytes", ""}}) {
    auto r = ask("GET", "/assets/app.js", c.accept);
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.body, c.body) << c.accept;
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << c.accept;
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8") << c.accept;
  }
  auto head = ask("HEAD", "/assets/app.js", "br");
  EXPECT_EQ(head.header("Content-Length"), "2");
  EXPECT_EQ(head.header("Content-Encoding"), "br");
  // A file the build made no forms of goes out plain, without Vary.
  auto page = ask("GET", "/", "gzip, deflate, br");
  EXPECT_EQ(page.body, "<title>page</title>");
  EXPECT_EQ(page.header("Content-Encoding"), "");
  EXPECT_EQ(page.header("Vary"), "");
}

TEST(EventFanOut, OneFrameIsSharedByEverySubscriber) {
  // 100 idle subscribers and 100 events of 256 KiB hold one copy of each
  // frame, not one per subscriber.
  EventHub hub(4096, 32u << 20);
  std::vector<std::shared_ptr<EventHub::Subscriber>> subs;
  for (int i = 0; i < 100; ++i) subs.push_back(hub.Subscribe());
  const std::string payload = "\"" + std::string(256 << 10, 'p') + "\"";
  for (int i = 0; i < 100; ++i) hub.Publish("tick", payload);
  std::set<const std::string*> distinct;
  for (auto& s : subs) {
    std::lock_guard lk(s->mu);
    ASSERT_EQ(s->frames.size(), 100u);
    for (auto& f : s->frames) distinct.insert(f.get());
  }
  EXPECT_EQ(distinct.size(), 100u);
  std::string out;
  EXPECT_EQ(EventHub::Take(*subs[0], 0ms, out), EventHub::Next::Frames);
  EXPECT_EQ(out.size(), 100 * EventHub::Frame("tick", payload).size());
}

TEST(BridgePort, APreferredPortIsUsedWhenFreeAndReplacedWhenTaken) {
  auto first = Server::Start({}, {});
  ASSERT_TRUE(first);
  const uint16_t taken = first->get()->Port();
  // Taken by the running server: another free port, no error.
  ServerOptions busy;
  busy.preferredPort = taken;
  auto second = Server::Start(std::move(busy), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->get()->Port(), taken);
  EXPECT_NE(second->get()->Port(), 0);
  // Free again once that server has stopped: the same port.
  first->get()->Stop();
  first->reset();
  ServerOptions again;
  again.preferredPort = taken;
  auto third = Server::Start(std::move(again), {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->get()->Port(), taken);
  EXPECT_EQ(third->get()->CookieName(), "tavrel_token_" + std::to_string(taken));
}

#ifdef _WIN32
// A child started while the bridge listens, by code that passes on every
// inheritable handle (a shell helper, a library), must not get the
// bridge's sockets: it would keep the port taken after the bridge stopped.
// (On Linux the close-on-exec bit is checked by the os suite.)
TEST(BridgePort, ChildrenThatInheritEverythingGetNoneOfItsSockets) {
  auto first = Server::Start({}, {});
  ASSERT_TRUE(first);
  const uint16_t port = first->get()->Port();
  // A connection being served, so that its socket exists too.
  const testing::Socket open = testing::connectLoopback(port);
  ASSERT_NE(open, testing::kNoSocket);
  std::wstring cmd = L"\"" + std::filesystem::path(TAVREL_TEST_FFMPEG).wstring() +
                     L"\" -nostdin -loglevel quiet -re -f lavfi -i nullsrc -t 20 -f null -";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  struct Child {
    PROCESS_INFORMATION& pi;
    ~Child() {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
  } child{pi};
  testing::closeSocket(open);
  // A socket the child held would stay open, its pending operations
  // unfinished: Stop would wait for the child.
  const auto t0 = std::chrono::steady_clock::now();
  first->get()->Stop();
  first->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The child still runs, and the port is free again.
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(testing::connectLoopback(port), testing::kNoSocket) << "the child answers on the bridge's port";
  ServerOptions again;
  again.preferredPort = port;
  auto second = Server::Start(std::move(again), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->get()->Port(), port);
}
#endif

}  // namespace
}  // namespace tavrel::bridge
