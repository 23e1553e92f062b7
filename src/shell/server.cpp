// The bridge server over cpp-httplib.
//
// Every request passes `admit` before its body is read: the Host must be
// this server's own (DNS rebinding), a state-changing request's Origin, when
// present, must be this server's own, and the request must carry the launch
// token as the cookie set by the entry URL or as X-Tavrel-Token. Only the
// entry URL itself ("/?token=T") is admitted without it.
//
// The token is never logged; neither is any request target, because the
// entry URL carries the token in its query.
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/pool.hpp"

namespace tavrel::shell {
namespace {

using Clock = std::chrono::steady_clock;

bool equalToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

void sendError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(errorBody(message), "application/json");
}

void sendText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// Whether any cookie `name`, among every Cookie header, passes `match`. A
// page may set a look-alike cookie of the same name (another path, another
// local port), so the first one found is not necessarily ours.
template <class Match>
bool anyCookie(const httplib::Request& req, std::string_view name, Match match) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    const std::string value = req.get_header_value("Cookie", i);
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

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::map<uint32_t, Method> methods;
  std::map<std::string, const Asset*, std::less<>> assets;
  const Asset* index = nullptr;

  std::string token;
  uint16_t port = 0;
  std::string cookieName;
  std::string hostIP, hostLocal;      // "127.0.0.1:PORT", "localhost:PORT"
  std::string originIP, originLocal;  // "http://…"

  httplib::Server http;
  std::thread listener;
  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;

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

  explicit Impl(ServerOptions o)
      : opts(std::move(o)), hub(opts.subscriberQueueLimit, opts.subscriberByteLimit) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    root = ctx;
    cancelRoot = cancel;
  }

  bool hostAllowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = lowerASCII(req.get_header_value("Host"));
    return host == hostIP || host == hostLocal;
  }

  bool originAllowed(const httplib::Request& req) const {
    if (req.method == "GET" || req.method == "HEAD") return true;
    size_t n = req.get_header_value_count("Origin");
    for (size_t i = 0; i < n; ++i) {
      std::string origin = lowerASCII(req.get_header_value("Origin", i));
      if (origin != originIP && origin != originLocal) return false;
    }
    return true;
  }

  // A GET of the API or of media must come from this page itself: another
  // page on 127.0.0.1 is same-site, so the browser sends it our cookie.
  bool fetchAllowed(const httplib::Request& req) const {
    if (!req.path.starts_with("/api/") && !req.path.starts_with("/media/")) return true;
    size_t n = req.get_header_value_count("Sec-Fetch-Site");
    for (size_t i = 0; i < n; ++i) {
      std::string site = lowerASCII(req.get_header_value("Sec-Fetch-Site", i));
      if (site != "same-origin" && site != "none") return false;
    }
    n = req.get_header_value_count("Origin");
    for (size_t i = 0; i < n; ++i) {
      std::string origin = lowerASCII(req.get_header_value("Origin", i));
      if (origin != originIP && origin != originLocal) return false;
    }
    n = req.get_header_value_count("Referer");
    for (size_t i = 0; i < n; ++i) {
      std::string ref = lowerASCII(req.get_header_value("Referer", i));
      auto ours = [&](const std::string& o) {
        return ref.size() >= o.size() && ref.compare(0, o.size(), o) == 0 &&
               (ref.size() == o.size() || ref[o.size()] == '/');
      };
      if (!ours(originIP) && !ours(originLocal)) return false;
    }
    return true;
  }

  bool tokenPresented(const httplib::Request& req) const {
    if (req.has_header("X-Tavrel-Token") && equalToken(req.get_header_value("X-Tavrel-Token"), token)) return true;
    return anyCookie(req, cookieName, [&](std::string_view c) { return !c.empty() && equalToken(c, token); });
  }

  // The largest body the route of `req` accepts.
  size_t bodyLimit(const httplib::Request& req) const {
    return req.path.starts_with("/api/call/") ? opts.maxBodyBytes : kMaxOtherBody;
  }

  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (!hostAllowed(req) || !originAllowed(req) || (read && !fetchAllowed(req))) {
      res.set_header("Connection", "close");
      sendText(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/" && req.has_param("token") && (req.method == "GET" || req.method == "HEAD")) {
      if (!equalToken(req.get_param_value("token"), token)) {
        sendText(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      res.set_redirect("/", 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!tokenPresented(req)) {
      res.set_header("Connection", "close");
      sendText(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A declared body over the route's limit is refused before it is read.
    if (req.has_header("Content-Length")) {
      const std::string declared = req.get_header_value("Content-Length");
      uint64_t len = 0;
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), len);
      if (ec != std::errc() || end != declared.data() + declared.size() || len > bodyLimit(req)) {
        res.set_header("Connection", "close");
        if (req.path.starts_with("/api/")) sendError(res, 413, "request body too large");
        else sendText(res, 413, "request body too large");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // --- calls ---------------------------------------------------------------

  void call(const httplib::Request& req, httplib::Response& res) {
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
    if (!std::all_of(req.body.begin(), req.body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
      auto parsed = json::Parse(req.body);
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
    std::string callID = req.get_header_value("X-Call-ID");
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
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*out), "application/json");
  }

  void cancelCall(const httplib::Request& req, httplib::Response& res) {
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
    res.set_content(hits.empty() ? "false" : "true", "application/json");
  }

  // --- events --------------------------------------------------------------

  void events(const httplib::Request&, httplib::Response& res) {
    auto sub = hub.Subscribe();
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto interval = opts.keepAliveInterval;
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, interval, started](size_t, httplib::DataSink& sink) {
          if (!*started) {
            // Sent at once so that the client knows it is subscribed.
            *started = true;
            static constexpr std::string_view hello = ": connected\nretry: 1000\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::string out;
          switch (EventHub::Take(*sub, interval, out)) {
            case EventHub::Next::Closed:
              return false;
            case EventHub::Next::Idle: {
              static constexpr std::string_view ping = ": keep-alive\n\n";
              return sink.write(ping.data(), ping.size());
            }
            case EventHub::Next::Frames:
              return sink.write(out.data(), out.size());
          }
          return false;
        },
        [this, sub](bool) { hub.Unsubscribe(sub); });
  }

  // --- media and assets ----------------------------------------------------

  void media(const httplib::Request& req, httplib::Response& res) {
    if (!opts.media) {
      sendText(res, 404, "404 page not found");
      return;
    }
    // The handler answers ranges and encodings itself; cpp-httplib must
    // neither cut nor compress its answer again. The request object is not
    // const in the server; only the handler signature makes it so.
    auto& mreq = const_cast<httplib::Request&>(req);
    mreq.ranges.clear();
    mreq.headers.erase("Accept-Encoding");

    MediaRequest mr;
    mr.method = req.method;
    mr.path = req.path;
    for (auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      mr.headers.emplace(k, v);
    }
    MediaResponse out;
    try {
      out = opts.media(mr);
    } catch (const std::exception& e) {
      log::Error("shell: media handler failed", {{"err", e.what()}});
      sendText(res, 500, "internal error");
      return;
    }
    res.status = out.status;
    std::string contentType;
    for (auto& [k, v] : out.headers) {
      if (lowerASCII(k) == "content-type") {
        contentType = v;
        continue;
      }
      if (lowerASCII(k) == "content-length") continue;  // the server computes it
      res.set_header(k, v);
    }
    if (out.stream) {
      if (out.streamLength == 0) {
        // cpp-httplib sends no Content-Length for an empty provider.
        res.set_header("Content-Length", "0");
        if (!contentType.empty()) res.set_header("Content-Type", contentType);
        return;
      }
      auto stream = std::move(out.stream);
      const uint64_t length = out.streamLength;
      // The provider is asked for the rest until `length` bytes went out;
      // the handler's stream produces everything in one go, so a second
      // request means it fell short and the exchange is abandoned. Bytes
      // beyond `length` are refused rather than corrupting the connection.
      res.set_content_provider(
          static_cast<size_t>(length), contentType.empty() ? "application/octet-stream" : contentType,
          [stream, length, called = false](size_t, size_t, httplib::DataSink& sink) mutable {
            if (called) return false;
            called = true;
            uint64_t sent = 0;
            bool ok = stream([&](const char* p, size_t n) {
              if (sent + n > length) return false;
              sent += n;
              return sink.write(p, n);
            });
            return ok && sent == length;
          });
      return;
    }
    if (out.body.empty() && contentType.empty()) {
      res.body.clear();
      return;
    }
    res.set_content(std::move(out.body), contentType);
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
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
    res.set_header("Cache-Control", a == index ? "no-store" : "no-cache");
    res.set_content(a->data.data(), a->data.size(), std::string(a->contentType));
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (p.starts_with("/media/")) {
      if (!read) {
        sendText(res, 405, "method not allowed");
        return;
      }
      media(req, res);
      return;
    }
    if (p.starts_with("/api/")) {
      if (p.starts_with("/api/call/")) {
        if (req.method != "POST") return sendError(res, 405, "method not allowed");
        return call(req, res);
      }
      if (p.starts_with("/api/cancel/")) {
        if (req.method != "POST") return sendError(res, 405, "method not allowed");
        return cancelCall(req, res);
      }
      if (p == "/api/events") {
        if (!read) return sendError(res, 405, "method not allowed");
        return events(req, res);
      }
      return sendError(res, 404, "not found");
    }
    if (!read) {
      sendText(res, 405, "method not allowed");
      return;
    }
    asset(req, res);
  }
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

  auto maxThreads = s.opts.maxThreads;
  s.http.new_task_queue = [maxThreads] { return new ElasticPool(maxThreads); };
  s.http.set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds its thread, and Stop, until this
  // passes (cpp-httplib does not wake it); reconnecting over loopback is
  // cheap, so it is kept short.
  s.http.set_keep_alive_timeout(1);
  s.http.set_read_timeout(30);
  s.http.set_write_timeout(10);
  s.http.set_tcp_nodelay(true);
  s.http.set_payload_max_length(s.opts.maxBodyBytes);
  s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) { return s.admit(req, res); });
  auto route = [&s](const httplib::Request& req, httplib::Response& res) { s.route(req, res); };
  s.http.Get(".*", route);
  s.http.Post(".*", route);
  s.http.Put(".*", route);
  s.http.Patch(".*", route);
  s.http.Delete(".*", route);
  s.http.Options(".*", route);
  s.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Error("shell: request failed", {{"err", what}});
    sendText(res, 500, "internal error");
  });

  // cpp-httplib listens with a backlog of 5, which drops the connections
  // of a burst of clients (a page opening several at once) for a second.
  // The listening socket is remembered here and given a deep backlog.
  int listenFd = -1;
  // Its default options also set SO_REUSEPORT, which would let another
  // process bind the same port and take a share of the connections (and
  // with them the launch token); only SO_REUSEADDR is set here.
  s.http.set_socket_options([&listenFd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd = sock;
  });
  int port = 0;
  if (s.opts.port) {
    if (!s.http.bind_to_port("127.0.0.1", s.opts.port))
      return Fail(errors::Errorf("shell: cannot listen on 127.0.0.1:{}", s.opts.port));
    port = s.opts.port;
  } else {
    if (s.opts.preferredPort && s.http.bind_to_port("127.0.0.1", s.opts.preferredPort)) port = s.opts.preferredPort;
    if (port <= 0) port = s.http.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail(errors::New("shell: cannot listen on 127.0.0.1"));
  }
  if (listenFd >= 0 && ::listen(listenFd, SOMAXCONN) != 0)
    log::Warn("shell: could not deepen the listen backlog", {{"err", std::strerror(errno)}});
  s.http.set_socket_options([](socket_t) {});
  s.port = static_cast<uint16_t>(port);
  s.cookieName = fmt::format("tavrel_token_{}", s.port);
  s.hostIP = fmt::format("127.0.0.1:{}", s.port);
  s.hostLocal = fmt::format("localhost:{}", s.port);
  s.originIP = "http://" + s.hostIP;
  s.originLocal = "http://" + s.hostLocal;

  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  // Stop may follow at once; it only takes effect once the loop runs.
  while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log::Info("shell: bridge listening", {{"addr", s.hostIP}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::EntryURL() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token); }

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
    s.http.stop();
    if (s.listener.joinable()) s.listener.join();
  });
}

}  // namespace tavrel::shell
