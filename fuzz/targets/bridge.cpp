// The bridge over a real socket: raw request bytes (any number of pipelined
// requests, any framing) never get a 2xx answer unless the launch token came
// with them. "@TOKEN@" in the input stands for the real token, so the
// admitted paths are explored too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "fuzz/driver.hpp"
#include "bridge/bridge.hpp"

using namespace tavrel;

namespace {

struct Running {
  std::unique_ptr<bridge::Server> server;
  Running() {
    log::SetOutput([](std::string_view) {});
    std::vector<bridge::Method> methods;
    methods.push_back(bridge::BindTyped<std::string, std::string>(
        "TestService", "Echo", [](const Context&, std::string s) -> Result<std::string> { return s; }));
    bridge::ServerOptions opts;
    opts.keepAliveInterval = std::chrono::milliseconds(50);
    static const std::string page = "<!doctype html><title>t</title>";
    opts.assets.push_back({"/index.html", "text/html; charset=utf-8", page});
    opts.media = [](const bridge::MediaRequest&) {
      bridge::MediaResponse r;
      r.status = 200;
      r.body = "media";
      return r;
    };
    // On 127.0.0.1, where the inputs connect and which their Host names.
    opts.host = "127.0.0.1";
    auto s = bridge::Server::Start(std::move(opts), std::move(methods));
    FuzzCheck(s.has_value(), "bridge did not start");
    server = std::move(*s);
  }
};

// Sends the request over a fresh loopback connection and returns what came back, which may be
// partial or empty. A failed connect also gives an empty string, which passes the check in
// FuzzOne.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FuzzCheck(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 300 ms for each blocking send or receive, so a server waiting for more input cannot stall the
  // run.
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Close, timeout and error all end the read in the ordinary way, keeping what has arrived.
      // The 1 MiB bound is tested before appending, so the chunk that follows is dropped.
      if (n <= 0 || got.size() > (1 << 20)) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

void FuzzOne(std::string_view data) {
  // Started on the first input and shared by the later ones, so the token and port stay the same
  // throughout the process.
  static Running running;
  const std::string token = running.server->Token();
  std::string request(data);
  for (size_t at; (at = request.find("@TOKEN@")) != std::string::npos;) request.replace(at, 7, token);
  const std::string response = exchange(running.server->Port(), request);
  // Tested after the placeholder is expanded. The token anywhere in the bytes, even in a body or
  // an unrelated header, exempts the whole input, whether or not the server admitted it.
  if (request.find(token) != std::string::npos) return;
  for (size_t at = response.find("HTTP/1."); at != std::string::npos; at = response.find("HTTP/1.", at + 1)) {
    // Only text at the start of the response or of a line counts as a status line, and it must be
    // long enough to hold the code. In "HTTP/1.1 204" offset 9 is the '2' that gives the class.
    if (at + 12 > response.size() || (at > 0 && response[at - 1] != '\n')) continue;
    FuzzCheck(response[at + 9] != '2', "2xx without the token: " + response.substr(at, 40));
  }
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "POST /api/call/", " HTTP/1.1\r\n", "\r\n\r\n", "\r\n",
      "X-Tavrel-Token: @TOKEN@\r\n", "Cookie: tavrel_token_", "=@TOKEN@", "/?token=@TOKEN@", "/?token=",
      "Content-Length: ", "Transfer-Encoding: chunked\r\n", "GET /media/x HTTP/1.1\r\n", "/api/events",
      "/api/cancel/", "HEAD ", "[\"a\"]", "Host: 127.0.0.1\r\n", "Connection: keep-alive\r\n", "%2F", "OPTIONS "};
  return d;
}
