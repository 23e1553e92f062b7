#include "speech/client.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace tavrel::speech {

namespace {

Error invalidURL() { return errors::New("invalid server URL"); }

bool isRegNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~';
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // without brackets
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
    in6_addr a6{};
    if (::inet_pton(AF_INET6, o.host.c_str(), &a6) != 1) return Fail(invalidURL());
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
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return host == "localhost";
}

}  // namespace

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
  if (!(o.scheme == "https" || (o.scheme == "http" && allowHTTP && loopback)))
    return Fail(errors::New("server requires HTTPS"));
  std::shared_ptr<Client> c(new Client());
  c->base_ = std::move(origin);
  if (http) c->http_ = *http;
  c->allowHTTP_ = o.scheme == "http";
  c->sessions_ = std::make_unique<speech::Sessions>(*c, std::move(credentials));
  return c;
}

Client::~Client() { sessions_.reset(); }

}  // namespace tavrel::speech
