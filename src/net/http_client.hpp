// The HTTP(S) client layer, over libcurl. Every outgoing HTTP exchange of the
// program goes through a `http::Client`.
//
//   http::Options opt;
//   opt.caFile = "/path/extra-ca.pem";              // trusted besides the system store
//   opt.redirects.mode = http::RedirectMode::Follow;
//   opt.redirects.check = [](std::string_view url, int made) -> Result<void> { ... };
//   http::Client client(opt);
//
//   auto req = http::Request::Get("https://127.0.0.1:8443/x");
//   req.headers.add("Accept", "application/json");
//   req.bodyLimit = 8 * 1024 * 1024 + 1;             // read one byte past the cap
//   auto resp = client.Do(ctx, req);
//   if (!resp) { if (errors::Is(resp.error(), http::ErrTransport)) ...; }
//   if (resp->body.size() > 8 * 1024 * 1024) ... "too large"
//
// TLS. HTTPS verifies peer and host name against the system CA store plus,
// when `Options::caFile` is set, every certificate in that PEM file. Dev
// builds pass the value of TAVREL_CA_FILE there (`DevCAFile()`); release
// builds never read it. Plain "http" URLs are refused unless
// `Options::allowHTTP`; no other scheme is ever spoken.
//
// Redirects. `RedirectMode::Return` never follows: a 3xx is the response.
// `RedirectMode::Follow` follows a 3xx that carries a Location: the absolute
// target is passed to `check` (when set) together with the number of
// requests made so far; an error from `check` ends the exchange with that
// error unchanged. After `maxRequests` requests a further redirect fails with
// ErrTooManyRedirects. 301/302/303 turn a non-HEAD request into a GET without
// body; 307/308 resend the method and body (a streamed body is rewound).
// "Authorization" and "Cookie" are dropped when a redirect leaves the host.
//
// Bodies. A request body is whole (`Request::body`) or streamed from
// `Request::stream` (known length; `rewind` is called before the first byte
// of every transmission, so the same Request can be sent again for a retry,
// and libcurl can rewind it on its own). The response body is collected into
// `Response::body`, at most `bodyLimit` bytes (the transfer stops there and
// `Response::truncated` is set: pass cap + 1 to tell "too large"), or, for a
// 2xx final response, passed to `Request::sink` piece by piece (other statuses
// are still collected, capped, so an error page never reaches a file).
//
// Time and cancellation. `Options::timeout` bounds the whole exchange
// (redirects and body included); reaching it is a transport failure. When
// `ctx` is cancelled or its deadline passes, `Do` returns ctx.Err() at once
// (libcurl's multi interface is woken up, not polled).
//
// Errors. A failure to reach or talk to the peer (refused connection, DNS,
// TLS, reset, time-out) is an error with the identity ErrTransport and a
// TransportError payload carrying curl's code and message. Errors returned by
// the caller's callbacks (stream, sink, onHeaders, redirect check) come back
// unchanged. A URL that is malformed or has a refused scheme gives ErrBadURL.
//
// Thread safety. A Client is immutable after construction and may be used by
// any number of threads at once; each exchange uses its own easy handle. An
// open connection serves one exchange at a time: an exchange borrows the
// Client's idle connections and gives them back when done, so later
// exchanges on any thread reuse them. The TLS session and name caches are
// shared under a lock.
// Callbacks run on the calling thread, inside Do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tavrel::http {

// Identity of every transport failure (wrapped; see TransportError).
inline const Error ErrTransport = errors::New("http: transport failure");
// Identity of a malformed URL or a refused scheme.
inline const Error ErrBadURL = errors::New("http: unsupported URL");
inline const Error ErrTooManyRedirects = errors::New("http: too many redirects");

// Payload of a transport failure, reachable with errors::As<TransportError>.
struct TransportError {
  int curlCode = 0;      // CURLcode
  std::string message;   // curl's detailed message
};

// What a transport failure was, for words a person can act on: the peer's
// certificate (or host name) could not be verified; the exchange or its
// connection ran out of time.
bool IsCertificateFailure(const Error& err);
bool IsTimeout(const Error& err);

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A request body read piece by piece. `length` must be known (>= 0).
struct BodyStream {
  int64_t length = 0;
  // Positions the source at its first byte. Called before every
  // transmission of the body.
  std::function<Result<void>()> rewind;
  // Fills up to `n` bytes of `buf`; returns the count, 0 only at the end.
  std::function<Result<size_t>(char* buf, size_t n)> read;
};

struct Progress {
  int64_t downloaded = 0;
  int64_t downloadTotal = -1;  // -1 while unknown
  int64_t uploaded = 0;
  int64_t uploadTotal = -1;
};

struct Response;

struct Request {
  // Shorthands (designated initialisers of this record warn under -Wextra).
  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  static Request Post(std::string url, std::string body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }
  static Request PostStream(std::string url, std::shared_ptr<BodyStream> stream) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.stream = std::move(stream);
    return r;
  }

  std::string method = "GET";
  std::string url;
  Headers headers;
  // At most one of body / stream. A body (even empty) with "GET" is sent.
  std::optional<std::string> body;
  std::shared_ptr<BodyStream> stream;
  // Cap for a collected response body; -1 is no cap.
  int64_t bodyLimit = -1;
  // When set, the body of a 2xx final response goes here instead of into
  // Response::body. An error aborts the exchange and is returned.
  std::function<Result<void>(std::string_view chunk)> sink;
  // Called once when the final response's headers are in, before any body
  // byte; an error aborts the exchange and is returned.
  std::function<Result<void>(const Response& head)> onHeaders;
  // Called as bytes move (from libcurl's transfer loop; callers thin it).
  std::function<void(const Progress&)> onProgress;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;         // empty when streamed to the sink
  bool truncated = false;   // the body went past bodyLimit and was cut there
  int64_t contentLength = -1;  // from the final response; -1 when not stated
  std::string url;          // the URL that produced this response
  int requests = 0;         // requests made, redirects included
};

enum class RedirectMode { Return, Follow };

struct RedirectPolicy {
  RedirectMode mode = RedirectMode::Return;
  // Follow: a redirect once this many requests were made fails.
  int maxRequests = 10;
  // Follow: asked before each redirect with the absolute target URL and the
  // number of requests made so far; runs before the maxRequests check.
  std::function<Result<void>(std::string_view url, int requestsMade)> check;
};

struct Options {
  std::string caFile;       // extra trusted CA certificates (PEM); empty: none
  bool allowHTTP = false;
  std::chrono::milliseconds timeout{0};         // whole exchange; 0: none
  std::chrono::milliseconds connectTimeout{30000};
  RedirectPolicy redirects;
  std::string userAgent = "Tavrel";
};

class Client {
 public:
  // A client with default options (system CA store, HTTPS only, redirects
  // returned, no time-out).
  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&);             // shares the connection cache
  Client& operator=(const Client&);

  const Options& options() const;
  // A copy with other options (own connection cache).
  Client With(Options options) const { return Client(std::move(options)); }

  // One exchange; see the header comment for the rules.
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Convenience: GET `url` and collect the body.
Result<Response> Get(const Context& ctx, const Client& client, std::string url, int64_t bodyLimit = -1);

// The extra CA file for dev builds: TAVREL_CA_FILE when `devBuild`, else "".
std::string DevCAFile(bool devBuild);

// A URL split by libcurl's parser. Fields are as written (not decoded);
// `host` has no brackets for IPv6; `port` is empty when not written.
struct URL {
  std::string scheme, user, password, host, port, path, query, fragment;
  // host plus ":" port when a port was written; IPv6 in brackets.
  std::string hostPort() const;
};
Result<URL> ParseURL(std::string_view url);
// `ref` resolved against the absolute `base`.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// Percent-escapes everything but unreserved characters (RFC 3986).
std::string EscapeComponent(std::string_view s);

}  // namespace tavrel::http
