// Sessions against the local HTTPS peer: single-flight re-sign-in, the
// retry after a 401, overriding sign-ins, sign-out and stored logins.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "speech/helpers.hpp"
#include "speech/peer.hpp"

namespace tavrel::speech {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FakeService>(peerCerts());
    creds_ = std::make_shared<MemoryCredentials>();
    client_ = newClient({peer_->origin(), peerCA()}, creds_);
    ASSERT_TRUE(client_);
    client_->sessions().SetOnChange([this](const SessionInfo& info) {
      std::lock_guard lock(mu_);
      changes_.push_back(info);
    });
  }
  void TearDown() override { client_.reset(); }

  Sessions& sessions() { return client_->sessions(); }
  // Returns a copy, so a test can walk the list while further changes arrive.
  std::vector<SessionInfo> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // Two cues and an empty target are enough, since these tests look at how the request gets its
  // token and not at the script.
  Result<model::Script> fix() { return client_->FixScript(Context::Background(), script(2), ""); }
  // Polls for up to 1000 times 10 ms, about ten seconds, then checks once more. A failed ASSERT
  // here leaves just this helper, so the calling test goes on to its next line.
  static void waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cond());
  }

  std::unique_ptr<FakeService> peer_;
  std::shared_ptr<MemoryCredentials> creds_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::vector<SessionInfo> changes_;
};

TEST_F(SessionsTest, LoginTrimsTheUserNameAndKeepsThePassword) {
  peer_->addUser("bob", "  s3cret ");
  auto info = sessions().Login(Context::Background(), "  bob\t", "  s3cret ");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Username, "bob");
  EXPECT_EQ(info->Revision, 1u);
  EXPECT_EQ(info->Warning, "");
  // The name is trimmed before it is sent and stored, while the password keeps its spaces in both
  // places.
  EXPECT_EQ(peer_->loginBodies().back(), (Login{"bob", "  s3cret "}));
  EXPECT_EQ(creds_->get(), (Login{"bob", "  s3cret "}));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0], *info);

  // A refused sign-in changes nothing and publishes nothing.
  auto bad = sessions().Login(Context::Background(), "bob", "wrong");
  EXPECT_EQ(bad.error().message(), "Invalid username or password");
  EXPECT_EQ(sessions().GetSession(), *info);
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(SessionsTest, FailedSaveWarnsButSignsIn) {
  creds_->saveFails = true;
  auto info = sessions().Login(Context::Background(), "ann", "pw");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Warning, "Could not save login securely; restart will require sign-in");
  // The warning belongs to this one sign-in: the returned and the published info carry it, while a
  // later GetSession does not.
  EXPECT_EQ(changes().back().Warning, info->Warning);
  EXPECT_EQ(sessions().GetSession().Warning, "");
  EXPECT_EQ(sessions().GetSession().Username, "ann");
}

TEST_F(SessionsTest, InvalidSessionAnswers) {
  // Each body breaks one rule and keeps the others: an empty token, an empty user name, an expiry
  // in the past, and a token with a line break, which would end the Authorization header early.
  for (const char* body : {R"({"token":"","username":"ann","expiresAt":"2099-01-01T00:00:00Z"})",
                           R"({"token":"t","username":"","expiresAt":"2099-01-01T00:00:00Z"})",
                           R"({"token":"t","username":"ann","expiresAt":"2001-01-01T00:00:00Z"})",
                           R"({"token":"t\r\nX-Injected: 1","username":"ann","expiresAt":"2099-01-01T00:00:00Z"})"}) {
    peer_->setOverride([body](const httplib::Request&, httplib::Response& r) {
      r.set_content(body, "application/json");
      return true;
    });
    // The answers are successful and valid JSON, so the error has to come from checking the
    // session's fields.
    EXPECT_EQ(sessions().Login(Context::Background(), "ann", "pw").error().message(), "Invalid server session");
  }
  EXPECT_TRUE(changes().empty());
}

TEST_F(SessionsTest, RestoreSession) {
  auto none = sessions().RestoreSession(Context::Background());
  EXPECT_EQ(none.error().message(), "Login required");
  // With no stored login there is nothing to send, so the peer is not asked.
  EXPECT_EQ(peer_->logins(), 0);
  // The change is published right after the waiters are released.
  waitFor([&] { return changes().size() == 1; });
  EXPECT_EQ(changes()[0].Username, "");
  EXPECT_EQ(changes()[0].Revision, 1u);

  creds_->set(Login{"ann", "pw"});
  auto restored = sessions().RestoreSession(Context::Background());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->Username, "ann");
  // The failed attempt above already took revision 1 for its empty session, so this one is 2.
  EXPECT_EQ(restored->Revision, 2u);
  EXPECT_EQ(peer_->logins(), 1);
  waitFor([&] { return changes().size() == 2; });
  EXPECT_EQ(changes()[1].Username, "ann");
}

TEST_F(SessionsTest, TenCallersWithAnExpiredTokenShareOneSignIn) {
  // The token has to expire after sign-in, because Login refuses a session that is already past
  // its expiry. Sleeping 1.5 s against a lifetime of 1 s leaves half a second to spare.
  peer_->setTokenLifetime(1s);
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  std::this_thread::sleep_for(1500ms);  // the token expires
  peer_->setTokenLifetime(1h);
  peer_->setLoginDelay(300ms);  // keeps the re-sign-in open while all ten join
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&] {
      if (fix()) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(peer_->logins(), 2);  // the first sign-in and one re-sign-in
  // Ten requests, each with the new token: tok-1 was seen to be expired before anything was sent,
  // so no caller needed a 401 and a retry.
  EXPECT_EQ(peer_->headersOf("/v1/llm/fix-script", "Authorization"), std::vector<std::string>(10, "Bearer tok-2"));
}

TEST_F(SessionsTest, SecondRefusalClearsTheSessionButKeepsTheLogin) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  // Script fixing is refused whatever the token, while sign-in still works as usual. This
  // separates a token the peer keeps refusing from a login it refuses.
  peer_->setOverride([](const httplib::Request& rq, httplib::Response& r) {
    if (rq.path != "/v1/llm/fix-script") return false;
    r.status = 401;
    r.set_content(R"({"error":{"code":"unauthorized","message":"Login required"}})", "application/json");
    return true;
  });
  auto r = fix();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Login required");
  ASSERT_NE(errors::As<APIError>(r.error()), nullptr);
  // The first request goes out with tok-1, the re-sign-in fetches tok-2, and the second request is
  // refused as well. There is no third, so a peer that keeps answering 401 cannot cause a loop.
  EXPECT_EQ(peer_->requests("/v1/llm/fix-script"), 2);
  EXPECT_EQ(peer_->logins(), 2);
  EXPECT_EQ(sessions().GetSession().Username, "");
  // The re-sign-in's own change may be published late; the clearing one is there.
  const uint64_t rev = sessions().GetSession().Revision;
  waitFor([&] {
    for (const auto& c : changes())
      if (c.Username.empty() && c.Revision == rev) return true;
    return false;
  });

  // The login stayed: the next call signs in again by itself.
  peer_->setOverride(nullptr);
  ASSERT_TRUE(fix());
  EXPECT_EQ(peer_->logins(), 3);
  EXPECT_EQ(sessions().GetSession().Username, "ann");
}

TEST_F(SessionsTest, RefusedReSignInForgetsTheLogin) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  ASSERT_EQ(creds_->get().Username, "ann");
  // Replaces ann's password on the peer, and the next line voids her token. The request then gets
  // a 401, and the re-sign-in with the stored "pw" is refused too.
  peer_->addUser("ann", "changed elsewhere");
  peer_->revokeAll();
  auto r = fix();
  EXPECT_EQ(r.error().message(), "Invalid username or password");
  EXPECT_EQ(creds_->get(), Login{});
  EXPECT_EQ(sessions().GetSession().Username, "");

  // Once the login is forgotten, a call must fail locally: neither count may move.
  const int logins = peer_->logins(), fixes = peer_->requests("/v1/llm/fix-script");
  EXPECT_EQ(fix().error().message(), "Login required");
  EXPECT_EQ(peer_->logins(), logins);
  EXPECT_EQ(peer_->requests("/v1/llm/fix-script"), fixes);
}

TEST_F(SessionsTest, RefusedReSignInWithAStoreThatCannotClear) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  creds_->clearFails = true;
  peer_->addUser("ann", "other");
  peer_->revokeAll();
  // The message differs from the plain refusal above, because the rejected login is still in the
  // store and the user has to know.
  EXPECT_EQ(fix().error().message(), "Login rejected; could not remove saved credentials");
}

TEST_F(SessionsTest, UnavailableReSignInKeepsTheLogin) {
  peer_->setTokenLifetime(1s);
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  std::this_thread::sleep_for(1500ms);
  peer_->setTokenLifetime(1h);
  // A 503 says nothing about the password, unlike a 401, so the login must survive it and serve
  // the next call.
  peer_->setOverride([](const httplib::Request& rq, httplib::Response& r) {
    if (rq.path != "/v1/auth/login") return false;
    r.status = 503;
    return true;
  });
  EXPECT_EQ(fix().error().message(), "Server unavailable");
  EXPECT_EQ(sessions().GetSession().Username, "");
  peer_->setOverride(nullptr);
  EXPECT_TRUE(fix());
  EXPECT_EQ(sessions().GetSession().Username, "ann");
}

TEST_F(SessionsTest, LoginDuringAReSignInCancelsIt) {
  creds_->set(Login{"ann", "pw"});
  peer_->addUser("bob", "pw2");
  peer_->setLoginDelay(1500ms);
  std::optional<Result<std::string>> waiter;
  std::thread t([&] { waiter = sessions().Ensure(Context::Background(), ""); });
  waitFor([&] { return peer_->logins() == 1; });  // the re-sign-in is on the wire
  // The peer reads the delay once per sign-in, so bob's is answered at once, while a sleep that
  // has begun is not cut short.
  peer_->setLoginDelay(0ms);
  auto info = sessions().Login(Context::Background(), "bob", "pw2");
  // The thread writes `waiter` without a lock, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(waiter.has_value());
  EXPECT_EQ(waiter->error().message(), "context canceled");
  EXPECT_EQ(sessions().GetSession().Username, "bob");
  for (const auto& c : changes()) EXPECT_EQ(c.Username, "bob");  // the cancelled one published nothing
}

// A gate a peer handler waits at until the test opens it; `reached` tells
// the test that the handler has arrived.
class Latch {
 public:
  // Both directions share one condition variable, hence notify_all and a predicate on each wait.
  // The latch never closes again, so an arrival after open() passes straight through.
  void arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The time limit turns a request that never comes into a failed assertion instead of a hang.
  bool reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// A silent re-sign-in that starts while Login is on the wire carries the
// stored login of the user before; it ends after Login has returned and
// must not bring that user back. The peer holds each sign-in at a latch,
// so the order is fixed: Login's request arrives, the re-sign-in's request
// arrives, Login's answer goes out, Login returns, then the re-sign-in's
// answer goes out.
TEST_F(SessionsTest, ReSignInStartedDuringLoginNeverOverwritesIt) {
  creds_->set(Login{"ann", "pw"});
  peer_->addUser("bob", "pw2");
  Latch bobHeld, annHeld;
  // FakeService calls the override without holding its lock, so both handlers can wait here at the
  // same time.
  peer_->setOverride([&](const httplib::Request& rq, httplib::Response&) {
    if (rq.path != "/v1/auth/login") return false;
    const auto body = json::Unmarshal<Login>(rq.body);
    if (body && body->Username == "bob") bobHeld.arrive();
    if (body && body->Username == "ann") annHeld.arrive();
    return false;  // then answered as usual
  });

  std::optional<Result<SessionInfo>> login;
  std::optional<Result<std::string>> waiter;
  std::thread signIn, service;
  // On a failed assertion the handlers are let go and the threads joined.
  struct Release {
    // Declared after the latches and threads it refers to, so it is destroyed before them. The
    // latches must open before the joins, or a held handler would keep its thread from ending;
    // destroying a joinable thread would end the process.
    Latch &a, &b;
    std::thread &x, &y;
    ~Release() {
      a.open();
      b.open();
      if (x.joinable()) x.join();
      if (y.joinable()) y.join();
    }
  } release{bobHeld, annHeld, signIn, service};
  signIn = std::thread([&] { login = sessions().Login(Context::Background(), "bob", "pw2"); });
  ASSERT_TRUE(bobHeld.reached());
  service = std::thread([&] { waiter = sessions().Ensure(Context::Background(), ""); });
  ASSERT_TRUE(annHeld.reached());
  // Ann's request is still held, so Login returns while the re-sign-in is unfinished.
  bobHeld.open();
  signIn.join();
  ASSERT_TRUE(login && *login) << (login ? login->error().message() : "no result");
  EXPECT_EQ((*login)->Username, "bob");
  annHeld.open();
  service.join();
  // Read after the join, when the late answer for ann has been dealt with.
  EXPECT_EQ(sessions().GetSession().Username, "bob");
  ASSERT_TRUE(waiter.has_value());
  // The overtaken re-sign-in ends as a cancellation for its waiter.
  ASSERT_FALSE(*waiter) << "the re-sign-in applied its result";
  EXPECT_TRUE(errors::Is(waiter->error(), ErrCanceled)) << waiter->error().message();

  peer_->setOverride(nullptr);
  // Bob's sign-in took revision 1; the discarded result must not use up another.
  EXPECT_EQ(sessions().GetSession().Revision, 1u);
  for (const auto& c : changes()) EXPECT_EQ(c.Username, "bob");
  // Requests go out as bob: bob's token was the first one issued.
  ASSERT_TRUE(fix());
  EXPECT_EQ(peer_->headersOf("/v1/llm/fix-script", "Authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(creds_->get(), (Login{"bob", "pw2"}));
}

TEST_F(SessionsTest, CancelLoginDuringLogin) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  const SessionInfo before = sessions().GetSession();
  peer_->setLoginDelay(1500ms);
  std::optional<Result<SessionInfo>> second;
  std::thread t([&] { second = sessions().Login(Context::Background(), "ann", "pw"); });
  // The peer counts a sign-in on arrival, before its delay, so a count of 2 means the second
  // request is there and waiting for its answer.
  waitFor([&] { return peer_->logins() == 2; });
  sessions().CancelLogin();
  t.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error().message(), "context canceled");
  // Compares the revision as well as the name, so even a repeated sign-in as ann would show.
  EXPECT_EQ(sessions().GetSession(), before);
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(SessionsTest, WaiterGivesUpWithoutStoppingTheReSignIn) {
  creds_->set(Login{"ann", "pw"});
  peer_->setLoginDelay(800ms);
  // The caller's 100 ms run out well before the peer's 800 ms delay. The deadline ends this
  // caller's wait alone; the shared sign-in runs on and sets the session.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(sessions().Ensure(ctx, "").error().message(), "context deadline exceeded");
  cancel();
  waitFor([&] { return sessions().GetSession().Username == "ann"; });
}

TEST_F(SessionsTest, LogoutSignsOutLocallyEvenWhenThePeerIsDown) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  ASSERT_TRUE(sessions().Logout(Context::Background()));
  EXPECT_EQ(peer_->logouts(), std::vector<std::string>{"Bearer tok-1"});

  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  peer_->Stop();
  auto r = sessions().Logout(Context::Background());
  // The peer's failure is reported, yet session and stored login are gone by then, so the user is
  // signed out here in either case.
  EXPECT_EQ(r.error().message(), "Server unavailable");
  EXPECT_EQ(sessions().GetSession().Username, "");
  EXPECT_EQ(creds_->get(), Login{});
  EXPECT_EQ(changes().back().Username, "");
  // Nothing is kept to sign in with.
  EXPECT_EQ(fix().error().message(), "Login required");
}

TEST_F(SessionsTest, LogoutReportsTheStoreFirst) {
  ASSERT_TRUE(sessions().Login(Context::Background(), "ann", "pw"));
  // The peer is up and accepts the sign-out, so the error comes from the store. The session is
  // cleared all the same.
  creds_->clearFails = true;
  EXPECT_EQ(sessions().Logout(Context::Background()).error().message(), "keyring: clear refused");
  EXPECT_EQ(sessions().GetSession().Username, "");
}

}  // namespace
}  // namespace tavrel::speech
