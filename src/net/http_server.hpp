// A small HTTP/1.1 server that bounds what a client can make it hold:
// a deadline for the TLS handshake and for the request line and headers
// together, a cap on the header block and on its line count, a body limit
// decided per request before the body is read and a body deadline that
// grows with a minimum rate, caps on connections in total and per client
// address, and connections that wait in one event loop instead of holding
// a thread each. A body framed by a transfer coding other than chunked is
// refused (400), never read as the next request. Handlers run on a
// pool of worker threads, so one may block (a long job) without stalling
// the loop. The pool starts a thread whenever none is idle, up to
// `Limits::workers`: a handler may block for minutes (a dialog, an event
// stream) without starving the others until that many do.
//
// An answer may be streamed: its body is produced piece by piece on a
// worker while the loop writes it, and the producer waits whenever a
// bounded amount is queued for a slow client.
//
// Thread safety: Start, Port and Stop from any thread; an Exchange is fed
// on the loop thread and finished on a worker, never both at once; a
// BodyWriter is used by its producer's thread only.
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

#include "base/error.hpp"

namespace tavrel::httpd {

struct Limits {
  // The TLS handshake, and the request line plus headers of each request
  // (counted from the first byte a kept-alive connection waits for).
  std::chrono::milliseconds headerDeadline{5000};
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderLines = 128;
  // Each read of a body and the write of each answer (of each piece of a
  // streamed one).
  std::chrono::milliseconds ioTimeout{60000};
  // The whole body, besides: `bodyGrace` plus the time its bytes take at
  // `minBodyRate` bytes a second, so a large upload has as long as it
  // needs at that pace and a dripping one is cut (0: no rate bound).
  std::chrono::milliseconds bodyGrace{10000};
  uint64_t minBodyRate = 8 * 1024;
  // Open connections at most, in total and from one client address; 0:
  // sized from the descriptor limit when the server starts (see
  // `DefaultConnectionCaps`). A connection over either cap makes room by
  // closing the idlest one it counts against: the one longest without a
  // byte from its client, counted from when it began to wait for its
  // request; a connection whose answer is being made or sent (an event
  // stream) is never closed for another, which is refused when only such
  // ones are left.
  size_t maxConnections = 0;
  size_t maxPerAddress = 0;
  // The most worker threads at once; they are started on demand and stay
  // parked once started. 0: twice the cores, at least 8.
  size_t workers = 0;
  // What a streamed answer may have queued for the socket before its
  // producer waits (twice this is held at most: one part being written).
  size_t streamBuffer = 1024 * 1024;
};

// The producer's side of a streamed answer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Queues `piece` (copied) for the socket, waiting while the queue is
  // full. False once the connection failed, its write timed out or the
  // server stops: the producer should return then.
  virtual bool Write(std::string_view piece) = 0;
  // Sends `length` bytes of the open file `fd` from `offset`, as Write
  // would; the kernel copies them straight to a plain TCP socket when the
  // answer's length was announced (sendfile), else they are read into a
  // buffer and written. False as Write, or when the file ends early.
  virtual bool WriteFile(int fd, uint64_t offset, uint64_t length);
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;
  // The first value of a header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
  std::optional<uint64_t> contentLength;  // when declared
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  bool close = false;  // end the connection after this answer
  // When set, the body is produced by `stream` on a worker once the head
  // went out (`body` is ignored): with `streamLength` as its
  // Content-Length, which it must produce exactly, else chunked. Returning
  // false abandons the answer: the connection is closed without ending
  // the body. Never called for HEAD, whose head announces `streamLength`.
  std::function<bool(BodyWriter&)> stream;
  std::optional<uint64_t> streamLength;
};

// One request whose headers were accepted.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // A piece of the body, on the loop thread; false: the rest is read and
  // dropped (up to the body limit) and the answer follows.
  virtual bool Feed(std::string_view) { return true; }
  enum class Body { Complete, TooLarge, Broken };
  // On a worker thread, once the body ended: makes the answer.
  virtual void Finish(Body body, Response& res) = 0;
  // From Finish: whether the client has closed its side of the connection
  // (or it broke) since the body ended, so that a long answer nobody waits
  // for can be given up. False before Finish and once it returned.
  bool ClientGone() const;

 private:
  friend class Server;
  int peerFd_ = -1;  // the connection's socket while Finish runs
};

class Handler {
 public:
  virtual ~Handler() = default;
  // On the loop thread, from the headers alone: an exchange and the
  // largest body it takes, or null and an answer sent at once (the
  // connection is closed after it when a body was announced).
  virtual std::unique_ptr<Exchange> Begin(const Request& req, uint64_t& bodyLimit, Response& early) = 0;
  // The answer to a request refused by the limits (status 408, 413 or 431)
  // or by the framing rules (400: a transfer coding other than chunked
  // alone, an HTTP/1.1 request without exactly one Host).
  virtual Response Refused(int status) = 0;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string certFile, keyFile;  // both set: HTTPS
  Limits limits;
};

// Raises the soft limit on open descriptors to the hard one; the soft
// limit in force afterwards. Called once at start, before threads.
uint64_t RaiseDescriptorLimit();

// The connection caps `Limits` defaults to under a soft descriptor limit
// of `descriptors`: a quarter of them (at least 256, at most 1024) left
// for the program's own files and children, at most 16384 connections,
// half of them from one address.
std::pair<size_t, size_t> DefaultConnectionCaps(uint64_t descriptors);

// Whether a certificate chain and private key (PEM) load and match.
bool CheckCertificate(const std::string& certFile, const std::string& keyFile);

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts, std::shared_ptr<Handler> handler);
  ~Server();
  int Port() const;
  // Stops accepting, closes every connection and joins the threads.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  static void watchPeer(Exchange& ex, int fd) { ex.peerFd_ = fd; }
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::httpd
