#include "service/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "net/http_server.hpp"

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "service/auth.hpp"
#include "service/clean.hpp"
#include "service/tempfile.hpp"
#include "service/translate.hpp"
#include "service/upload.hpp"
#include "speech/wav.hpp"
#include "speech/wire.hpp"

namespace tavrel::service {

namespace {

// Base64 of the largest accepted WAV file plus room for the JSON around it.
constexpr uint64_t kMaxUploadBytes = 4 * ((speech::MaxAudioBytes + 2) / 3) + 64 * 1024;
// Limits the sign-in body, and also the bodies of sign-out and of unknown routes, whose content is
// not used.
constexpr size_t kMaxLoginBytes = 64 * 1024;

// Fixed answers; the messages are the ones clients show and translate.
struct Failure {
  // Sent as the HTTP status. code and message go into the JSON body, so two failures can share a
  // status and message and still differ in code, as kInvalid and kInvalidAudio do.
  int status;
  const char* code;
  const char* message;
};
constexpr Failure kInvalid{400, "invalid_request", "Invalid request"};
constexpr Failure kInvalidAudio{400, "invalid_audio", "Invalid request"};
constexpr Failure kLoginRequired{401, "unauthorized", "Login required"};
constexpr Failure kBadLogin{401, "invalid_credentials", "Invalid username or password"};
constexpr Failure kNotFound{404, "not_found", "Unknown API route"};
constexpr Failure kTooLarge{413, "payload_too_large", "Request exceeds service limits"};
constexpr Failure kRateLimited{429, "rate_limited", "Too much traffic"};
constexpr Failure kInternal{500, "server_error", "Server unavailable"};
constexpr Failure kBadResult{500, "invalid_result", "Invalid provider result"};
constexpr Failure kStorage{503, "storage_unavailable", "Temporary storage unavailable"};
constexpr Failure kTimeout{504, "timeout", "Processing timed out"};
// A transcription given up because its client left or the service stops.
constexpr Failure kUnavailable{503, "unavailable", "Server unavailable"};

std::string defaultTmpDir() {
  const char* t = std::getenv("TMPDIR");
  // TMPDIR set to an empty string counts as unset.
  return t && *t ? t : "/tmp";
}

// Whether JSON text nests arrays and objects at most `max` deep. Request
// bodies are small, flat documents; one nested deeper than kMaxNesting is
// refused as invalid before it is parsed.
bool nestingWithin(std::string_view text, int max) {
  int depth = 0;
  // Brackets inside strings must not count. In "a\"[" the backslash sets escape, the next quote is
  // skipped instead of closing the string, and the bracket is ignored.
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With max 2, the text [[[ fails at its third bracket. Arrays and objects share one depth,
      // and whether the brackets pair up is left to the JSON parser.
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
constexpr int kMaxNesting = 32;

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // Only this exact name is accepted; no lookup is made, so any other host name ends as false.
  if (host == "localhost") return true;
  std::string h(host);
  // IPv6 hosts may be written in brackets, as in [::1], which inet_pton does not accept.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

using httpd::Exchange;
using Body = httpd::Exchange::Body;

// Fills res with the error JSON. The request id goes into both the header and the body, so a
// client's report can be matched with the log lines that carry the id. Headers are appended, not
// replaced, so res should not already hold an X-Request-ID.
void answer(httpd::Response& res, const Failure& f, const std::string& rid, int64_t retryAfter = 0) {
  speech::APIError e;
  e.Detail = {f.code, f.message};
  e.RequestID = rid;
  res.status = f.status;
  if (retryAfter > 0) res.headers.emplace_back("Retry-After", std::to_string(retryAfter));
  res.headers.emplace_back("X-Request-ID", rid);
  res.body = json::Marshal(e).value_or("{}");
  res.contentType = "application/json";
}

template <class T>
void answerJSON(httpd::Response& res, const T& value, const std::string& rid) {
  // Marshalled before res is touched, so a failure here can still be turned into a clean kInternal
  // answer.
  auto text = json::Marshal(value);
  if (!text) return answer(res, kInternal, rid);
  res.status = 200;
  res.headers.emplace_back("X-Request-ID", rid);
  res.body = std::move(*text);
  res.contentType = "application/json";
}

// Every request of the service: its answer made on a worker once the body
// ended, and one log line for it.
class Call : public Exchange {
 public:
  Call(const httpd::Request& req) : method_(req.method), path_(req.path) {}
  void Finish(Body body, httpd::Response& res) final {
    try {
      run(body, res);
    } catch (const std::exception&) {
      // run may have added headers before it threw; clearing res keeps them from being mixed with
      // the error answer. The id is a new one because the one run used is out of reach here.
      res = {};
      answer(res, kInternal, newID());
    }
    log::Info("service: request", {{"method", method_}, {"path", path_}, {"status", res.status}});
  }

 protected:
  virtual void run(Body body, httpd::Response& res) = 0;

 private:
  std::string method_, path_;
};

// An answer decided from the headers; the body is read and dropped.
class Fixed final : public Call {
 public:
  Fixed(const httpd::Request& req, httpd::Response res) : Call(req), res_(std::move(res)) {}
  bool Feed(std::string_view) override { return false; }

 private:
  // Ignores how the body ended, so the prepared answer is given even if the body was cut short or
  // too long. It moves the answer out, so it works once.
  void run(Body, httpd::Response& res) override { res = std::move(res_); }
  httpd::Response res_;
};

// Cancels a request's context as soon as its client goes away: nobody
// waits for the answer of a client that left. Watches until destroyed.
class ClientWatch {
 public:
  ClientWatch(const httpd::Exchange& ex, const Context& ctx, CancelFunc cancel)
      : thread_([this, &ex, ctx, cancel = std::move(cancel)](std::stop_token stop) {
          while (!stop.stop_requested() && !ctx.Done()) {
            if (ex.ClientGone()) {
              gone_ = true;
              cancel();
              return;
            }
            ctx.WaitFor(std::chrono::milliseconds(100));
          }
        }) {}
  ~ClientWatch() { stop(); }
  // Ends the watch; afterwards gone() no longer changes.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  bool gone() const { return gone_; }

 private:
  std::atomic<bool> gone_ = false;
  std::jthread thread_;
};

// The body collected whole (within the route's limit), then answered.
class Buffered final : public Call {
 public:
  using Answer = std::function<void(const httpd::Exchange&, Body, std::string&, httpd::Response&)>;
  Buffered(const httpd::Request& req, Answer a) : Call(req), answer_(std::move(a)) {}
  bool Feed(std::string_view d) override {
    body_.append(d);
    return true;
  }

 private:
  void run(Body b, httpd::Response& res) override { answer_(*this, b, body_, res); }
  Answer answer_;
  std::string body_;
};

}  // namespace

struct Server::Impl : httpd::Handler {
  Config config;
  UserStore users;
  TokenStore tokens;
  RateLimiter apiLimiter, loginLimiter;
  LoginGuard loginGuard;
  std::unique_ptr<Recognizer> recognizer;
  std::unique_ptr<Translator> translator;
  std::unique_ptr<httpd::Server> http;
  int port = 0;
  std::mutex stateMu;
  std::condition_variable stopped;
  bool running = false;
  // Ended by Stop before the HTTP layer joins its workers, so that a long
  // transcription gives up instead of holding the shutdown.
  std::pair<Context, CancelFunc> stopping = Context::WithCancel(Context::Background());

  explicit Impl(Config c)
      : config(std::move(c)),
        users(config.usersFile),
        tokens(config.tokenTTL),
        apiLimiter(config.rateBurst, config.ratePerSecond),
        loginLimiter(config.rateBurst, config.ratePerSecond),
        loginGuard(guardOptions(config.login)) {}

  static LoginGuard::Options guardOptions(LoginGuard::Options o) {
    if (o.maxHashes <= 0) o.maxHashes = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 4));
    return o;
  }

  std::unique_ptr<Exchange> fixed(const httpd::Request& req, const Failure& f, const std::string& rid,
                                  int64_t retryAfter = 0) {
    httpd::Response res;
    answer(res, f, rid, retryAfter);
    return std::make_unique<Fixed>(req, std::move(res));
  }

  std::optional<std::string> bearerUser(const httpd::Request& req) {
    std::string h = req.header("Authorization");
    // The scheme is compared without regard to case and includes its space, which makes 7
    // characters. Spaces around the token are trimmed, so "bearer  abc " looks up "abc".
    if (h.size() < 7 || strncasecmp(h.c_str(), "Bearer ", 7) != 0) return std::nullopt;
    return tokens.Lookup(std::string(trimSpace(std::string_view(h).substr(7))));
  }

  // The signed-in user within the rate limit, or the answer to give once
  // the body (up to the route's limit) was read and dropped.
  std::optional<std::string> admit(const httpd::Request& req, std::unique_ptr<Exchange>& refusal,
                                   const std::string& rid) {
    // Sign-in is checked first because the allowance is kept per user name; a request without a
    // valid token spends nobody's allowance.
    auto user = bearerUser(req);
    if (!user) {
      refusal = fixed(req, kLoginRequired, rid);
      return std::nullopt;
    }
    // Take gives 0 when the request may go on, otherwise the wait, which fixed passes on as
    // Retry-After.
    if (int64_t wait = apiLimiter.Take(*user)) {
      refusal = fixed(req, kRateLimited, rid, wait);
      log::Warn("service: rate limited", {{"user", *user}, {"id", rid}});
      return std::nullopt;
    }
    return user;
  }

  void login(const std::string& remoteAddr, Body b, const std::string& body, httpd::Response& res) {
    const std::string rid = newID();
    if (b == Body::TooLarge) return answer(res, kTooLarge, rid);
    if (b != Body::Complete || !nestingWithin(body, kMaxNesting)) return answer(res, kInvalid, rid);
    auto in = json::Unmarshal<speech::Login>(body);
    if (!in) return answer(res, kInvalid, rid);
    // A name that no account can have is refused before it becomes a key.
    if (!ValidUsername(in->Username) || in->Password.empty()) {
      log::Warn("service: login refused", {{"id", rid}});
      return answer(res, kBadLogin, rid);
    }
    // Failed sign-ins are counted per user name and client address, so a
    // third party guessing from elsewhere cannot spend the owner's
    // allowance; a sign-in that succeeds gives its token back.
    const std::string key = in->Username + '\n' + remoteAddr;
    if (int64_t wait = loginLimiter.Take(key)) return answer(res, kRateLimited, rid, wait);
    // Then the limits across names and addresses, and a free hashing slot,
    // all before any hashing.
    if (int64_t wait = loginGuard.Admit(in->Username, remoteAddr)) {
      loginLimiter.Refund(key);
      log::Warn("service: login limited", {{"id", rid}});
      return answer(res, kRateLimited, rid, wait);
    }
    const bool ok = users.Check(in->Username, in->Password);
    loginGuard.Done(in->Username, remoteAddr, ok);
    if (!ok) {
      log::Warn("service: login refused", {{"id", rid}});
      return answer(res, kBadLogin, rid);
    }
    loginLimiter.Refund(key);
    auto issued = tokens.Issue(in->Username);
    speech::Session s{issued.token, in->Username, speech::Time::FromSys(issued.expiresAt)};
    log::Info("service: signed in", {{"user", in->Username}, {"id", rid}});
    answerJSON(res, s, rid);
  }

  // Does not go through admit, so a user who has used up the allowance can still sign out. The
  // body is ignored.
  void logout(const httpd::Request& req, httpd::Response& res) {
    const std::string rid = newID();
    auto user = bearerUser(req);
    if (!user) return answer(res, kLoginRequired, rid);
    std::string h = req.header("Authorization");
    tokens.Revoke(std::string(trimSpace(std::string_view(h).substr(7))));
    log::Info("service: signed out", {{"user", *user}, {"id", rid}});
    res.status = 204;
    res.headers.emplace_back("X-Request-ID", rid);
  }

  // An upload streamed (on the loop thread) through the Base64 decoder into
  // a temporary file, then transcribed on a worker.
  class Upload final : public Call {
   public:
    Upload(const httpd::Request& req, Impl& s, std::string rid, std::string user, TempFile tmp)
        : Call(req), s_(s), rid_(std::move(rid)), user_(std::move(user)), tmp_(std::move(tmp)),
          body_(speech::MaxAudioBytes, [this](std::string_view d) { return tmp_.write(d); }) {}
    bool Feed(std::string_view d) override {
      // The first failure sticks: later pieces are no longer decoded or written, and run reports
      // that status.
      if (st_ == S::Ok) st_ = body_.feed(d);
      return true;  // a refused body is still read to its end
    }

   private:
    using S = AudioBodyReader::Status;
    void run(Body b, httpd::Response& res) override {
      if (b == Body::TooLarge) st_ = S::TooLarge;
      if (st_ == S::Ok && b != Body::Complete) st_ = S::Invalid;
      if (st_ == S::Ok) st_ = body_.finish();
      if (st_ == S::Ok && !tmp_.flush()) st_ = S::SinkFailed;
      s_.transcribe(*this, rid_, user_, st_, tmp_, res);
    }
    Impl& s_;
    std::string rid_, user_;
    TempFile tmp_;
    AudioBodyReader body_;
    S st_ = S::Ok;
  };

  void transcribe(const httpd::Exchange& ex, const std::string& rid, const std::string& user,
                  AudioBodyReader::Status st, TempFile& tmp, httpd::Response& res) {
    using S = AudioBodyReader::Status;
    switch (st) {
      case S::Ok: break;
      case S::Invalid: return answer(res, kInvalid, rid);
      case S::TooLarge: return answer(res, kTooLarge, rid);
      case S::SinkFailed:
        log::Error("service: temporary file", {{"err", std::strerror(tmp.lastError())}, {"id", rid}});
        return answer(res, kStorage, rid);
    }
    auto audio = speech::Open(tmp.path());
    if (!audio) {
      log::Warn("service: audio refused", {{"err", audio.error()}, {"id", rid}});
      return answer(res, kInvalidAudio, rid);
    }
    if (audio->Duration() > speech::MaxAudioMs) return answer(res, kTooLarge, rid);

    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::WithTimeout(stopping.first, config.jobTimeout);
    ClientWatch watch(ex, ctx, cancel);
    auto words = recognizer->Transcribe(ctx, audio->fd(), audio->Offset(), audio->Size());
    cancel();
    watch.stop();
    const bool gone = watch.gone();
    if (!words && (gone || stopping.first.Done())) {
      log::Info("service: transcription abandoned", {{"user", user}, {"reason", gone ? "client gone" : "stopping"},
                                                     {"id", rid}});
      res.close = true;
      return answer(res, kUnavailable, rid);
    }
    if (!words) {
      if (errors::Is(words.error(), ErrDeadlineExceeded)) return answer(res, kTimeout, rid);
      if (!errors::Is(words.error(), ErrNoSpeech)) {
          log::Error("service: transcription failed", {{"err", words.error()}, {"id", rid}});
        return answer(res, kInternal, rid);
      }
    }
    model::Script script;
    if (words) script.Segments = GroupCues(*words, config.cues, audio->Duration());
    script.Language = "en";
    // Audio without recognisable speech is answered with no cues at all: the
    // client says "no speech found" rather than subtitling the silence.
    if (!script.Segments.empty()) {
      if (auto ok = speech::ValidateScript(script); !ok) {
        log::Error("service: transcript malformed", {{"err", ok.error()}, {"id", rid}});
        return answer(res, kBadResult, rid);
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::Info("service: transcribed", {{"user", user}, {"audioMs", audio->Duration()},
                                       {"cues", script.Segments.size()}, {"ms", ms.count()}, {"id", rid}});
    answerJSON(res, script, rid);
  }

  std::unique_ptr<Exchange> beginTranscribe(const httpd::Request& req, uint64_t& limit) {
    const std::string rid = newID();
    // A declared length over the limit is refused before anything is read.
    if (req.contentLength && *req.contentLength > kMaxUploadBytes) return fixed(req, kTooLarge, rid);
    // A body sent without a declared length is held by this limit while it arrives, and
    // Upload::run then sees Body::TooLarge.
    limit = kMaxUploadBytes;
    std::unique_ptr<Exchange> refusal;
    auto user = admit(req, refusal, rid);
    if (!user) return refusal;
    // Created only after admit, so refused requests leave nothing on disk. The file belongs to the
    // Upload from here on and is removed with it.
    auto tmp = TempFile::Create(config.tmpDir);
    if (!tmp) {
      log::Error("service: temporary file", {{"err", tmp.error()}, {"id", rid}});
      return fixed(req, kStorage, rid);
    }
    return std::make_unique<Upload>(req, *this, rid, *user, std::move(*tmp));
  }

  void fixScript(const httpd::Exchange& ex, const std::string& rid, const std::string& user, Body b,
                 const std::string& body, httpd::Response& res) {
    if (b == Body::TooLarge) return answer(res, kTooLarge, rid);
    if (b != Body::Complete || !nestingWithin(body, kMaxNesting)) return answer(res, kInvalid, rid);
    auto in = json::Unmarshal<speech::ScriptRequest>(body);
    if (!in) return answer(res, kInvalid, rid);
    if (!speech::ValidateScript(in->Script)) return answer(res, kInvalid, rid);
    const std::string& target = in->TargetLanguage;
    if (!target.empty() && !model::IsTranslateTarget(target)) return answer(res, kInvalid, rid);
    model::Script out;
    if (!target.empty() && translator && translator->Has(in->Script.Language, target)) {
      // Cleaning first, then the translation of the cleaned texts.
      out = CleanScript(in->Script, "");
      std::vector<std::string> texts;
      texts.reserve(out.Segments.size());
      for (const auto& seg : out.Segments) texts.push_back(seg.Text);
      auto [ctx, cancel] = Context::WithCancel(stopping.first);
      ClientWatch watch(ex, ctx, cancel);
      auto translated = translator->Translate(ctx, in->Script.Language, target, texts, config.tmpDir);
      cancel();
      watch.stop();
      if (!translated && (watch.gone() || stopping.first.Done())) {
        log::Info("service: translation abandoned", {{"user", user}, {"reason", watch.gone() ? "client gone" : "stopping"},
                                                     {"id", rid}});
        res.close = true;
        return answer(res, kUnavailable, rid);
      }
      if (!translated) {
        if (errors::Is(translated.error(), ErrDeadlineExceeded)) return answer(res, kTimeout, rid);
        log::Error("service: translation failed", {{"err", translated.error()}, {"id", rid}});
        return answer(res, kStorage, rid);
      }
      out = WithTranslation(std::move(out), target, *translated);
    } else {
      out = CleanScript(in->Script, target);
    }
    if (auto ok = speech::ValidateScript(out); !ok) {
      log::Error("service: cleaned script malformed", {{"err", ok.error()}, {"id", rid}});
      return answer(res, kBadResult, rid);
    }
    log::Info("service: script fixed", {{"user", user}, {"cues", out.Segments.size()},
                                        {"target", target}, {"fallback", out.Warnings.size()}, {"id", rid}});
    answerJSON(res, out, rid);
  }

  // On the loop thread: the route, its body limit and what is decided from
  // the headers alone (sign-in and rate checks are quick and come first).
  std::unique_ptr<Exchange> Begin(const httpd::Request& req, uint64_t& limit, httpd::Response&) override {
    const bool post = req.method == "POST";
    if (post && req.path == "/v1/auth/login") {
      limit = kMaxLoginBytes;
      return std::make_unique<Buffered>(req, [this, addr = req.remoteAddr](const httpd::Exchange&, Body b,
                                                                             std::string& body, httpd::Response& res) {
        login(addr, b, body, res);
      });
    }
    if (post && req.path == "/v1/auth/logout") {
      limit = kMaxLoginBytes;
      return std::make_unique<Buffered>(req, [this, req](const httpd::Exchange&, Body, std::string&,
                                                         httpd::Response& res) {
        logout(req, res);
      });
    }
    if (post && req.path == "/v1/stt/transcribe") return beginTranscribe(req, limit);
    if (post && req.path == "/v1/llm/fix-script") {
      const std::string rid = newID();
      limit = 2 * speech::MaxFixRequestBytes;
      std::unique_ptr<Exchange> refusal;
      auto user = admit(req, refusal, rid);
      if (!user) return refusal;
      limit = speech::MaxFixRequestBytes;
      return std::make_unique<Buffered>(req, [this, rid, user = *user](const httpd::Exchange& ex, Body b,
                                                                        std::string& body, httpd::Response& res) {
        fixScript(ex, rid, user, b, body, res);
      });
    }
    static const std::string_view known[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};
    limit = kMaxLoginBytes;
    if (std::find(std::begin(known), std::end(known), req.method) != std::end(known))
      return fixed(req, kNotFound, newID());
    httpd::Response none;
    none.status = 404;
    return std::make_unique<Fixed>(req, std::move(none));
  }

  // Builds an answer from a status alone. 413 and 431 keep their own status but share the
  // payload_too_large code, and statuses other than these and 500 are reported as invalid_request.
  httpd::Response Refused(int status) override {
    httpd::Response res;
    if (status == 500) answer(res, kInternal, newID());
    else if (status == 413 || status == 431) answer(res, {status, kTooLarge.code, kTooLarge.message}, newID());
    else answer(res, {status, kInvalid.code, kInvalid.message}, newID());
    return res;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Create(Config config) {
  if (config.tmpDir.empty()) config.tmpDir = defaultTmpDir();
  const bool tls = !config.certFile.empty() || !config.keyFile.empty();
  if (tls && (config.certFile.empty() || config.keyFile.empty()))
    return Fail(errors::New("service: HTTPS needs both a certificate and a key"));
  if (!tls && !IsLoopbackHost(config.host))
    return Fail(errors::Errorf("service: plain HTTP is allowed only on a loopback address, not {}; "
                               "give a certificate and key for HTTPS",
                               config.host));
  if (config.usersFile.empty()) return Fail(errors::New("service: no users file given"));
  if (tls && !httpd::CheckCertificate(config.certFile, config.keyFile))
    return Fail(errors::Errorf("service: could not load certificate {} and key {}", config.certFile,
                               config.keyFile));
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto ok = impl->users.Load(); !ok) return Fail(errors::Wrapf(ok.error(), "service: %w"));
  impl->recognizer = TRY(Recognizer::Create(impl->config.engine));
  impl->translator = std::make_unique<Translator>(impl->config.translator);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Start() {
  auto& i = *impl_;
  httpd::ServerOptions o;
  o.host = i.config.host;
  // The listener gets the bare address: "[::1]" becomes "::1". The brackets stay in config.host,
  // which is used for the log and error messages.
  if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
  o.port = i.config.port;
  o.certFile = i.config.certFile;
  o.keyFile = i.config.keyFile;
  o.limits.ioTimeout = std::chrono::seconds(60);
  // Not owned: Stop ends the layer before the Impl is destroyed.
  auto s = httpd::Server::Start(o, std::shared_ptr<httpd::Handler>(&i, [](httpd::Handler*) {}));
  if (!s) {
    if (i.config.port == 0) return Fail(errors::Errorf("service: cannot listen on {}", i.config.host));
    return Fail(errors::Errorf("service: cannot listen on {} port {}", i.config.host, i.config.port));
  }
  i.http = std::move(*s);
  // Asked of the running server because a configured port of 0 is replaced by the one actually
  // bound. Until then Port() returns 0.
  i.port = i.http->Port();
  {
    std::lock_guard lock(i.stateMu);
    i.running = true;
  }
  log::Info("service: listening", {{"host", i.config.host}, {"port", i.port},
                                   {"https", !i.config.certFile.empty()}});
  return Ok();
}

int Server::Port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_ || !impl_->http) return;
  impl_->stopping.second();
  impl_->http->Stop();
  std::lock_guard lock(impl_->stateMu);
  impl_->running = false;
  impl_->stopped.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(impl_->stateMu);
  // The condition is tested before sleeping and after each wake-up, so Wait returns at once when
  // the server was never started or has already stopped.
  impl_->stopped.wait(lock, [&] { return !impl_->running; });
}

}  // namespace tavrel::service
