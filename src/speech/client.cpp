#include "speech/client.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/hint.hpp"
#include "base/log.hpp"
#include "os/socket.hpp"

namespace tavrel::speech {

namespace {

Error invalidURL() { return errors::New("invalid server URL"); }

// The cast matters because std::isalnum is undefined for negative char values. Percent escapes are
// not accepted.
bool isRegNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~';
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  // Digits only, empty when the origin names none.
  std::string port;
};

// Splits "scheme://host[:port]"; refuses user information, a path (a lone
// "/" included), a query, a fragment and malformed hosts or ports.
Result<Origin> parseOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(invalidURL());
  Origin o;
  for (size_t i = 0; i < sep; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Fail(invalidURL());
    o.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return Fail(invalidURL());
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(invalidURL());
    o.host = std::string(rest.substr(1, close - 1));
    std::array<uint8_t, 16> a6{};
    if (!os::ParseIPv6(o.host, &a6)) return Fail(invalidURL());
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(invalidURL());
      port = rest.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    o.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    for (char c : o.host)
      if (!isRegNameChar(c)) return Fail(invalidURL());
  }
  if (o.host.empty() || port.size() > 5) return Fail(invalidURL());
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(invalidURL());
  o.port = std::string(port);
  return o;
}

bool loopbackAddress(const std::string& host) {
  std::array<uint8_t, 4> a4{};
  if (os::ParseIPv4(host, &a4)) return a4[0] == 127;
  std::array<uint8_t, 16> a6{};
  if (os::ParseIPv6(host, &a6)) {
    // ::1, or an IPv4 address in 127.0.0.0/8 mapped as ::ffff:a.b.c.d.
    const auto zeros = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (a6[i] != 0) return false;
      return true;
    };
    if (zeros(0, 15) && a6[15] == 1) return true;
    return zeros(0, 10) && a6[10] == 0xff && a6[11] == 0xff && a6[12] == 127;
  }
  return host == "localhost";
}

}  // namespace

// Accepts a host with or without a port: "[::1]:80" and a bare "::1" both test "::1", and
// "localhost:80" tests "localhost".
bool IsLoopbackHost(std::string_view hostPort) {
  std::string_view host = hostPort;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (host.find(':') != host.rfind(':')) {
    // Several colons and no brackets: a bare IPv6 address.
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return loopbackAddress(std::string(host));
}

Result<std::shared_ptr<Client>> Client::New(std::string origin, std::optional<HTTPSettings> http, bool allowHTTP,
                                            std::shared_ptr<Credentials> credentials) {
  const Origin o = TRY(parseOrigin(origin));
  const bool loopback = loopbackAddress(o.host);
  // Plain HTTP needs both the caller's permission and a loopback host; any scheme other than these
  // two is refused too.
  if (!(o.scheme == "https" || (o.scheme == "http" && allowHTTP && loopback)))
    return Fail(errors::New("server requires HTTPS"));
  const HTTPSettings settings = http.value_or(HTTPSettings{});
  http::Options opts;
  opts.caFile = settings.caFile;
  opts.allowHTTP = o.scheme == "http";
  opts.timeout = settings.timeout;
  opts.redirects.mode = http::RedirectMode::Return;  // a redirect is refused below
  std::shared_ptr<Client> c(new Client());
  // Keeps the caller's text. parseOrigin has refused a trailing slash, so exchange can append
  // "/v1" directly.
  c->base_ = std::move(origin);
  c->http_ = http::Client(std::move(opts));
  // Comes after base_ and http_ are set, since Sessions receives a reference to this client.
  c->sessions_ = std::make_unique<speech::Sessions>(*c, std::move(credentials));
  return c;
}

// Sessions refers back to this client, so it is destroyed while the other members still exist,
// whatever their declaration order.
Client::~Client() { sessions_.reset(); }

namespace {

// "Retry-After" as a whole number of seconds; 0 when absent or in any other
// form (an HTTP date included).
int retryAfter(const http::Headers& h) {
  const auto v = h.get("Retry-After");
  if (!v || v->empty()) return 0;
  std::string_view s = *v;
  // std::from_chars does not accept a leading plus sign.
  if (s.front() == '+') s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole value must be consumed: "120" gives 120, while "1.5" stops at the dot and gives 0,
  // as does a number too large for int.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

// Fills `api` from an error body, key by key: a key that is present with
// the right type replaces the default, anything else is skipped, and the
// body not being JSON at all leaves every default.
void decodeErrorBody(std::string_view body, APIError& api) {
  auto v = json::Parse(body);
  if (!v || !v->isObject()) return;
  auto take = [](const json::Value* from, std::string_view key, std::string& into) {
    const json::Value* m = from ? from->find(key) : nullptr;
    if (m && m->isString()) into = m->asString();
  };
  if (const json::Value* detail = v->find("error"); detail && detail->isObject()) {
    take(detail, "code", api.Detail.Code);
    take(detail, "message", api.Detail.Message);
  }
  take(&*v, "requestId", api.RequestID);
}

// A redirect status without a Location header is not counted here; exchange then reports it as an
// ordinary API error.
bool isRedirect(const http::Response& r) {
  switch (r.status) {
    case 301: case 302: case 303: case 307: case 308:
      return r.headers.has("Location");
    default:
      return false;
  }
}

// A failed exchange: the context's error when it has ended, else the
// plain "Server unavailable" (the cause goes to the log).
// A refused certificate or a time-out keeps that text last and leads with
// what the user can act on (hint::BadCertificate, hint::ServiceTimeout),
// the transport's own words between them.
Error unavailable(const Context& ctx, const Error& cause, std::string_view path) {
  if (auto err = ctx.Err()) return *err;
  log::Warn("speech: exchange failed", {{"path", path}, {"err", cause}});
  const http::TransportError* t = errors::As<http::TransportError>(cause);
  if (http::IsCertificateFailure(cause))
    return hint::Wrap(hint::BadCertificate, errors::Wrapf(ErrServerUnavailable, "{}: %w", t->message));
  if (http::IsTimeout(cause))
    return hint::Wrap(hint::ServiceTimeout, errors::Wrapf(ErrServerUnavailable, "{}: %w", t->message));
  return ErrServerUnavailable;
}

}  // namespace

// Returns the body of a 2xx reply. An empty token sends no Authorization header, and a body that
// is neither audio nor JSON is sent empty.
Result<std::string> Client::exchange(const Context& ctx, std::string_view path, std::string_view token,
                                     const RequestBody& body) const {
  std::unique_ptr<AudioStream> audio;
  if (body.kind == RequestBody::Kind::Audio) audio = TRY(body.audio->open());

  http::Request req;
  req.method = "POST";
  req.url = base_ + "/v1" + std::string(path);
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  if (audio) {
    auto stream = std::make_shared<http::BodyStream>();
    // The stream callbacks hold this bare pointer, so audio must stay alive until Do has returned;
    // the local unique_ptr sees to that.
    AudioStream* a = audio.get();
    stream->length = static_cast<int64_t>(a->Length());
    stream->rewind = [a] { return a->Rewind(); };
    stream->read = [a](char* buf, size_t n) { return a->Read(buf, n); };
    req.stream = std::move(stream);
  } else {
    req.body = body.kind == RequestBody::Kind::JSON ? body.json : std::string();
  }
  // One byte above the limit lets an oversized body be told from one of exactly MaxResponseBytes,
  // which is accepted.
  req.bodyLimit = static_cast<int64_t>(MaxResponseBytes) + 1;
  bool headersIn = false;
  req.onHeaders = [&headersIn](const http::Response&) -> Result<void> {
    headersIn = true;
    return Ok();
  };

  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // Cancellation or a deadline takes precedence over whatever transport error it caused.
    if (auto err = ctx.Err()) return Fail(*err);
    // The status line and headers came but the body broke off.
    if (headersIn && errors::Is(resp.error(), http::ErrTransport)) {
      log::Warn("speech: reading response", {{"path", path}, {"err", resp.error()}});
      return Fail(errors::New("Could not read server response"));
    }
    return Fail(unavailable(ctx, resp.error(), path));
  }
  if (resp->truncated || resp->body.size() > MaxResponseBytes) return Fail(errors::New("Server response too large"));
  if (isRedirect(*resp)) return Fail(unavailable(ctx, errors::New("server redirects disabled"), path));
  if (resp->status < 200 || resp->status > 299) {
    APIError api;
    api.Status = resp->status;
    api.Detail = {"server_error", "Server unavailable"};
    decodeErrorBody(resp->body, api);
    api.Status = resp->status;
    api.RetryAfter = retryAfter(resp->headers);
    // The server may send an empty message string, which decodeErrorBody copies over the default.
    if (api.Detail.Message.empty()) api.Detail.Message = "Server unavailable";
    return Fail(api.ToError());
  }
  return std::move(resp->body);
}

}  // namespace tavrel::speech
