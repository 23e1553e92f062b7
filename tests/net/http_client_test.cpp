// The HTTP client layer against real HTTPS peers on 127.0.0.1 with a test CA
// made at test time. The Windows build has no test CA (its test support has
// no OpenSSL): there the same exchanges run over plain HTTP, which none of
// the rules tested below depends on, and the tests of certificates
// themselves stay on Linux.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "support/support.hpp"

namespace tavrel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::TestServer;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("http-test");
#ifndef _WIN32
    certs_ = &testsupport::SharedTestCerts();
#endif
  }
  static void TearDownTestSuite() { delete dir_; }
  // Options that reach the test peers: the test CA trusted, or on Windows
  // plain HTTP allowed.
  Options trusted() const {
    Options o;
    if (certs_) o.caFile = certs_->caFile;
    else o.allowHTTP = true;
    return o;
  }
  static std::string scheme() { return certs_ ? "https" : "http"; }
  static testsupport::TempDir* dir_;
  static const testsupport::TestCerts* certs_;
};
testsupport::TempDir* HttpTest::dir_ = nullptr;
const testsupport::TestCerts* HttpTest::certs_ = nullptr;

#ifndef _WIN32
TEST_F(HttpTest, TrustedWithTheTestCAAndRefusedWithoutIt) {
  TestServer srv(certs_);
  srv.server().Get("/hello", [](const httplib::Request& rq, httplib::Response& r) {
    r.set_header("X-Mixed-Case", "yes");
    r.set_content("hi " + rq.get_header_value("Accept"), "text/plain");
  });
  srv.Start();

  Client client(trusted());
  auto req = Request::Get(srv.url("/hello"));
  req.headers.add("Accept", "application/json");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi application/json");
  EXPECT_EQ(resp->headers.get("x-mixed-CASE").value_or(""), "yes");
  EXPECT_EQ(resp->headers.get("CONTENT-TYPE").value_or(""), "text/plain");
  EXPECT_EQ(resp->contentLength, 19);
  EXPECT_EQ(resp->requests, 1);

  // The system store alone, and a different test CA, both refuse the peer.
  testsupport::TempDir other("http-other-ca");
  auto otherCerts = testsupport::MakeTestCerts(other.path());
  Options wrong;
  wrong.caFile = otherCerts.caFile;
  for (const Client& c : {Client(), Client(wrong)}) {
    auto bad = c.Do(Context::Background(), req);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrTransport)) << bad.error().message();
    const auto* te = errors::As<TransportError>(bad.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->curlCode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(te->message.empty());
  }

  // A missing CA file is an error of the client, not a silent fallback.
  Options missing;
  missing.caFile = dir_->file("nope.pem");
  auto m = Client(missing).Do(Context::Background(), req);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("nope.pem"), std::string::npos);
}
#endif

// The extra CA file is read whatever the TLS library: a missing file, or
// one without a certificate, is the client's error naming the file, never
// a silent fall back to the system store. The file is read by its UTF-8
// name, in a folder named outside any one code page.
TEST_F(HttpTest, AnUnusableCAFileIsAnErrorNamingIt) {
  TestServer srv(certs_);
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  srv.Start();
  const std::string folder = dir_->file("Øvelse Проба");
  ASSERT_TRUE(fs::mkdirAll(folder));
  const std::string junk = fs::join(folder, "junk.pem");
  std::ofstream(std::filesystem::path(std::u8string(junk.begin(), junk.end())), std::ios::binary) << "not a certificate\n";
  struct Case {
    std::string file, says;
  };
  for (const Case& c : {Case{dir_->file("nope.pem"), "nope.pem"}, Case{junk, junk + ": no certificates"}}) {
    Options o = trusted();
    o.caFile = c.file;
    auto r = Get(Context::Background(), Client(o), srv.url("/x"));
    ASSERT_FALSE(r) << c.file;
    EXPECT_FALSE(errors::Is(r.error(), ErrTransport)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

TEST_F(HttpTest, PlainHTTPOnlyWhenAllowed) {
  TestServer srv;
  srv.server().Get("/p", [](const httplib::Request&, httplib::Response& r) { r.set_content("plain", "text/plain"); });
  srv.Start();
  auto refused = Get(Context::Background(), Client(), srv.url("/p"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBadURL));
  Options o;
  o.allowHTTP = true;
  auto ok = Get(Context::Background(), Client(o), srv.url("/p"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "plain");
  for (const char* u : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto r = Get(Context::Background(), Client(o), u);
    ASSERT_FALSE(r) << u;
    EXPECT_TRUE(errors::Is(r.error(), ErrBadURL)) << u << ": " << r.error().message();
  }
}

TEST_F(HttpTest, TransportFailureIsItsOwnKind) {
  // A port that was just free: nothing listens there.
  int port;
  {
    TestServer srv(certs_);
    srv.Start();
    port = srv.port();
  }
  auto r = Get(Context::Background(), Client(trusted()), scheme() + "://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTransport));
  const auto* te = errors::As<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

TEST_F(HttpTest, RedirectsReturnedOrFollowedWithinThePredicate) {
  TestServer srv(certs_);
  srv.server().Get("/update/a", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/update/b"); });
  srv.server().Get("/update/b", [](const httplib::Request&, httplib::Response& r) { r.set_content("b", "text/plain"); });
  srv.server().Get("/update/out", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/elsewhere"); });
  srv.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  srv.server().Get(R"(/update/loop/(\d+))", [](const httplib::Request& rq, httplib::Response& r) {
    r.set_redirect("/update/loop/" + std::to_string(std::stoi(rq.matches[1]) + 1));
  });
  srv.Start();

  // Returned: the 3xx is the response, never followed.
  auto ret = Get(Context::Background(), Client(trusted()), srv.url("/update/a"));
  ASSERT_TRUE(ret) << ret.error().message();
  EXPECT_EQ(ret->status, 302);
  EXPECT_EQ(ret->headers.get("location").value_or(""), "/update/b");

  std::vector<std::pair<std::string, int>> asked;
  Options f = trusted();
  f.redirects.mode = RedirectMode::Follow;
  f.redirects.check = [&](std::string_view url, int made) -> Result<void> {
    asked.emplace_back(std::string(url), made);
    if (url.find("/update/") == std::string_view::npos) return Fail(errors::Errorf("outside: {}", url));
    return Ok();
  };
  Client follow(f);

  auto ok = Get(Context::Background(), follow, srv.url("/update/a"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "b");
  EXPECT_EQ(ok->url, srv.url("/update/b"));
  EXPECT_EQ(ok->requests, 2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(srv.url("/update/b"), 1));

  auto out = Get(Context::Background(), follow, srv.url("/update/out"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "outside: " + srv.url("/elsewhere"));

  auto loop = Get(Context::Background(), follow, srv.url("/update/loop/0"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(errors::Is(loop.error(), ErrTooManyRedirects)) << loop.error().message();
  EXPECT_EQ(asked.back().second, 10);  // the tenth request's redirect was asked about, then refused
}

TEST_F(HttpTest, RedirectMethodAndBodyRules) {
  std::atomic<int> posts{0};
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(certs_);
  srv.server().Post("/303", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/land", 303); });
  srv.server().Post("/307", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/land", 307); });
  auto land = [&](const httplib::Request& rq, httplib::Response& r) {
    std::lock_guard lock(mu);
    seen.push_back(rq.method + " " + rq.body + " auth=" + rq.get_header_value("Authorization"));
    r.set_content("ok", "text/plain");
    posts++;
  };
  srv.server().Post("/land", land);
  srv.server().Get("/land", land);
  srv.Start();

  Options f = trusted();
  f.redirects.mode = RedirectMode::Follow;
  Client c(f);
  for (const char* path : {"/303", "/307"}) {
    auto req = Request::Post(srv.url(path), "payload");
    req.headers.add("Content-Type", "text/plain");
    req.headers.add("Authorization", "Bearer t");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET  auth=Bearer t");          // 303: GET without body, same host keeps auth
  EXPECT_EQ(seen[1], "POST payload auth=Bearer t");  // 307: method and body again
}

TEST_F(HttpTest, CollectedBodyCapTellsTooLarge) {
  constexpr int64_t cap = 100000;
  TestServer srv(certs_);
  srv.server().Get(R"(/len/(\d+))", [](const httplib::Request& rq, httplib::Response& r) {
    r.status = rq.has_param("status") ? std::stoi(rq.get_param_value("status")) : 200;
    r.set_content(std::string(std::stoul(rq.matches[1]), 'a'), "application/octet-stream");
  });
  srv.server().Get(R"(/chunked/(\d+))", [](const httplib::Request& rq, httplib::Response& r) {
    size_t n = std::stoul(rq.matches[1]);
    r.set_chunked_content_provider("application/octet-stream", [n](size_t off, httplib::DataSink& sink) {
      if (off >= n) {
        sink.done();
        return true;
      }
      std::string piece(std::min<size_t>(4096, n - off), 'c');
      return sink.write(piece.data(), piece.size());
    });
  });
  srv.Start();
  Client c(trusted());
  struct Case {
    std::string path;
    size_t want;
    bool tooLarge;
  };
  const std::vector<Case> cases = {
      {"/len/99999", 99999, false},          {"/len/100000", 100000, false},
      {"/len/100001", 100001, true},         {"/len/5000000", 100001, true},
      {"/len/100001?status=503", 100001, true}, {"/chunked/100000", 100000, false},
      {"/chunked/300000", 100001, true},     {"/len/0", 0, false},
  };
  for (const auto& tc : cases) {
    auto r = Get(Context::Background(), c, srv.url(tc.path), cap + 1);
    ASSERT_TRUE(r) << tc.path << ": " << r.error().message();
    EXPECT_EQ(r->body.size(), tc.want) << tc.path;
    EXPECT_EQ(static_cast<int64_t>(r->body.size()) > cap, tc.tooLarge) << tc.path;
    EXPECT_EQ(r->truncated, tc.want == 100001 && tc.path != "/len/100001" && tc.path != "/len/100001?status=503")
        << tc.path;
  }
}

TEST_F(HttpTest, SinkGetsOnlySuccessfulBodiesAndCanAbort) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  TestServer srv(certs_);
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(big, "application/octet-stream");
  });
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content("not here", "text/plain");
  });
  srv.Start();
  Client c(trusted());

  Sha256 h;
  int64_t got = 0, lastTotal = -2;
  int headerCalls = 0;
  auto req = Request::Get(srv.url("/file"));
  req.sink = [&](std::string_view chunk) -> Result<void> {
    h.update(chunk);
    got += static_cast<int64_t>(chunk.size());
    return Ok();
  };
  req.onHeaders = [&](const Response& head) -> Result<void> {
    headerCalls++;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.contentLength, static_cast<int64_t>(big.size()));
    EXPECT_EQ(got, 0);
    return Ok();
  };
  req.onProgress = [&](const Progress& p) { lastTotal = p.downloadTotal; };
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, static_cast<int64_t>(big.size()));
  EXPECT_EQ(h.hexDigest(), Sha256Hex(big));
  EXPECT_EQ(headerCalls, 1);
  EXPECT_EQ(lastTotal, static_cast<int64_t>(big.size()));

  // An error page is collected, never handed to the sink.
  got = 0;
  req.url = srv.url("/missing");
  req.onHeaders = nullptr;
  auto miss = c.Do(Context::Background(), req);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "not here");
  EXPECT_EQ(got, 0);

  // A failing sink (a full disk) ends the exchange with its own error.
  const Error full = errors::New("disk full");
  req.url = srv.url("/file");
  req.sink = [&](std::string_view) -> Result<void> { return Fail(full); };
  auto aborted = c.Do(Context::Background(), req);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(errors::Is(aborted.error(), full));
  req.sink = nullptr;
  req.onHeaders = [](const Response&) -> Result<void> { return Fail(errors::New("refused by caller")); };
  auto refused = c.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused by caller");
}

TEST_F(HttpTest, StreamedUploadIsReadAgainFromTheFirstByteOnARetry) {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> calls{0};
  TestServer srv(certs_);
  srv.server().Post("/upload", [&](const httplib::Request& rq, httplib::Response& r) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(rq.body);
    }
    r.status = calls.fetch_add(1) == 0 ? 401 : 200;
    r.set_content(Sha256Hex(rq.body), "text/plain");
  });
  srv.Start();

  // A generated body that is never held whole by the client.
  constexpr int64_t total = 2 * 1024 * 1024 + 3;
  auto pos = std::make_shared<int64_t>(0);
  auto rewinds = std::make_shared<int>(0);
  auto stream = std::make_shared<BodyStream>();
  stream->length = total;
  stream->rewind = [pos, rewinds]() -> Result<void> {
    *pos = 0;
    ++*rewinds;
    return Ok();
  };
  stream->read = [pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), total - *pos));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('A' + (*pos + static_cast<int64_t>(i)) % 26);
    *pos += static_cast<int64_t>(k);
    return k;
  };
  std::string expected(total, '\0');
  for (int64_t i = 0; i < total; ++i) expected[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);

  Client c(trusted());
  auto req = Request::PostStream(srv.url("/upload"), stream);
  req.headers.add("Content-Type", "application/json");
  int64_t maxUploaded = 0;
  req.onProgress = [&](const Progress& p) {
    maxUploaded = std::max(maxUploaded, p.uploaded);
    EXPECT_EQ(p.uploadTotal, total);
  };
  auto first = c.Do(Context::Background(), req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 401);
  auto second = c.Do(Context::Background(), req);  // the caller's retry
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, Sha256Hex(expected));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], expected);
  EXPECT_EQ(bodies[1], expected);
  EXPECT_GE(*rewinds, 2);
  EXPECT_EQ(maxUploaded, total);

  // A reader failure ends the exchange with the reader's error.
  stream->read = [](char*, size_t) -> Result<size_t> { return Fail(errors::New("read failed")); };
  auto bad = c.Do(Context::Background(), req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read failed");
}

// A handler that holds the exchange open until released (or 20 s pass).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void wait() {
    entered++;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST_F(HttpTest, CancellationReturnsTheContextErrorAtOnce) {
  Gate gate;
  TestServer srv(certs_);
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& r) {
    gate.wait();
    r.set_content("late", "text/plain");
  });
  srv.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/plain", [&](size_t off, httplib::DataSink& sink) {
      if (off == 0) return sink.write("first", 5);
      gate.wait();
      sink.done();
      return true;
    });
  });
  srv.Start();
  Client c(trusted());

  using Clock = std::chrono::steady_clock;
  for (const char* path : {"/slow", "/trickle"}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    std::thread canceller([&, cancel = cancel] {
      while (gate.entered.load() == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      cancelledAt = Clock::now();
      cancel();
    });
    auto r = Get(ctx, c, srv.url(path));
    const auto returned = Clock::now();
    canceller.join();
    gate.entered = 0;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << path << ": " << r.error().message();
    // Well under libcurl's once-a-second tick even on a loaded machine.
    EXPECT_LT(returned - cancelledAt, 900ms) << path;
  }

  // A context deadline gives its own error.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto d = Get(dctx, c, srv.url("/slow"));
  dcancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrDeadlineExceeded)) << d.error().message();

  // The client's own overall time-out is a transport failure.
  Options t = trusted();
  t.timeout = 300ms;
  auto to = Get(Context::Background(), Client(t), srv.url("/slow"));
  ASSERT_FALSE(to);
  EXPECT_TRUE(errors::Is(to.error(), ErrTransport)) << to.error().message();
  EXPECT_EQ(errors::As<TransportError>(to.error())->curlCode, CURLE_OPERATION_TIMEDOUT);

  // Already cancelled: nothing is sent.
  auto [cctx, ccancel] = Context::WithCancel(Context::Background());
  ccancel();
  gate.entered = 0;
  auto pre = Get(cctx, c, srv.url("/slow"));
  ASSERT_FALSE(pre);
  EXPECT_TRUE(errors::Is(pre.error(), ErrCanceled));
  EXPECT_EQ(gate.entered.load(), 0);
  gate.release();
}

// Many threads on one Client: every exchange succeeds, and as each thread's
// exchanges follow one another their connections are reused (the peer
// closes one after five requests) rather than closed as other threads
// finish.
TEST_F(HttpTest, OneClientServesManyThreads) {
  std::atomic<int> served{0};
  std::mutex mu;
  std::set<int> connections;  // client ports seen by the peer
  TestServer srv(certs_);
  srv.server().Post("/echo", [&](const httplib::Request& rq, httplib::Response& r) {
    served++;
    {
      std::lock_guard lock(mu);
      connections.insert(rq.remote_port);
    }
    r.set_content(rq.body, "text/plain");
  });
  srv.Start();
  Client c(trusted());
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto req = Request::Post(srv.url("/echo"), body);
        auto r = c.Do(Context::Background(), req);
        if (r && r->status == 200 && r->body == body) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 30);
  EXPECT_EQ(served.load(), 30);
  // Six threads of five requests need about six connections; a cache that
  // closes connections other threads just left needs nearly one a request.
  EXPECT_LE(connections.size(), 15u);
}

#ifndef _WIN32
// The TLS test peer waits out a client whose handshake stalls for seconds.
// A sanitizer build on a loaded machine can spend that long between the TCP
// connect and the end of the handshake (reading the system CA store); a peer
// that gave up and closed the connection there failed the many-thread client
// tests with a reset, which libcurl reports as "getpeername() failed with
// errno 107". The stall is made here with libcurl's TLS set-up hook, which
// runs after the TCP connect and before the first handshake byte.
TEST_F(HttpTest, TestPeerWaitsOutAStalledHandshake) {
  TestServer srv(certs_);
  srv.server().Get("/late", [](const httplib::Request&, httplib::Response& r) { r.set_content("in", "text/plain"); });
  srv.Start();
  std::unique_ptr<CURL, void (*)(CURL*)> e(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(e);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = srv.url("/late");
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.get(), CURLOPT_CAINFO, certs_->caFile.c_str());
  curl_easy_setopt(e.get(), CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void*, void*) -> CURLcode {
    std::this_thread::sleep_for(6s);  // past cpp-httplib's own 5 s read limit
    return CURLE_OK;
  });
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) -> size_t {
    static_cast<std::string*>(u)->append(d, sz * n);
    return sz * n;
  });
  const CURLcode code = curl_easy_perform(e.get());
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code) << ": " << errbuf;
  long status = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "in");
}
#endif

TEST_F(HttpTest, HeaderValuesCannotInjectLines) {
  Client c(trusted());
  auto req = Request::Get("https://127.0.0.1:1/x");
  req.headers.add("X-A", "v\r\nX-Injected: 1");
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(errors::Is(r.error(), ErrTransport));
}

TEST(HttpURL, ParseResolveEscape) {
  auto u = ParseURL("https://user:pw@[::1]:8443/update/manifest.json?a=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->hostPort(), "[::1]:8443");
  EXPECT_EQ(u->path, "/update/manifest.json");
  EXPECT_EQ(u->query, "a=1");
  EXPECT_EQ(u->fragment, "frag");

  struct P {
    const char* in;
    const char* path;
  };
  for (const P& p : {P{"https://h", ""}, P{"https://h/", "/"}, P{"https://h?x", ""},
                     P{"https://h/update/../x", "/update/../x"}, P{"https://h/a%20b", "/a%20b"}}) {
    auto r = ParseURL(p.in);
    ASSERT_TRUE(r) << p.in;
    EXPECT_EQ(r->path, p.path) << p.in;
    EXPECT_TRUE(r->port.empty()) << p.in;
  }
  EXPECT_FALSE(ParseURL("::nonsense"));

  auto rel = ResolveURL("https://h:1/update/manifest.json?x=1", "files/app.bin");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "https://h:1/update/files/app.bin");
  auto abs = ResolveURL("https://h:1/update/manifest.json", "https://other/x");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "https://other/x");
  auto root = ResolveURL("https://h:1/update/manifest.json", "/top");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "https://h:1/top");

  EXPECT_EQ(EscapeComponent("a b/c%d-e_f.~"), "a%20b%2Fc%25d-e_f.~");
}

}  // namespace
}  // namespace tavrel::http
