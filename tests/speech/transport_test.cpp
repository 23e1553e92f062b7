// The exchange routine against a local HTTPS peer that scripts its answers.
#include <gtest/gtest.h>

#include <thread>

#include "speech/peer.hpp"
#include "speech/rawpeer.hpp"

namespace tavrel::speech {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(ClientNew, OriginRules) {
  struct Case {
    const char* origin;
    bool allowHTTP;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://api.example.com", false, nullptr},
      {"https://api.example.com:8443", false, nullptr},
      {"HTTPS://api.example.com", false, nullptr},
      {"https://api.example.com/", false, "invalid server URL"},
      {"https://api.example.com/v1", false, "invalid server URL"},
      {"https://user@api.example.com", false, "invalid server URL"},
      {"https://user:pw@api.example.com", false, "invalid server URL"},
      {"https://api.example.com?x=1", false, "invalid server URL"},
      {"https://api.example.com?", false, "invalid server URL"},
      {"https://api.example.com#top", false, "invalid server URL"},
      {"https://", false, "invalid server URL"},
      {"https://:8443", false, "invalid server URL"},
      {"https://api.example.com:port", false, "invalid server URL"},
      {"https://[::1", false, "invalid server URL"},
      {"https://api example.com", false, "invalid server URL"},
      {"https://api.example.com%2f", false, "invalid server URL"},
      {"localhost:8080", true, "invalid server URL"},
      {"", false, "invalid server URL"},
      {"http://localhost:8080", true, nullptr},
      {"http://localhost:8080", false, "server requires HTTPS"},
      {"http://127.0.0.2", true, nullptr},
      {"http://127.255.0.1:9", true, nullptr},
      {"http://[::1]:8080", true, nullptr},
      {"http://example.com", true, "server requires HTTPS"},
      {"http://localhost.example.com", true, "server requires HTTPS"},
      {"http://128.0.0.1", true, "server requires HTTPS"},
      {"http://[::2]:8080", true, "server requires HTTPS"},
      {"ftp://api.example.com", true, "server requires HTTPS"},
      {"ws://localhost", true, "server requires HTTPS"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.origin, std::nullopt, c.allowHTTP, nullptr);
    if (!c.err) {
      ASSERT_TRUE(client) << c.origin << ": " << client.error().message();
      EXPECT_EQ((*client)->base(), c.origin);
    } else {
      ASSERT_FALSE(client) << c.origin;
      EXPECT_EQ(client.error().message(), c.err) << c.origin;
    }
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:80"));
  EXPECT_TRUE(IsLoopbackHost("[::1]:80"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1:80"));
  // All of 127.0.0.0/8, also as an IPv4-mapped IPv6 address; nothing else.
  for (const char* host : {"127.255.0.9", "[::ffff:127.0.0.2]:80", "[0:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "[::ffff:10.0.0.1]", "[::2]", "[::127.0.0.1]", "[1::1]", "[::fffe:127.0.0.1]"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FakeService>(peerCerts());
    client_ = newClient({peer_->origin(), peerCA()}, nullptr);
    ASSERT_TRUE(client_);
  }
  // Answers every "/v1/auth/login" with `status`, `body` and headers.
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string type = "application/json") {
    peer_->setOverride([=](const httplib::Request& rq, httplib::Response& r) {
      if (rq.path != "/v1/auth/login") return false;
      r.status = status;
      for (const auto& [k, v] : headers) r.set_header(k, v);
      if (!body.empty() || status != 204) r.set_content(body, type);
      return true;
    });
  }
  Result<Session> call() {
    return client_->request<Session>(Context::Background(), "/auth/login", "", RequestBody::JSON("{}"));
  }
  std::unique_ptr<FakeService> peer_;
  std::shared_ptr<Client> client_;
};

// Whatever the body looks like, a failed status must yield an APIError with usable fields. Parts
// that cannot be decoded fall back one by one: the code to "server_error", the message to "Server
// unavailable", and the request identifier to empty.
TEST_F(TransportTest, FailedStatusesBecomeAPIErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // `code` and `message` are the fields of the error's detail, while `text` is what message()
    // returns, which may add the retry hint.
    std::string code, message, text, requestID;
    // Whole seconds from Retry-After, or 0 when the header is absent or is not a whole number,
    // such as a date or "1.5". With 0 the text carries no hint.
    int retryAfter;
  };
  const std::string traffic = R"({"error":{"code":"rate_limited","message":"Too much traffic"},"requestId":"r-9"})";
  // In "partly decodable" the code "x" survives although the message is a number. In "error as
  // text" the request identifier survives although the error object is missing.
  const Case cases[] = {
      {"503 without JSON", 503, "<html>busy</html>", {}, "server_error", "Server unavailable", "Server unavailable", "", 0},
      {"429 retry in seconds", 429, traffic, {{"Retry-After", "30"}}, "rate_limited", "Too much traffic",
       "Too much traffic (retry in 30 seconds)", "r-9", 30},
      {"429 retry as a date", 429, traffic, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "rate_limited",
       "Too much traffic", "Too much traffic", "r-9", 0},
      {"429 retry not whole", 429, traffic, {{"Retry-After", "1.5"}}, "rate_limited", "Too much traffic",
       "Too much traffic", "r-9", 0},
      {"empty message", 400, R"({"error":{"code":"invalid_request","message":""}})", {}, "invalid_request",
       "Server unavailable", "Server unavailable", "", 0},
      {"partly decodable", 500, R"({"error":{"code":"x","message":7}})", {}, "x", "Server unavailable",
       "Server unavailable", "", 0},
      {"error as text", 500, R"({"error":"boom","requestId":"r-2"})", {}, "server_error", "Server unavailable",
       "Server unavailable", "r-2", 0},
      {"JSON array", 500, R"([1])", {}, "server_error", "Server unavailable", "Server unavailable", "", 0},
      {"empty body", 502, "", {}, "server_error", "Server unavailable", "Server unavailable", "", 0},
      {"401", 401, R"({"error":{"code":"invalid_credentials","message":"Invalid username or password"}})", {},
       "invalid_credentials", "Invalid username or password", "Invalid username or password", "", 0},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.headers);
    auto r = call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    const APIError* api = errors::As<APIError>(r.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->Status, c.status) << c.name;
    EXPECT_EQ(api->Detail.Code, c.code) << c.name;
    EXPECT_EQ(api->Detail.Message, c.message) << c.name;
    EXPECT_EQ(api->RequestID, c.requestID) << c.name;
    EXPECT_EQ(api->RetryAfter, c.retryAfter) << c.name;
  }
}

// Checks the size limit on both sides: a body of exactly MaxResponseBytes is accepted, and one
// byte more is refused.
TEST_F(TransportTest, ResponseBodyCap) {
  // A valid session padded with spaces to exactly `size` bytes.
  auto padded = [](size_t size) {
    // JSON allows trailing blanks, so the padded body stays decodable at the chosen size. The size
    // must not be below the length of the literal, or resize would cut it.
    std::string s = R"({"token":"t","username":"u","expiresAt":"2099-01-01T00:00:00Z"})";
    s.resize(size, ' ');
    return s;
  };
  answer(200, padded(MaxResponseBytes));
  auto ok = call();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Token, "t");

  answer(200, padded(MaxResponseBytes + 1));
  EXPECT_EQ(call().error().message(), "Server response too large");

  // The size check outranks the status: an oversized 500 is reported as too large and is not an
  // APIError, so callers see no status. At exactly the limit the same status gives an APIError
  // again.
  answer(500, std::string(MaxResponseBytes + 1, 'x'), {}, "text/plain");
  auto big = call();
  EXPECT_EQ(big.error().message(), "Server response too large");
  EXPECT_EQ(errors::As<APIError>(big.error()), nullptr);

  answer(500, std::string(MaxResponseBytes, 'x'), {}, "text/plain");
  auto exact = call();
  ASSERT_NE(errors::As<APIError>(exact.error()), nullptr);
  EXPECT_EQ(errors::As<APIError>(exact.error())->Status, 500);
}

TEST_F(TransportTest, UndecodableSuccessBodies) {
  for (const char* body : {"", "not json", "[1,2]", R"({"token":5})"}) {
    // The empty body is sent with 204. That is a success, yet it fails here because call() expects
    // a session.
    answer(body[0] ? 200 : 204, body);
    EXPECT_EQ(call().error().message(), "Invalid server response") << body;
  }
  // Nesting deep enough to exhaust the stack is refused, not overflowed.
  const size_t depth = MaxResponseBytes / 2;
  answer(200, std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(call().error().message(), "Invalid server response");
  answer(500, std::string(depth, '{') + std::string(depth, '}'));
  EXPECT_EQ(call().error().message(), "Server unavailable");

  // An exchange that expects nothing takes any success.
  answer(204, "");
  EXPECT_TRUE(client_->exchange(Context::Background(), "/auth/login", "t", RequestBody::None()));
}

TEST_F(TransportTest, RedirectsAreRefused) {
  // The target is a real path on the same peer, so a client that followed the redirect would show
  // up in the request count, which must stay 0.
  const std::string target = peer_->origin() + "/v1/auth/logout";
  for (int status : {301, 302, 303, 307, 308}) {
    answer(status, "", {{"Location", target}}, "text/plain");
    EXPECT_EQ(call().error().message(), "Server unavailable") << status;
  }
  EXPECT_EQ(peer_->requests("/v1/auth/logout"), 0);
}

TEST_F(TransportTest, HeadersOfEveryRequest) {
  answer(204, "");
  ASSERT_TRUE(client_->exchange(Context::Background(), "/auth/login", "", RequestBody::None()));
  ASSERT_TRUE(client_->exchange(Context::Background(), "/auth/login", "tok-x", RequestBody::JSON("{}")));
  EXPECT_EQ(peer_->headersOf("/v1/auth/login", "Content-Type"),
            (std::vector<std::string>{"application/json", "application/json"}));
  EXPECT_EQ(peer_->headersOf("/v1/auth/login", "Authorization"), (std::vector<std::string>{"<none>", "Bearer tok-x"}));
}

TEST_F(TransportTest, TransportFailuresAndCancellation) {
  // An untrusted certificate is a transport failure: "Server unavailable",
  // led by what is wrong and the TLS layer's words (where the peer has a
  // certificate: not on Windows, see peer.hpp).
  if (peerCerts()) {
    auto untrusted = newClient({peer_->origin(), ""}, nullptr);
    auto refused = untrusted->request<Session>(Context::Background(), "/auth/login", "", RequestBody::JSON("{}"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrServerUnavailable));
    EXPECT_TRUE(refused.error().message().starts_with("speech: the service's certificate is not trusted: SSL certificate problem"))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(": Server unavailable")) << refused.error().message();
  }

  // A cancelled exchange returns the context's error at once.
  peer_->setOverride([](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(3s);
    r.status = 204;
    return true;
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = client_->request<Session>(ctx, "/auth/login", "", RequestBody::JSON("{}"));
  canceller.join();
  EXPECT_EQ(r.error().message(), "context canceled");
  auto [expired, stop] = Context::WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(client_->request<Session>(expired, "/auth/login", "", RequestBody::JSON("{}")).error().message(),
            "context deadline exceeded");
  stop();
  peer_->setOverride(nullptr);

  peer_->Stop();
  EXPECT_EQ(call().error().message(), "Server unavailable");
}

// Two answers that break off at different points give different messages. Once the headers have
// arrived the failure is one of reading, while no answer at all counts as an unavailable server.
TEST(PlainHTTP, BrokenAnswers) {
  {
    // The header promises 1000 bytes but only the five of {"tok follow.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"tok");
    auto client = Client::New(peer.origin(), std::nullopt, true, nullptr).value();
    EXPECT_EQ(client->request<Session>(Context::Background(), "/auth/login", "", RequestBody::JSON("{}"))
                  .error()
                  .message(),
              "Could not read server response");
  }
  {
    RawPeer peer("");  // closes without an answer
    auto client = Client::New(peer.origin(), std::nullopt, true, nullptr).value();
    EXPECT_EQ(client->exchange(Context::Background(), "/auth/logout", "t", RequestBody::None()).error().message(),
              "Server unavailable");
  }
}

TEST(PlainHTTP, LoopbackPeerWithAllowHTTP) {
  // Without certificates the peer speaks plain HTTP, which the client accepts because its origin
  // is loopback and the flag is set.
  FakeService peer(nullptr);
  auto client = Client::New(peer.origin(), std::nullopt, true, nullptr);
  ASSERT_TRUE(client) << client.error().message();
  auto s = (*client)->request<Session>(Context::Background(), "/auth/login", "",
                                       RequestBody::JSON(R"({"username":"ann","password":"pw"})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Username, "ann");
}

}  // namespace
}  // namespace tavrel::speech
