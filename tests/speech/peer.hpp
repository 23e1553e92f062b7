// The peer of the client suites, and credentials kept in memory.
//
// By default every suite runs against a FakeService on 127.0.0.1 with a
// fresh test CA. The contract suite can be pointed at another service:
//   TAVREL_SPEECH_PEER=https://127.0.0.1:8443   origin of the service
//   TAVREL_SPEECH_PEER_CA=/path/ca.pem          CA to trust for it
//   TAVREL_SPEECH_PEER_LOGIN=user:password      an account on it
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/client.hpp"
#include "speech/fake_service.hpp"
#include "support/support.hpp"

namespace tavrel::speech::testing {

class MemoryCredentials final : public Credentials {
 public:
  Result<Login> Load() override {
    std::lock_guard lock(mu_);
    ++loads;
    return stored;
  }
  Result<void> Save(const Login& login) override {
    std::lock_guard lock(mu_);
    if (saveFails) return Fail(errors::New("keyring: save refused"));
    stored = login;
    return Ok();
  }
  Result<void> Clear() override {
    std::lock_guard lock(mu_);
    ++clears;
    if (clearFails) return Fail(errors::New("keyring: clear refused"));
    stored = Login{};
    return Ok();
  }
  Login get() {
    std::lock_guard lock(mu_);
    return stored;
  }
  void set(Login l) {
    std::lock_guard lock(mu_);
    stored = std::move(l);
  }

  std::mutex mu_;
  Login stored;
  bool saveFails = false;
  bool clearFails = false;
  int loads = 0;
  int clears = 0;
};

// Where a suite's requests go: its origin, the CA to trust and an account.
struct PeerEndpoint {
  std::string origin;
  std::string caFile;
  std::string username = "ann";
  std::string password = "pw";
};

// The peer named by TAVREL_SPEECH_PEER, when set.
inline std::optional<PeerEndpoint> externalPeer() {
  const char* origin = std::getenv("TAVREL_SPEECH_PEER");
  if (!origin || !*origin) return std::nullopt;
  PeerEndpoint p;
  p.origin = origin;
  if (const char* ca = std::getenv("TAVREL_SPEECH_PEER_CA")) p.caFile = ca;
  if (const char* login = std::getenv("TAVREL_SPEECH_PEER_LOGIN")) {
    std::string l = login;
    const size_t colon = l.find(':');
    p.username = l.substr(0, colon);
    p.password = colon == std::string::npos ? "" : l.substr(colon + 1);
  }
  return p;
}

// The certificates of the local peers: a test CA shared by a whole test
// binary, or none on Windows, whose build has no test CA (no OpenSSL): there
// the peers speak plain HTTP on 127.0.0.1, as dev builds allow.
inline const testsupport::TestCerts* peerCerts() {
#ifdef _WIN32
  return nullptr;
#else
  return &testsupport::SharedTestCerts();
#endif
}
// The CA file that trusts them ("" for plain HTTP).
inline std::string peerCA() { return peerCerts() ? peerCerts()->caFile : ""; }

// A client of `peer`; plain HTTP only for a plain-HTTP origin (on
// loopback, Client::New checks).
inline std::shared_ptr<Client> newClient(const PeerEndpoint& peer, std::shared_ptr<Credentials> creds) {
  HTTPSettings http;
  http.caFile = peer.caFile;
  auto c = Client::New(peer.origin, http, peer.origin.starts_with("http://"), std::move(creds));
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return nullptr;
  }
  return *c;
}

}  // namespace tavrel::speech::testing
