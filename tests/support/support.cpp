#include "support/support.hpp"

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace tavrel::testsupport {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::abort();
}

std::string tmpRoot() {
#ifdef _WIN32
  // The Windows temporary folder, with forward slashes as the program's
  // own paths have them.
  std::error_code ec;
  const std::u8string u = std::filesystem::temp_directory_path(ec).generic_u8string();
  std::string t(u.begin(), u.end());
  while (t.size() > 3 && t.back() == '/') t.pop_back();
  return ec || t.empty() ? std::string("C:/windows/temp") : t;
#else
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
#endif
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = tmpRoot() + "/" + std::string(prefix) + "-XXXXXX";
#ifdef _WIN32
  // No mkdtemp: a random name made with create_directory's own check that
  // it is new.
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string name = pattern.substr(0, pattern.size() - 6);
    for (int i = 0; i < 6; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(std::filesystem::u8path(name), ec) && !ec) path_ = name;
  }
  if (path_.empty()) die("cannot make a folder like " + pattern);
#else
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) die("mkdtemp " + pattern);
  path_ = buf.data();
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

TestServer::TestServer(const TestCerts* certs) {
  if (certs) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    server_ = std::make_unique<httplib::SSLServer>(certs->certFile.c_str(), certs->keyFile.c_str());
    tls_ = true;
#else
    die("this build has no TLS for test servers");
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) die("server set-up failed");
  server_->set_keep_alive_timeout(1);
  // cpp-httplib's read limit (5 s) also bounds the whole TLS handshake. A
  // client in a sanitizer build on a loaded machine can take longer than
  // that to read the system CA store mid-handshake; the peer then closed
  // the connection and the client failed on the reset. The limit is put
  // past the client's own connect time-out (30 s by default) so that the
  // client, not the peer, decides when a handshake is too slow. An idle
  // kept-alive connection is still closed after the keep-alive time-out.
  server_->set_read_timeout(60, 0);
  // Without it a reused connection waits for the peer's delayed ACK
  // between the header and body writes (tens of milliseconds a request).
  server_->set_tcp_nodelay(true);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) die("binding 127.0.0.1 failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server_->is_running()) die("server did not start");
}

void TestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tavrel::testsupport
