// The reference speech-and-script service: an HTTP(S) server for
//   POST /v1/auth/login      {"username","password"} → {"token","username","expiresAt"}
//   POST /v1/auth/logout     bearer; 204
//   POST /v1/stt/transcribe  bearer; {"audioBase64": WAV} → script (language "en")
//   POST /v1/llm/fix-script  bearer; {"script","targetLanguage"} → cleaned script
// Failures answer {"error": {"code", "message"}, "requestId"} with the
// service's fixed messages; 429 answers carry Retry-After.
//
// Thread safety: Start, Port and Stop may be called from any thread; requests
// are served on the server's own worker threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/auth.hpp"
#include "service/engine.hpp"
#include "service/translate.hpp"

namespace tavrel::service {

struct Config {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0 picks a free port
  // Both set: HTTPS with this certificate chain and key (PEM). Neither: plain
  // HTTP, allowed only on a loopback address.
  std::string certFile, keyFile;
  std::string usersFile;
  std::string tmpDir;  // temporary audio; empty: $TMPDIR, else /tmp
  EngineConfig engine;
  TranslatorConfig translator;
  CueRules cues;
  std::chrono::seconds tokenTTL{3600};
  // Longest a transcription may take once its upload has arrived.
  std::chrono::milliseconds jobTimeout{std::chrono::minutes(25)};
  // Per user: this many requests at once, refilled at this rate.
  double rateBurst = 30;
  double ratePerSecond = 1;
  // Sign-ins across names and addresses (see LoginGuard); maxHashes 0: a
  // quarter of the CPUs, at least 2.
  LoginGuard::Options login{};
};

// Whether `host` is 127.0.0.0/8, ::1 or "localhost".
bool IsLoopbackHost(std::string_view host);

class Server {
 public:
  // Loads the users file and the speech model; nothing listens yet.
  static Result<std::unique_ptr<Server>> Create(Config config);
  ~Server();

  // Binds the address and serves on a background thread.
  Result<void> Start();
  // The bound port (after Start).
  int Port() const;
  // Stops listening and waits for the serving thread.
  void Stop();
  // Blocks until the server stops.
  void Wait();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::service
