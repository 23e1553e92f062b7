// The bridge server over the bounded HTTP layer (net/http_server).
//
// Every request passes `admit` before its body is read: the Host must be
// this server's own (DNS rebinding), a state-changing request's Origin, when
// present, must be this server's own, and the request must carry the launch
// token as the cookie set by the entry URL or as X-Tavrel-Token. Only the
// entry URL itself ("/?token=T") is admitted without it.
//
// The token is never logged; neither is any request target, because the
// entry URL carries the token in its query.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "net/http_server.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/address.hpp"
#include "bridge/bridge.hpp"
#include "bridge/encoding.hpp"
#include "bridge/events.hpp"

namespace tavrel::bridge {
namespace {

using Clock = std::chrono::steady_clock;

bool equalToken(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(a, b);
}

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  auto text = std::move(w).finish();
  return text ? *text : std::string(R"({"error":"internal error"})");
}

void sendError(httpd::Response& res, int status, std::string_view message) {
  res.status = status;
  res.contentType = "application/json";
  res.body = errorBody(message);
}

void sendText(httpd::Response& res, int status, std::string_view text) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = std::string(text);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded (a malformed one stays as written); with
// `plusAsSpace`, as in a query, '+' is a space.
std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusAsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// The first value of query parameter `name` in `target`, if present.
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Whether any cookie `name`, among every Cookie header, passes `match`. A
// page may set a look-alike cookie of the same name (another path, another
// local port), so the first one found is not necessarily ours.
template <class Match>
bool anyCookie(const httpd::Request& req, std::string_view name, Match match) {
  for (auto& [k, value] : req.headers) {
    if (!equalFoldASCII(k, "Cookie")) continue;
    std::string_view h = value;
    while (!h.empty()) {
      size_t semi = h.find(';');
      std::string_view pair = h.substr(0, semi);
      h = semi == std::string_view::npos ? std::string_view{} : h.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (pair.substr(0, eq) == name && match(pair.substr(eq + 1))) return true;
    }
  }
  return false;
}

// Every route but the calls takes no body worth the name.
constexpr size_t kMaxOtherBody = 64u << 10;

// A request as the routes see it: the path percent-decoded.
struct Req {
  const httpd::Request& raw;
  std::string path;
  const std::string& method() const { return raw.method; }
  bool read() const { return raw.method == "GET" || raw.method == "HEAD"; }
  template <class F>
  void each(std::string_view name, F fn) const {
    for (auto& [k, v] : raw.headers)
      if (equalFoldASCII(k, name)) fn(v);
  }
};

// Headers every answer carries.
// On every answer: no page may frame the bridge's (clickjacking), and the
// page runs only its own scripts. Its styles are its own sheet, but React
// and the window may set inline styles; previews are data: images; media,
// captions and banners come from /media/; calls and events from the
// bridge itself.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self'; connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

void baseHeaders(httpd::Response& res) {
  res.headers.insert(res.headers.begin(), {{"Referrer-Policy", "no-referrer"},
                                           {"X-Content-Type-Options", "nosniff"},
                                           {"X-Frame-Options", "DENY"},
                                           {"Content-Security-Policy", std::string(kContentSecurityPolicy)}});
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::map<uint32_t, Method> methods;
  std::map<std::string, const Asset*, std::less<>> assets;
  const Asset* index = nullptr;

  std::string token;
  uint16_t port = 0;
  std::string cookieName;
  std::string address;                // "127.a.b.c"
  std::string hostIP, hostLocal;      // "ADDRESS:PORT", "localhost:PORT"
  std::string originIP, originLocal;  // "http://…"

  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;
  // Set once the names above are; a request that comes before waits for
  // it (the port is known only once the server listens).
  std::atomic<bool> ready{false};

  // Cancelled by Stop: the parent of every call's context.
  Context root;
  CancelFunc cancelRoot;

  EventHub hub;

  // Running calls by their page-chosen X-Call-ID, and recently cancelled IDs
  // (a cancel may overtake its call on another connection).
  std::mutex callsMu;
  std::multimap<std::string, std::pair<uint64_t, CancelFunc>> running;
  std::map<std::string, Clock::time_point> cancelledIDs;
  uint64_t nextCall = 0;

  // Last, so that it stops (joining the handlers that use the members
  // above) before anything else goes.
  std::unique_ptr<httpd::Server> http;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)), hub(opts.subscriberQueueLimit, opts.subscriberByteLimit) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    root = ctx;
    cancelRoot = cancel;
  }

  bool hostAllowed(const Req& req) const {
    if (req.raw.headerCount("Host") != 1) return false;
    std::string host = lowerASCII(req.raw.header("Host"));
    return host == hostIP || host == hostLocal;
  }

  bool ownOrigin(const std::string& value) const {
    std::string origin = lowerASCII(value);
    return origin == originIP || origin == originLocal;
  }

  bool originAllowed(const Req& req) const {
    if (req.read()) return true;
    bool ok = true;
    req.each("Origin", [&](const std::string& v) { ok = ok && ownOrigin(v); });
    return ok;
  }

  // A GET of the API or of media must come from this page itself: another
  // page on the same host (another port) is same-site, so the browser
  // sends it our cookie.
  bool fetchAllowed(const Req& req) const {
    if (!req.path.starts_with("/api/") && !req.path.starts_with("/media/")) return true;
    bool ok = true;
    req.each("Sec-Fetch-Site", [&](const std::string& v) {
      std::string site = lowerASCII(v);
      ok = ok && (site == "same-origin" || site == "none");
    });
    req.each("Origin", [&](const std::string& v) { ok = ok && ownOrigin(v); });
    req.each("Referer", [&](const std::string& v) {
      std::string ref = lowerASCII(v);
      auto ours = [&](const std::string& o) {
        return ref.size() >= o.size() && ref.compare(0, o.size(), o) == 0 &&
               (ref.size() == o.size() || ref[o.size()] == '/');
      };
      ok = ok && (ours(originIP) || ours(originLocal));
    });
    return ok;
  }

  bool tokenPresented(const Req& req) const {
    if (req.raw.headerCount("X-Tavrel-Token") && equalToken(req.raw.header("X-Tavrel-Token"), token)) return true;
    return anyCookie(req.raw, cookieName, [&](std::string_view c) { return !c.empty() && equalToken(c, token); });
  }

  // The largest body the route of `req` accepts.
  uint64_t bodyLimit(const Req& req) const {
    return req.path.starts_with("/api/call/") ? opts.maxBodyBytes : kMaxOtherBody;
  }

  void tooLarge(const Req& req, httpd::Response& res) const {
    res.close = true;
    if (req.path.starts_with("/api/")) sendError(res, 413, "request body too large");
    else sendText(res, 413, "request body too large");
  }

  // Whether `req` may go on to its route; `res` is the refusal otherwise.
  bool admit(const Req& req, httpd::Response& res) {
    if (!hostAllowed(req) || !originAllowed(req) || (req.read() && !fetchAllowed(req))) {
      res.close = true;
      sendText(res, 403, "forbidden");
      return false;
    }
    if (req.path == "/" && req.read()) {
      if (auto given = queryParam(req.raw.target, "token")) {
        if (!equalToken(*given, token)) {
          sendText(res, 403, "forbidden");
          return false;
        }
        res.status = 303;
        res.headers.emplace_back("Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.headers.emplace_back("Cache-Control", "no-store");
        res.headers.emplace_back("Location", "/");
        return false;
      }
    }
    if (!tokenPresented(req)) {
      res.close = true;
      sendText(res, 403, "forbidden");
      return false;
    }
    // A declared body over the route's limit is refused before it is read.
    if (req.raw.headerCount("Content-Length") && (!req.raw.contentLength || *req.raw.contentLength > bodyLimit(req))) {
      tooLarge(req, res);
      return false;
    }
    return true;
  }

  // --- calls ---------------------------------------------------------------

  void call(const Req& req, const std::string& body, httpd::Response& res) {
    std::string_view idText = req.path;
    idText.remove_prefix(std::string_view("/api/call/").size());
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec != std::errc() || end != idText.data() + idText.size() || idText.empty() || id > UINT32_MAX) {
      sendError(res, 404, "unknown method");
      return;
    }
    auto it = methods.find(static_cast<uint32_t>(id));
    if (it == methods.end()) {
      sendError(res, 404, fmt::format("unknown method {}", id));
      return;
    }
    const Method& m = it->second;

    json::Array args;
    if (!std::all_of(body.begin(), body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
      auto parsed = json::Parse(body);
      if (!parsed || !parsed->isArray()) {
        sendError(res, 400, fmt::format("{}: arguments must be a JSON array", m.qualified()));
        return;
      }
      args = std::move(parsed->asArray());
    }
    if (args.size() != m.argc) {
      sendError(res, 400, fmt::format("{} expects {} arguments, got {}", m.qualified(), m.argc, args.size()));
      return;
    }

    auto [ctx, cancel] = Context::WithCancel(root);
    std::string callID = req.raw.header("X-Call-ID");
    uint64_t serial = 0;
    if (!callID.empty()) {
      std::lock_guard lk(callsMu);
      serial = ++nextCall;
      if (cancelledIDs.erase(callID)) cancel();
      running.emplace(callID, std::make_pair(serial, cancel));
    }

    Result<std::string> out = Fail(errors::New("internal error"));
    try {
      out = m.call(ctx, args);
    } catch (const std::exception& e) {
      log::Error("shell: call failed", {{"method", m.qualified()}, {"err", e.what()}});
      out = Fail(errors::New(fmt::format("internal error: {}", e.what())));
    }

    if (!callID.empty()) {
      std::lock_guard lk(callsMu);
      auto [b, e] = running.equal_range(callID);
      for (auto i = b; i != e; ++i) {
        if (i->second.first == serial) {
          running.erase(i);
          break;
        }
      }
    }
    cancel();

    if (!out) {
      sendError(res, errors::Is(out.error(), ErrBadArguments) ? 400 : 422, out.error().message());
      return;
    }
    res.status = 200;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = "application/json";
    res.body = std::move(*out);
  }

  void cancelCall(const Req& req, httpd::Response& res) {
    std::string callID = req.path.substr(std::string_view("/api/cancel/").size());
    if (callID.empty()) {
      sendError(res, 404, "unknown call");
      return;
    }
    std::vector<CancelFunc> hits;
    {
      std::lock_guard lk(callsMu);
      auto [b, e] = running.equal_range(callID);
      for (auto i = b; i != e; ++i) hits.push_back(i->second.second);
      if (hits.empty()) {
        // Remember it briefly in case the call itself is still on its way.
        auto now = Clock::now();
        for (auto i = cancelledIDs.begin(); i != cancelledIDs.end();)
          i = now - i->second > std::chrono::seconds(60) ? cancelledIDs.erase(i) : std::next(i);
        if (cancelledIDs.size() < 4096) cancelledIDs[callID] = now;
      }
    }
    for (auto& c : hits) c();
    res.status = 200;
    res.contentType = "application/json";
    res.body = hits.empty() ? "false" : "true";
  }

  // --- events --------------------------------------------------------------

  // A chunked stream that lives until the subscriber goes (its next write
  // fails), the hub drops it (fell behind) or the server stops; each ending
  // cuts the connection without a last chunk, so the page reconnects.
  void events(httpd::Response& res) {
    res.status = 200;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("X-Accel-Buffering", "no");
    res.contentType = "text/event-stream";
    res.stream = [this](httpd::BodyWriter& w) {
      auto sub = hub.Subscribe();
      struct Leave {
        EventHub& hub;
        const std::shared_ptr<EventHub::Subscriber>& sub;
        ~Leave() { hub.Unsubscribe(sub); }
      } leave{hub, sub};
      // Sent at once so that the client knows it is subscribed.
      static constexpr std::string_view hello = ": connected\nretry: 1000\n\n";
      if (!w.Write(hello)) return false;
      std::string out;
      for (;;) {
        switch (EventHub::Take(*sub, opts.keepAliveInterval, out)) {
          case EventHub::Next::Closed:
            return false;
          case EventHub::Next::Idle: {
            static constexpr std::string_view ping = ": keep-alive\n\n";
            if (!w.Write(ping)) return false;
            break;
          }
          case EventHub::Next::Frames:
            if (!w.Write(out)) return false;
            break;
        }
      }
    };
  }

  // --- media and assets ----------------------------------------------------

  void media(const Req& req, httpd::Response& res) {
    if (!opts.media) {
      sendText(res, 404, "404 page not found");
      return;
    }
    MediaRequest mr;
    mr.method = req.method();
    mr.path = req.path;
    for (auto& [k, v] : req.raw.headers) mr.headers.emplace(k, v);
    MediaResponse out;
    try {
      out = opts.media(mr);
    } catch (const std::exception& e) {
      log::Error("shell: media handler failed", {{"err", e.what()}});
      sendText(res, 500, "internal error");
      return;
    }
    res.status = out.status;
    for (auto& [k, v] : out.headers) {
      if (equalFoldASCII(k, "content-type")) {
        res.contentType = v;
        continue;
      }
      if (equalFoldASCII(k, "content-length")) continue;  // the server computes it
      res.headers.emplace_back(k, v);
    }
    if (out.stream && out.streamLength > 0) {
      if (res.contentType.empty()) res.contentType = "application/octet-stream";
      auto stream = std::move(out.stream);
      const uint64_t length = out.streamLength;
      res.streamLength = length;
      // Bytes beyond `length` are refused rather than corrupting the
      // connection; a stream that falls short abandons the exchange.
      res.stream = [stream = std::move(stream), length](httpd::BodyWriter& w) {
        uint64_t sent = 0;
        bool ok = stream(
            [&](const char* p, size_t n) {
              if (sent + n > length) return false;
              sent += n;
              return w.Write(std::string_view(p, n));
            },
            [&](int fd, uint64_t offset, uint64_t n) {
              if (sent + n > length) return false;
              sent += n;
              return w.WriteFile(fd, offset, n);
            });
        return ok && sent == length;
      };
      return;
    }
    if (!out.stream) res.body = std::move(out.body);
  }

  void asset(const Req& req, httpd::Response& res) {
    const Asset* a = nullptr;
    if (req.path != "/" && req.path != "/index.html") {
      auto it = assets.find(req.path);
      if (it != assets.end()) a = it->second;
    }
    if (!a) a = index;  // in-page routes
    if (!a) {
      sendText(res, 404, "404 page not found");
      return;
    }
    res.status = 200;
    res.headers.emplace_back("Cache-Control", a == index ? "no-store" : "no-cache");
    res.contentType = std::string(a->contentType);
    // Encoded forms are made at build time; nothing is compressed here.
    const AssetBody form = SelectEncoding(*a, req.raw.header("Accept-Encoding"));
    if (!form.contentEncoding.empty()) res.headers.emplace_back("Content-Encoding", std::string(form.contentEncoding));
    if (form.vary) res.headers.emplace_back("Vary", "Accept-Encoding");
    res.body = std::string(form.data);
  }

  // --- routing -------------------------------------------------------------

  // The routes answered on a worker, once the body (if any) is read.
  enum class Route { Call, Cancel, Events, Media };

  struct Exchange final : httpd::Exchange {
    Impl& s;
    const httpd::Request raw;  // what `req` refers to
    const Req req;
    const Route route;
    std::string body;
    Exchange(Impl& s, const httpd::Request& r, std::string path, Route route)
        : s(s), raw(r), req{raw, std::move(path)}, route(route) {}

    bool Feed(std::string_view d) override {
      if (route != Route::Call) return false;  // read and dropped
      body.append(d);
      return true;
    }
    void Finish(Body b, httpd::Response& res) override {
      try {
        if (b == Body::TooLarge) {
          s.tooLarge(req, res);
        } else if (b == Body::Broken) {
          res.close = true;
          sendText(res, 400, "bad request");
        } else {
          switch (route) {
            case Route::Call:
              s.call(req, body, res);
              break;
            case Route::Cancel:
              s.cancelCall(req, res);
              break;
            case Route::Events:
              s.events(res);
              break;
            case Route::Media:
              s.media(req, res);
              break;
          }
        }
      } catch (const std::exception& e) {
        log::Error("shell: request failed", {{"err", e.what()}});
        res = {};
        sendText(res, 500, "internal error");
      }
      baseHeaders(res);
    }
  };

  std::unique_ptr<httpd::Exchange> begin(const httpd::Request& raw, uint64_t& limit, httpd::Response& early) {
    ready.wait(false);
    std::string path = percentDecode(raw.path, false);
    Req req{raw, path};
    auto answer = [&]() -> std::unique_ptr<httpd::Exchange> {
      baseHeaders(early);
      return nullptr;
    };
    if (!admit(req, early)) return answer();
    limit = bodyLimit(req);
    auto onWorker = [&](Route r) { return std::make_unique<Exchange>(*this, raw, std::move(path), r); };
    const std::string& p = req.path;
    if (p.starts_with("/media/")) {
      if (!req.read()) return sendText(early, 405, "method not allowed"), answer();
      if (!opts.media) return sendText(early, 404, "404 page not found"), answer();
      return onWorker(Route::Media);
    }
    if (p.starts_with("/api/")) {
      if (p.starts_with("/api/call/")) {
        if (req.method() != "POST") return sendError(early, 405, "method not allowed"), answer();
        return onWorker(Route::Call);
      }
      if (p.starts_with("/api/cancel/")) {
        if (req.method() != "POST") return sendError(early, 405, "method not allowed"), answer();
        return onWorker(Route::Cancel);
      }
      if (p == "/api/events") {
        if (!req.read()) return sendError(early, 405, "method not allowed"), answer();
        return onWorker(Route::Events);
      }
      return sendError(early, 404, "not found"), answer();
    }
    if (!req.read()) return sendText(early, 405, "method not allowed"), answer();
    asset(req, early);
    return answer();
  }

  struct Handler final : httpd::Handler {
    Impl& s;
    explicit Handler(Impl& s) : s(s) {}
    std::unique_ptr<httpd::Exchange> Begin(const httpd::Request& req, uint64_t& limit, httpd::Response& early) override {
      return s.begin(req, limit, early);
    }
    httpd::Response Refused(int status) override {
      httpd::Response r;
      r.close = true;
      sendText(r, status, status == 413   ? "request body too large"
                          : status == 431 ? "request header fields too large"
                          : status == 408 ? "request timeout"
                          : status == 400 ? "bad request"
                                          : "internal error");
      baseHeaders(r);
      return r;
    }
  };
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, std::vector<Method> methods) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  Impl& s = *impl;
  for (auto& m : methods) {
    if (!m.call) return Fail(errors::Errorf("shell: method {} has no function", m.qualified()));
    uint32_t id = m.id();
    if (s.methods.count(id))
      return Fail(errors::Errorf("shell: method {} registered twice (id {})", m.qualified(), id));
    s.methods.emplace(id, std::move(m));
  }
  for (auto& a : s.opts.assets) {
    s.assets[std::string(a.path)] = &a;
    if (a.path == "/index.html") s.index = &a;
  }
  s.token = HexEncode(RandomBytes(32));

  httpd::ServerOptions ho;
  ho.host = s.opts.host.empty() ? OwnLoopbackAddress() : s.opts.host;
  // Handlers block for long (a dialog call until the user answers, an
  // event stream for minutes): the pool grows to this many threads.
  ho.limits.workers = s.opts.maxThreads;
  ho.limits.ioTimeout = std::chrono::seconds(30);
  auto handler = std::make_shared<Impl::Handler>(s);
  auto listen = [&](uint16_t port) {
    ho.port = port;
    return httpd::Server::Start(ho, handler);
  };
  auto listenOn = [&]() -> Result<std::unique_ptr<httpd::Server>> {
    Result<std::unique_ptr<httpd::Server>> started = Fail(errors::Errorf("shell: cannot listen on {}", ho.host));
    if (s.opts.port) {
      started = listen(s.opts.port);
      if (!started)
        return Fail(errors::Errorf("shell: cannot listen on {}:{}: {}", ho.host, s.opts.port, started.error().message()));
    } else {
      if (s.opts.preferredPort) started = listen(s.opts.preferredPort);
      if (!started) started = listen(0);
      if (!started) return Fail(errors::Errorf("shell: cannot listen on {}: {}", ho.host, started.error().message()));
    }
    return started;
  };
  auto started = listenOn();
  // A system whose loopback interface holds 127.0.0.1 alone.
  if (!started && s.opts.host.empty() && ho.host != "127.0.0.1") {
    log::Warn("shell: own loopback address unavailable; using 127.0.0.1", {{"addr", ho.host}, {"err", started.error()}});
    ho.host = "127.0.0.1";
    started = listenOn();
  }
  if (!started) return Fail(started.error());
  s.address = ho.host;
  s.port = static_cast<uint16_t>((*started)->Port());
  s.cookieName = fmt::format("tavrel_token_{}", s.port);
  s.hostIP = fmt::format("{}:{}", s.address, s.port);
  s.hostLocal = fmt::format("localhost:{}", s.port);
  s.originIP = "http://" + s.hostIP;
  s.originLocal = "http://" + s.hostLocal;
  s.http = std::move(*started);
  s.ready = true;
  s.ready.notify_all();
  log::Info("shell: bridge listening", {{"addr", s.hostIP}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const { return impl_->address; }

std::string Server::EntryURL() const { return fmt::format("http://{}:{}/?token={}", impl_->address, impl_->port, impl_->token); }

std::string Server::Token() const { return impl_->token; }

std::string Server::CookieName() const { return impl_->cookieName; }

void Server::Emit(std::string_view topic, std::string payloadJson) {
  if (impl_->stopped.load()) return;
  impl_->hub.Publish(topic, payloadJson);
}

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopOnce, [this] {
    Impl& s = *impl_;
    s.stopped = true;
    s.cancelRoot();
    s.hub.CloseAll();
    if (s.http) s.http->Stop();
  });
}

}  // namespace tavrel::bridge
