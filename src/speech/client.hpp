// The client of the speech-and-script service: one Client per process,
// bound to one service origin, with its session manager.
//
//   auto client = TRY(speech::Client::New(origin, {}, devBuild, std::make_shared<speech::Keyring>(origin)));
//   client->sessions().SetOnChange([](const speech::SessionInfo& info) { … });
//   auto info = TRY(client->sessions().Login(ctx, "ann", "secret"));
//   model::Script raw = TRY(client->Transcribe(ctx, "/project/audio.wav"));
//   model::Script fixed = TRY(client->FixScript(ctx, raw, "de"));
//
// Every call goes through one exchange routine: POST to origin + "/v1" +
// path with "Content-Type: application/json", a bearer token when signed
// in, no redirects, a response body capped at 8 MiB. Failures surface as
// "Server unavailable" (transport), the context's error (cancelled or
// expired), "Could not read server response", "Server response too large",
// "Invalid server response" (undecodable 2xx body), or an APIError payload
// for a non-2xx status (errors::As<APIError>).
//
// Thread safety: Client keeps no mutable state after New and may be used
// from any number of threads; Sessions guards its state with one mutex that
// is never held across a network exchange or a change callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "base/json.hpp"
#include "model/model.hpp"
#include "speech/credentials.hpp"
#include "speech/upload.hpp"
#include "speech/wire.hpp"

namespace tavrel::speech {

class Client;

// The fixed messages of the client.
inline const Error ErrServerUnavailable = errors::New("Server unavailable");
inline const Error ErrLoginRequired = errors::New("Login required");
// The largest response body read; one byte more is "Server response too large".
inline constexpr size_t MaxResponseBytes = 8 * 1024 * 1024;

inline constexpr const char* SaveWarning = "Could not save login securely; restart will require sign-in";

// The session manager: the current token, the login kept for silent
// re-sign-in, one shared re-sign-in at a time, and a change callback after
// every published change (revision incremented).
class Sessions {
 public:
  using ChangeFunc = std::function<void(const SessionInfo&)>;

  Sessions(Client& client, std::shared_ptr<Credentials> credentials);
  // Waits for a re-sign-in still running in the background.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Installs the change hook; called after the lock is released, possibly
  // from the background re-sign-in's thread.
  void SetOnChange(ChangeFunc fn);

  // Signs in with the user name (trimmed) and the password (as typed),
  // overriding any sign-in or re-sign-in in progress. A failed credential
  // store write leaves the sign-in standing with Warning set.
  Result<SessionInfo> Login(const Context& ctx, std::string_view username, std::string_view password);
  // Makes sure of a valid session (signing in silently with the kept or
  // stored login); the session afterwards, or the error.
  Result<SessionInfo> RestoreSession(const Context& ctx);
  // The session as it is, expired or not; never fails.
  SessionInfo GetSession();
  // Signs out locally in every case, then tells the service; returns the
  // credential store's error, else the service's.
  Result<void> Logout(const Context& ctx);
  // Stops a sign-in or re-sign-in in progress; publishes nothing.
  void CancelLogin();

  // A valid token: the current one unless it is `staleToken`, else one
  // from a re-sign-in shared with every other waiting caller. The caller's
  // context ending returns its error without stopping the re-sign-in.
  Result<std::string> Ensure(const Context& ctx, std::string_view staleToken);
  // Drops the session when `token` is still the current one.
  void invalidate(std::string_view token);

 private:
  struct Flight {
    std::pair<Context, CancelFunc> done = Context::WithCancel(Context::Background());
    std::optional<Error> err;  // written under mu_ before `done` is raised
  };

  SessionInfo infoLocked() const;
  void refresh(std::shared_ptr<Flight> flight, uint64_t generation, Context ctx, CancelFunc cancel);
  void publish(const SessionInfo& info);

  Client& client_;
  std::shared_ptr<Credentials> credentials_;

  std::mutex mu_;
  Session session_;
  speech::Login login_;
  uint64_t revision_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<Flight> current_;
  CancelFunc cancel_;
  ChangeFunc onChange_;
  int background_ = 0;  // running re-sign-in tasks
  std::condition_variable backgroundDone_;
};

// Settings of the HTTP exchanges. The defaults are the application's
// (a dev build passes http::DevCAFile(true) as `caFile`).
struct HTTPSettings {
  // An extra trusted CA bundle (PEM) besides the system's; empty for none.
  std::string caFile;
  // Upper bound of one exchange.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
};

// What one exchange sends: nothing, JSON text, or a WAV file streamed as
// {"audioBase64": …} (opened afresh for every exchange).
struct RequestBody {
  enum class Kind { None, JSON, Audio } kind = Kind::None;
  std::string json;
  std::optional<AudioUpload> audio;

  static RequestBody None() { return {}; }
  static RequestBody JSON(std::string text) { return {Kind::JSON, std::move(text), std::nullopt}; }
  static RequestBody Audio(std::string path, std::function<void()> sent = {}) {
    return {Kind::Audio, {}, AudioUpload(std::move(path), std::move(sent))};
  }
};

class Client {
 public:
  // Validates the origin ("invalid server URL", "server requires HTTPS";
  // plain HTTP only with `allowHTTP` and a loopback host) and builds the
  // client and its sessions. `credentials` may be null.
  static Result<std::shared_ptr<Client>> New(std::string origin, std::optional<HTTPSettings> http, bool allowHTTP,
                                             std::shared_ptr<Credentials> credentials);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }
  speech::Sessions& sessions() { return *sessions_; }

  // The store's transcriber and script cleaner.
  // `uploaded`, when set, is called once the audio has been sent (again
  // for a retried request), from the thread that sends it.
  Result<model::Script> Transcribe(const Context& ctx, const std::string& wavPath,
                                   const std::function<void()>& uploaded = {});
  Result<model::Script> FixScript(const Context& ctx, const model::Script& script, const std::string& targetLanguage);

  // One exchange; the 2xx response body, or the error as described above.
  Result<std::string> exchange(const Context& ctx, std::string_view path, std::string_view token,
                               const RequestBody& body) const;

  // One exchange whose 2xx body decodes into T ("Invalid server response"
  // when it does not, an empty body included).
  template <class T>
  Result<T> request(const Context& ctx, std::string_view path, std::string_view token, const RequestBody& body) const {
    std::string text = TRY(exchange(ctx, path, token, body));
    return decode<T>(text);
  }

  // An exchange with a valid session token, re-signing in once and
  // retrying once after a 401; bounded to 30 minutes in all.
  Result<std::string> authorizedExchange(const Context& ctx, std::string_view path, const RequestBody& body);
  template <class T>
  Result<T> authorized(const Context& ctx, std::string_view path, const RequestBody& body) {
    std::string text = TRY(authorizedExchange(ctx, path, body));
    return decode<T>(text);
  }

 private:
  Client() = default;
  template <class T>
  static Result<T> decode(std::string_view text) {
    auto out = json::Unmarshal<T>(text);
    if (!out) return Fail(errors::New("Invalid server response"));
    return std::move(*out);
  }

  std::string base_;
  http::Client http_;
  std::unique_ptr<speech::Sessions> sessions_;
};

// Whether the host of an origin (with or without a port) is a loopback
// host: 127.0.0.0/8, ::1 or exactly "localhost".
bool IsLoopbackHost(std::string_view hostPort);

}  // namespace tavrel::speech
