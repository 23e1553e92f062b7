// Helpers for the shell suites: a log recorder, raw HTTP exchanges against
// the bridge, and an event-stream reader over a real socket. Sockets are
// POSIX descriptors on Linux and Winsock sockets on Windows; the few calls
// the suites make on them go through the functions below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tavrel::bridge::testing {

// Records every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  bool contains(std::string_view needle);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One HTTP/1.1 exchange written by hand, so that any Host, Origin or
// method can be sent. Answers the status line's code, the headers and the
// body (Content-Length or chunked bodies are read in full; a response
// without either is read until close).
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive, first
  std::vector<std::string> all(std::string_view name) const;
};
RawResponse rawRequest(uint16_t port, const std::string& requestHead, const std::string& body = "");

#ifdef _WIN32
using Socket = uintptr_t;  // a SOCKET
inline constexpr Socket kNoSocket = ~static_cast<uintptr_t>(0);
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// A connected TCP socket to `address` (by default the bridge's own
// loopback address) and `port`, or kNoSocket.
Socket connectLoopback(uint16_t port);
Socket connectTo(const std::string& address, uint16_t port);
// Sends all of `data` (never raising SIGPIPE): whether it went out.
bool sendAll(Socket s, std::string_view data);
// Waits up to `timeoutMs` for something to read, then reads up to `n`
// bytes: the count, 0 at the end of the stream, -1 on failure or timeout.
int64_t recvWithin(Socket s, char* buf, size_t n, int timeoutMs);
// Whether `s` has something to read (or its end) within `timeoutMs`: 1, 0
// on timeout, -1 on failure.
int waitReadable(Socket s, int timeoutMs);
void closeSocket(Socket s);
// Whether another socket can bind `address`:`port` while asking to share
// it (SO_REUSEADDR, and SO_REUSEPORT where the system has it).
bool canBindSharing(const std::string& address, uint16_t port);

// Reads an event stream from the bridge on its own thread.
class SSEReader {
 public:
  struct Event {
    std::string topic;
    std::string data;
  };
  SSEReader(uint16_t port, const std::string& token);
  ~SSEReader();
  // Waits until the stream is open (the server's first comment arrived).
  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until at least `n` events arrived.
  bool waitEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the server ended the stream.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<Event> events();
  size_t comments();

 private:
  void feed(std::string_view chunk);
  Socket fd_ = kNoSocket;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::string body_;
  std::vector<Event> events_;
  size_t comments_ = 0;
  bool open_ = false;
  bool closed_ = false;
  bool headersDone_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace tavrel::bridge::testing
