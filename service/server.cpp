#include "service/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "service/auth.hpp"
#include "service/clean.hpp"
#include "service/upload.hpp"
#include "speech/wav.hpp"
#include "speech/wire.hpp"

namespace tavrel::service {

namespace {

// Base64 of the largest accepted WAV file plus room for the JSON around it.
constexpr uint64_t kMaxUploadBytes = 4 * ((speech::MaxAudioBytes + 2) / 3) + 64 * 1024;
constexpr size_t kMaxLoginBytes = 64 * 1024;

// Fixed answers; the messages are the ones clients show and translate.
struct Failure {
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

// A temporary file for one upload, removed when the request ends.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir) {
    TempFile t;
    t.path_ = fs::join(dir, "tavrel-audio-XXXXXX");
    t.fd_ = ::mkostemp(t.path_.data(), O_CLOEXEC);
    if (t.fd_ < 0) return Fail(fs::osError("create", t.path_, errno));
    return t;
  }
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool write(std::string_view data) {
    buf_.append(data);
    return buf_.size() < (1 << 20) || flush();
  }
  bool flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n < 0 ? errno : ENOSPC;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return true;
  }
  const std::string& path() const { return path_; }
  int lastError() const { return err_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
  int err_ = 0;
};

std::string defaultTmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Reads and drops the rest of a request body (up to `limit` bytes), so the
// client sees the answer instead of a reset connection.
void drain(const httplib::ContentReader& reader, uint64_t limit) {
  uint64_t total = 0;
  reader([&](const char*, size_t n) {
    total += n;
    return total <= limit;
  });
}

// Whether JSON text nests arrays and objects at most `max` deep. Request
// bodies are small, flat documents; one nested deeper than kMaxNesting is
// refused as invalid before it is parsed.
bool nestingWithin(std::string_view text, int max) {
  int depth = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
constexpr int kMaxNesting = 32;

enum class ReadStatus { Ok, TooLarge, Broken };
ReadStatus readAll(const httplib::ContentReader& reader, size_t limit, std::string& out) {
  size_t total = 0;
  bool complete = reader([&](const char* d, size_t n) {
    total += n;
    if (total > limit) {
      out.clear();
      // Keep reading a while so the client gets the answer.
      return total <= 2 * limit;
    }
    out.append(d, n);
    return true;
  });
  if (total > limit) return ReadStatus::TooLarge;
  return complete ? ReadStatus::Ok : ReadStatus::Broken;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Server::Impl {
  Config config;
  UserStore users;
  TokenStore tokens;
  RateLimiter apiLimiter, loginLimiter;
  std::unique_ptr<Recognizer> recognizer;
  std::unique_ptr<httplib::Server> http;
  std::thread serving;
  int port = 0;

  explicit Impl(Config c)
      : config(std::move(c)),
        users(config.usersFile),
        tokens(config.tokenTTL),
        apiLimiter(config.rateBurst, config.ratePerSecond),
        loginLimiter(config.rateBurst, config.ratePerSecond) {}

  void answer(httplib::Response& res, const Failure& f, const std::string& rid, int64_t retryAfter = 0) {
    speech::APIError e;
    e.Detail = {f.code, f.message};
    e.RequestID = rid;
    res.status = f.status;
    if (retryAfter > 0) res.set_header("Retry-After", std::to_string(retryAfter));
    res.set_header("X-Request-ID", rid);
    res.set_content(json::Marshal(e).value_or("{}"), "application/json");
  }

  template <class T>
  void answerJSON(httplib::Response& res, const T& value, const std::string& rid) {
    auto text = json::Marshal(value);
    if (!text) return answer(res, kInternal, rid);
    res.status = 200;
    res.set_header("X-Request-ID", rid);
    res.set_content(*text, "application/json");
  }

  std::optional<std::string> bearerUser(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    if (h.size() < 7 || strncasecmp(h.c_str(), "Bearer ", 7) != 0) return std::nullopt;
    return tokens.Lookup(std::string(trimSpace(std::string_view(h).substr(7))));
  }

  // The signed-in user within the rate limit, or an answer already made.
  std::optional<std::string> admit(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader* reader, uint64_t drainLimit, const std::string& rid) {
    auto user = bearerUser(req);
    if (!user) {
      if (reader) drain(*reader, drainLimit);
      answer(res, kLoginRequired, rid);
      return std::nullopt;
    }
    if (int64_t wait = apiLimiter.Take(*user)) {
      if (reader) drain(*reader, drainLimit);
      answer(res, kRateLimited, rid, wait);
      log::Warn("service: rate limited", {{"user", *user}, {"id", rid}});
      return std::nullopt;
    }
    return user;
  }

  void login(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string rid = newID();
    std::string body;
    auto rs = readAll(reader, kMaxLoginBytes, body);
    if (rs == ReadStatus::TooLarge) return answer(res, kTooLarge, rid);
    if (rs != ReadStatus::Ok || !nestingWithin(body, kMaxNesting)) return answer(res, kInvalid, rid);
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
    const std::string key = in->Username + '\n' + req.remote_addr;
    if (int64_t wait = loginLimiter.Take(key)) return answer(res, kRateLimited, rid, wait);
    if (!users.Check(in->Username, in->Password)) {
      log::Warn("service: login refused", {{"id", rid}});
      return answer(res, kBadLogin, rid);
    }
    loginLimiter.Refund(key);
    auto issued = tokens.Issue(in->Username);
    speech::Session s{issued.token, in->Username, speech::Time::FromSys(issued.expiresAt)};
    log::Info("service: signed in", {{"user", in->Username}, {"id", rid}});
    answerJSON(res, s, rid);
  }

  void logout(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string rid = newID();
    drain(reader, kMaxLoginBytes);
    auto user = bearerUser(req);
    if (!user) return answer(res, kLoginRequired, rid);
    std::string h = req.get_header_value("Authorization");
    tokens.Revoke(std::string(trimSpace(std::string_view(h).substr(7))));
    log::Info("service: signed out", {{"user", *user}, {"id", rid}});
    res.status = 204;
    res.set_header("X-Request-ID", rid);
  }

  void transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string rid = newID();
    // A declared length over the limit is refused before anything is read.
    if (req.has_header("Content-Length") &&
        req.get_header_value<uint64_t>("Content-Length") > kMaxUploadBytes)
      return answer(res, kTooLarge, rid);
    auto user = admit(req, res, &reader, kMaxUploadBytes, rid);
    if (!user) return;
    auto tmp = TempFile::Create(config.tmpDir);
    if (!tmp) {
      drain(reader, kMaxUploadBytes);
      log::Error("service: temporary file", {{"err", tmp.error()}, {"id", rid}});
      return answer(res, kStorage, rid);
    }
    AudioBodyReader body(speech::MaxAudioBytes, [&](std::string_view d) { return tmp->write(d); });
    using S = AudioBodyReader::Status;
    S st = S::Ok;
    uint64_t raw = 0;
    bool complete = reader([&](const char* d, size_t n) {
      raw += n;
      if (raw > kMaxUploadBytes) {
        st = S::TooLarge;
        return false;
      }
      if (st == S::Ok) st = body.feed(std::string_view(d, n));
      return true;  // a refused body is still read to its end
    });
    if (st == S::Ok && !complete) st = S::Invalid;
    if (st == S::Ok) st = body.finish();
    if (st == S::Ok && !tmp->flush()) st = S::SinkFailed;
    switch (st) {
      case S::Ok: break;
      case S::Invalid: return answer(res, kInvalid, rid);
      case S::TooLarge: return answer(res, kTooLarge, rid);
      case S::SinkFailed:
        log::Error("service: temporary file", {{"err", std::strerror(tmp->lastError())}, {"id", rid}});
        return answer(res, kStorage, rid);
    }
    auto audio = speech::Open(tmp->path());
    if (!audio) {
      log::Warn("service: audio refused", {{"err", audio.error()}, {"id", rid}});
      return answer(res, kInvalidAudio, rid);
    }
    if (audio->Duration() > speech::MaxAudioMs) return answer(res, kTooLarge, rid);

    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), config.jobTimeout);
    auto words = recognizer->Transcribe(ctx, audio->fd(), audio->Offset(), audio->Size());
    cancel();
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
    log::Info("service: transcribed", {{"user", *user}, {"audioMs", audio->Duration()},
                                       {"cues", script.Segments.size()}, {"ms", ms.count()}, {"id", rid}});
    answerJSON(res, script, rid);
  }

  void fixScript(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string rid = newID();
    auto user = admit(req, res, &reader, 2 * speech::MaxFixRequestBytes, rid);
    if (!user) return;
    std::string body;
    auto rs = readAll(reader, speech::MaxFixRequestBytes, body);
    if (rs == ReadStatus::TooLarge) return answer(res, kTooLarge, rid);
    if (rs != ReadStatus::Ok || !nestingWithin(body, kMaxNesting)) return answer(res, kInvalid, rid);
    auto in = json::Unmarshal<speech::ScriptRequest>(body);
    if (!in) return answer(res, kInvalid, rid);
    if (!speech::ValidateScript(in->Script)) return answer(res, kInvalid, rid);
    if (!in->TargetLanguage.empty() && !model::IsTranslateTarget(in->TargetLanguage)) return answer(res, kInvalid, rid);
    model::Script out = CleanScript(in->Script, in->TargetLanguage);
    if (auto ok = speech::ValidateScript(out); !ok) {
      log::Error("service: cleaned script malformed", {{"err", ok.error()}, {"id", rid}});
      return answer(res, kBadResult, rid);
    }
    log::Info("service: script fixed", {{"user", *user}, {"cues", out.Segments.size()},
                                        {"target", in->TargetLanguage}, {"id", rid}});
    answerJSON(res, out, rid);
  }

  void routes() {
    using namespace httplib;
    auto bind = [this](auto method) {
      return [this, method](const Request& req, Response& res, const ContentReader& reader) {
        (this->*method)(req, res, reader);
      };
    };
    http->Post("/v1/auth/login", bind(&Impl::login));
    http->Post("/v1/auth/logout", bind(&Impl::logout));
    http->Post("/v1/stt/transcribe", bind(&Impl::transcribe));
    http->Post("/v1/llm/fix-script", bind(&Impl::fixScript));
    auto unknownWithBody = [this](const Request&, Response& res, const ContentReader& reader) {
      drain(reader, kMaxLoginBytes);
      answer(res, kNotFound, newID());
    };
    auto unknown = [this](const Request&, Response& res) { answer(res, kNotFound, newID()); };
    http->Post(".*", unknownWithBody);
    http->Put(".*", unknownWithBody);
    http->Patch(".*", unknownWithBody);
    http->Delete(".*", unknownWithBody);
    http->Get(".*", unknown);
    http->Options(".*", unknown);
    http->set_payload_max_length(kMaxUploadBytes);
    http->set_read_timeout(60, 0);
    http->set_write_timeout(60, 0);
    http->set_logger([](const Request& req, const Response& res) {
      log::Info("service: request", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
    });
    http->set_exception_handler([this](const Request&, Response& res, std::exception_ptr) {
      answer(res, kInternal, newID());
    });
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
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto ok = impl->users.Load(); !ok) return Fail(errors::Wrapf(ok.error(), "service: %w"));
  impl->recognizer = TRY(Recognizer::Create(impl->config.engine));
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(impl->config.certFile.c_str(), impl->config.keyFile.c_str());
    if (!ssl->is_valid())
      return Fail(errors::Errorf("service: could not load certificate {} and key {}", impl->config.certFile,
                                 impl->config.keyFile));
    impl->http = std::move(ssl);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  impl->routes();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Start() {
  auto& i = *impl_;
  std::string host = i.config.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (i.config.port == 0) {
    i.port = i.http->bind_to_any_port(host);
    if (i.port <= 0) return Fail(errors::Errorf("service: cannot listen on {}", i.config.host));
  } else {
    if (!i.http->bind_to_port(host, i.config.port))
      return Fail(errors::Errorf("service: cannot listen on {} port {}", i.config.host, i.config.port));
    i.port = i.config.port;
  }
  i.serving = std::thread([&i] { i.http->listen_after_bind(); });
  log::Info("service: listening", {{"host", i.config.host}, {"port", i.port},
                                   {"https", !i.config.certFile.empty()}});
  return Ok();
}

int Server::Port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_ || !impl_->http) return;
  impl_->http->stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

void Server::Wait() {
  if (impl_->serving.joinable()) impl_->serving.join();
}

}  // namespace tavrel::service
