// Test support shared by every suite that talks HTTP(S) to a local peer:
// a temporary folder, a test CA with a server certificate made at test time,
// and a cpp-httplib server (HTTPS or plain) on a free loopback port.
//
//   testsupport::TempDir dir;
//   auto certs = testsupport::MakeTestCerts(dir.path());
//   testsupport::TestServer srv(&certs);
//   srv.server().Get("/x", [](const httplib::Request&, httplib::Response& r) { ... });
//   srv.Start();
//   http::Options o; o.caFile = certs.caFile;
//   ... srv.url("/x") ...
//
// Servers listen on 127.0.0.1 only. The destructor stops the server and
// joins its thread; handlers still running are waited for.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::testsupport {

// A fresh folder under $TMPDIR (else /tmp), removed with its content at
// destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

struct TestCerts {
  std::string caFile;    // the CA certificate (PEM): what a client trusts
  std::string certFile;  // the server certificate (PEM), signed by the CA
  std::string keyFile;   // the server's private key (PEM)
};

// Makes a new CA and a server certificate for 127.0.0.1, ::1 and localhost
// (valid from an hour ago for two days) in `dir`, with the OpenSSL API.
// Aborts the test program on failure. Each call makes a different CA.
TestCerts MakeTestCerts(const std::string& dir);

// One such set for the whole test program, made on first use in a folder
// of its own that is removed at exit.
const TestCerts& SharedTestCerts();

class TestServer {
 public:
  // HTTPS with `certs`, or plain HTTP when `certs` is null.
  explicit TestServer(const TestCerts* certs = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own;
  // returns once the server accepts connections.
  void Start();
  // Stops accepting, waits for the serving thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "https://127.0.0.1:PORT" (or "http://…").
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tavrel::testsupport
