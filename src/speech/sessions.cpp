#include <thread>

#include "base/hint.hpp"
#include "base/log.hpp"
#include "speech/client.hpp"

namespace tavrel::speech {

namespace {

constexpr auto signInTimeout = std::chrono::seconds(20);
constexpr auto signOutTimeout = std::chrono::seconds(5);
constexpr auto authorizedTimeout = std::chrono::minutes(30);

// Blocks until `a` or `b` is done.
void waitEither(const Context& a, const Context& b) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
  };
  // The callbacks share ownership of the state, so one still running when this function returns
  // has a live mutex to lock. Taking that mutex before notifying closes the gap between the
  // predicate's check and the sleep, where a wake-up would be lost.
  auto st = std::make_shared<State>();
  auto wake = [st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  };
  auto stopA = a.AfterFunc(wake);
  auto stopB = b.AfterFunc(wake);
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return a.Done() || b.Done(); });
  }
  stopA();
  stopB();
}

bool isUnauthorized(const Error& err) {
  const APIError* api = errors::As<APIError>(err);
  return api && api->Status == 401;
}

}  // namespace

Sessions::Sessions(Client& client, std::shared_ptr<Credentials> credentials)
    : client_(client), credentials_(std::move(credentials)) {}

Sessions::~Sessions() {
  std::unique_lock lock(mu_);
  // Raising the generation discards the result of a running re-sign-in, and cancelling shortens
  // the wait. The wait releases mu_, which refresh needs to finish.
  ++generation_;
  if (cancel_) cancel_();
  backgroundDone_.wait(lock, [&] { return background_ == 0; });
}

void Sessions::SetOnChange(ChangeFunc fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

SessionInfo Sessions::infoLocked() const { return SessionInfo{session_.Username, session_.ExpiresAt, revision_, ""}; }

void Sessions::publish(const SessionInfo& info) {
  ChangeFunc fn;
  {
    std::lock_guard lock(mu_);
    // The hook is copied so that it runs unlocked and may call GetSession without a deadlock. Two
    // threads can deliver out of order; a receiver that has seen revision 5 can ignore a 4 that
    // arrives after it.
    fn = onChange_;
  }
  if (fn) fn(info);
}

SessionInfo Sessions::GetSession() {
  std::lock_guard lock(mu_);
  return infoLocked();
}

Result<SessionInfo> Sessions::Login(const Context& ctx, std::string_view username, std::string_view password) {
  uint64_t gen;
  auto [signCtx, signCancel] = Context::WithTimeout(ctx, signInTimeout);
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    gen = ++generation_;
    current_.reset();
    cancel_ = signCancel;
  }
  const speech::Login login{std::string(TrimSpace(username)), std::string(password)};
  auto body = json::Marshal(login);
  if (!body) {
    signCancel();
    return Fail(body.error());
  }
  auto session = client_.request<Session>(signCtx, "/auth/login", "", RequestBody::JSON(std::move(*body)));
  if (session && !session->Valid()) session = Fail(errors::New("Invalid server session"));
  if (!session) {
    signCancel();
    // The sign-in's own time ran out (or the caller's deadline did) while
    // the service said nothing: "context deadline exceeded" alone reads as
    // a fault of the program.
    if (errors::Is(session.error(), ErrDeadlineExceeded) && !hint::Find(session.error().message()))
      return Fail(hint::Wrap(hint::ServiceTimeout, std::move(session).error()));
    return Fail(session.error());
  }
  SessionInfo info;
  {
    std::unique_lock lock(mu_);
    if (generation_ != gen || signCtx.Done()) {
      lock.unlock();
      signCancel();
      return Fail(ErrCanceled);
    }
    session_ = *session;
    login_ = login;
    ++revision_;
    // A re-sign-in that began while this sign-in was on the wire holds the
    // login from before it (or the stored one): moving the generation on
    // discards its result, so it can never put the older user back.
    ++generation_;
    if (current_) {
      current_.reset();
      if (cancel_) cancel_();  // that flight's exchange: it started after ours
    }
    info = infoLocked();
    if (credentials_) {
      if (auto saved = credentials_->Save(login); !saved) {
        log::Warn("auth: could not save login", {{"err", saved.error()}});
        info.Warning = SaveWarning;
      }
    }
  }
  publish(info);
  signCancel();
  return info;
}

Result<std::string> Sessions::Ensure(const Context& ctx, std::string_view staleToken) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    // Two callers get a 401 with token A: the first starts the re-sign-in that stores B, and the
    // second, arriving later with A as stale, is given B at once instead of signing in again.
    if (session_.Valid() && (staleToken.empty() || staleToken != session_.Token)) return session_.Token;
    if (!current_) {
      current_ = std::make_shared<Flight>();
      auto [flightCtx, flightCancel] = Context::WithTimeout(Context::Background(), signInTimeout);
      cancel_ = flightCancel;
      // Counted, and the generation captured, under the lock before the thread starts: the
      // destructor cannot miss the task, and refresh can tell whether the generation has moved
      // since.
      ++background_;
      std::thread([this, f = current_, gen = generation_, flightCtx, flightCancel] {
        refresh(f, gen, flightCtx, flightCancel);
      }).detach();
    }
    flight = current_;
  }
  waitEither(ctx, flight->done.first);
  std::lock_guard lock(mu_);
  // A finished flight wins over an ended context. If it is not finished, waitEither returned
  // because `ctx` ended, so there is an error to read.
  if (!flight->done.first.Done()) return Fail(*ctx.Err());
  if (flight->err) return Fail(*flight->err);
  if (session_.Valid()) return session_.Token;
  return Fail(ErrLoginRequired);
}

// The background task of one re-sign-in. `background_` was counted up for
// it; it counts down last, so the destructor outlives every use of `this`.
void Sessions::refresh(std::shared_ptr<Flight> flight, uint64_t gen, Context ctx, CancelFunc cancel) {
  std::optional<Error> outcome;
  speech::Login login;
  {
    std::lock_guard lock(mu_);
    login = login_;
    if (login.Username.empty() && credentials_) {
      if (auto loaded = credentials_->Load(); loaded) login = *loaded;
      else outcome = loaded.error();
    }
  }
  Session session;
  if (!outcome) {
    if (login.Username.empty()) {
      outcome = ErrLoginRequired;
    } else if (auto body = json::Marshal(login); !body) {
      outcome = body.error();
    } else {
      auto got = client_.request<Session>(ctx, "/auth/login", "", RequestBody::JSON(std::move(*body)));
      if (!got) outcome = got.error();
      else if (!got->Valid()) outcome = errors::New("Invalid server session");
      else session = *got;
    }
  }

  std::optional<SessionInfo> info;
  {
    std::lock_guard lock(mu_);
    if (generation_ != gen) {
      if (!outcome) outcome = ErrCanceled;
    } else {
      // A failure of either kind ends the session, but only a 401 also forgets the login; after a
      // timeout the next Ensure can try the same login again.
      if (outcome) {
        session_ = Session{};
        if (isUnauthorized(*outcome)) {
          login_ = speech::Login{};
          if (credentials_) {
            if (auto cleared = credentials_->Clear(); !cleared) {
              log::Warn("auth: could not remove saved login", {{"err", cleared.error()}});
              outcome = errors::New("Login rejected; could not remove saved credentials");
            }
          }
        }
      } else {
        session_ = session;
        login_ = login;
      }
      ++revision_;
      info = infoLocked();
    }
    // Error first, then current_, then the signal, all under one lock, so woken callers see the
    // final state. The comparison leaves a newer flight, started after this one was dropped, in
    // place.
    flight->err = outcome;
    if (current_ == flight) current_.reset();
    flight->done.second();
  }
  if (info) publish(*info);
  cancel();
  std::lock_guard lock(mu_);
  if (--background_ == 0) backgroundDone_.notify_all();
}

void Sessions::invalidate(std::string_view token) {
  SessionInfo info;
  {
    std::lock_guard lock(mu_);
    // A token replaced in the meantime must not end the newer session. login_ stays, so the next
    // Ensure can sign in silently.
    if (token.empty() || token != session_.Token) return;
    session_ = Session{};
    ++revision_;
    info = infoLocked();
  }
  publish(info);
}

Result<void> Sessions::Logout(const Context& ctx) {
  std::string token;
  std::optional<Error> clearErr;
  SessionInfo info;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    current_.reset();
    if (cancel_) cancel_();
    token = session_.Token;
    session_ = Session{};
    login_ = speech::Login{};
    ++revision_;
    info = infoLocked();
    if (credentials_) {
      if (auto cleared = credentials_->Clear(); !cleared) clearErr = cleared.error();
    }
  }
  publish(info);
  std::optional<Error> sendErr;
  if (!token.empty()) {
    auto [outCtx, outCancel] = Context::WithTimeout(ctx, signOutTimeout);
    auto sent = client_.exchange(outCtx, "/auth/logout", token, RequestBody::None());
    outCancel();
    if (!sent) sendErr = sent.error();
  }
  if (clearErr) return Fail(*clearErr);
  if (sendErr) return Fail(*sendErr);
  return Ok();
}

void Sessions::CancelLogin() {
  std::lock_guard lock(mu_);
  ++generation_;
  current_.reset();
  if (cancel_) cancel_();
}

Result<SessionInfo> Sessions::RestoreSession(const Context& ctx) {
  TRY(Ensure(ctx, ""));
  return GetSession();
}

Result<std::string> Client::authorizedExchange(const Context& parent, std::string_view path, const RequestBody& body) {
  auto [ctx, cancel] = Context::WithTimeout(parent, authorizedTimeout);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } guard{cancel};
  const std::string token = TRY(sessions_->Ensure(ctx, ""));
  auto first = exchange(ctx, path, token, body);
  if (first || !isUnauthorized(first.error())) return first;
  // Token A was refused, so it is passed as stale to get B. If B is refused too, it is dropped,
  // and the next call begins with a re-sign-in.
  const std::string renewed = TRY(sessions_->Ensure(ctx, token));
  auto second = exchange(ctx, path, renewed, body);
  if (!second && isUnauthorized(second.error())) sessions_->invalidate(renewed);
  return second;
}

}  // namespace tavrel::speech
