// Pieces shared by the suites that drive the real program over its bridge:
// a service call by method ID with the launch token, waiting for the entry
// URL file, and waiting for the program's exit status.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.hpp"
#include "bridge/bridge.hpp"

namespace tavrel::app::testing {

struct Answer {
  int status = 0;
  std::string body;
};

// POST /api/call/{id} with `args` (a JSON array); status 0 on a transport error.
inline Answer callBridge(uint16_t port, const std::string& token, std::string_view service, std::string_view method,
                         const std::string& args = "[]") {
  httplib::Client c(bridge::OwnLoopbackAddress(), port);
  c.set_read_timeout(120, 0);
  httplib::Headers h{{"X-Tavrel-Token", token}};
  auto path = "/api/call/" + std::to_string(bridge::MethodID(service, method));
  auto res = c.Post(path.c_str(), h, args, "application/json");
  if (!res) return {0, "transport error"};
  return {res->status, res->body};
}

// A call that must succeed; its body.
inline std::string callBridgeOK(uint16_t port, const std::string& token, std::string_view service,
                                std::string_view method, const std::string& args = "[]") {
  Answer a = callBridge(port, token, service, method, args);
  EXPECT_EQ(a.status, 200) << service << "." << method << ": " << a.body;
  return a.body;
}

// The exit status of `pid` (128 + signal for a signal), or -1 when it did
// not end within `timeout`; `exited` is set once it has been reaped.
inline int waitExitStatus(pid_t pid, bool& exited, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Waits up to a minute for the entry URL file `urlFile` of the program
// `pid` and reads its port and token ("http://ADDRESS:PORT/?token=T\n");
// false when the program ended first (`exited` is then set) or time ran out.
inline bool waitEntryURL(const std::string& urlFile, pid_t pid, bool& exited, uint16_t& port, std::string& token) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    auto text = fs::readFile(urlFile);
    const std::string url = text ? *text : std::string();
    if (!url.empty() && url.back() == '\n') {
      auto colon = url.find(':', 7);
      auto slash = url.find('/', colon);
      port = static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
      token = url.substr(url.find("token=") + 6);
      token.pop_back();
      return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tavrel::app::testing
