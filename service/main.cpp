// tavrel-service: the reference speech-and-script service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "net/http_server.hpp"
#include "base/log.hpp"
#include "service/auth.hpp"
#include "service/server.hpp"

namespace {

using namespace tavrel;

const char* kUsage = R"(tavrel-service - the reference speech-and-script service for Tavrel

Usage:
  tavrel-service serve --users FILE [options]
  tavrel-service add-user --users FILE --username NAME [--replace]
  tavrel-service --help

Adding a user:
  add-user reads the password from the first line of standard input, so it
  never shows in the process list or the shell history, and stores only a
  salted scrypt hash in FILE (created with mode 0600 when missing):
    printf '%s\n' 'the password' | tavrel-service add-user --users users.json --username alice
  --replace sets a new password for an existing user. A running service picks
  up changes to the file at the next sign-in.

Serving options:
  --listen HOST        address to listen on (default 127.0.0.1)
  --port N             port (default 8787; 0 picks a free one)
  --port-file FILE     write the bound port to FILE once listening
  --cert FILE --key FILE
                       serve HTTPS with this PEM certificate chain and key;
                       without them plain HTTP is served, on loopback only
  --model DIR          pocketsphinx model folder
                       (default /usr/share/pocketsphinx/model/en-us)
  --tmp DIR            folder for uploaded audio while it is processed
  --token-ttl SEC      lifetime of a sign-in token (default 3600)
  --job-timeout SEC    longest a transcription may take (default 1500)
  --rate-burst N       requests a user may make at once (default 30)
  --rate-per-sec X     requests per second a user regains (default 1)
  --apertium-data DIR  Apertium's data folder, whose modes/ names the
                       translation pairs (default /usr/share/apertium)
  --translate-timeout SEC
                       longest one script's translation may take (default 300)

Translation:
  A script is translated offline with Apertium when a pair from its language
  to the asked one is installed; every other translation keeps the cleaned
  text and says so with a "translation_fallback" warning. More pairs are
  Debian's apertium-* packages (apertium-eng-spa: English to Spanish).

Clients reach the service at its origin, for example
  https://speech.example.org:8787, or http://127.0.0.1:8787 for development.
)";

// Returns 2, the exit status for a bad command line, so that callers can write return
// usageError(...); failures of the work itself exit with 1. The message goes to standard error,
// leaving standard output to the help text.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "tavrel-service: %s\nRun 'tavrel-service --help' for usage.\n", msg.c_str());
  return 2;
}

// Accepts text only when strtod consumes all of it and the value is at least 0 and below 1e9.
// "12x" stops at the x and fails, and "nan" fails because comparisons with it are false. The empty
// check is needed because strtod leaves end at the terminator for "" too. out is written even on
// failure, so use it only when the result is true.
bool parseNumber(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == '\0' && out >= 0 && out < 1e9;
}

int addUser(const std::vector<std::string>& args) {
  std::string users, name;
  bool replace = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--replace") {
      replace = true;
    } else if ((a == "--users" || a == "--username") && i + 1 < args.size()) {
      (a == "--users" ? users : name) = args[++i];
    } else {
      // Also reached when --users or --username is the last argument, since the i + 1 test above
      // then fails.
      return usageError("unknown or incomplete option " + a);
    }
  }
  if (users.empty() || name.empty()) return usageError("add-user needs --users and --username");
  std::string password;
  // getline fails when input ends before giving a character. A blank first line succeeds and
  // reaches AddUser as an empty password.
  if (!std::getline(std::cin, password)) return usageError("no password on standard input");
  // getline drops the newline but keeps the carriage return of a CRLF line, which would otherwise
  // become part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (auto ok = service::AddUser(users, name, password, replace); !ok) {
    std::fprintf(stderr, "tavrel-service: %s\n", ok.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tavrel-service: user %s saved in %s\n", name.c_str(), users.c_str());
  return 0;
}

int serve(const std::vector<std::string>& args) {
  // The server sizes its connection caps from the descriptor limit.
  httpd::RaiseDescriptorLimit();
  service::Config cfg;
  std::string portFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usageError("unknown or incomplete option " + a);
    const std::string& v = args[++i];
    double n = 0;
    auto num = [&](double max) {
      if (!parseNumber(v, n) || n > max) {
        usageError("bad value for " + a + ": " + v);
        return false;
      }
      return true;
    };
    if (a == "--users") cfg.usersFile = v;
    else if (a == "--listen") cfg.host = v;
    else if (a == "--port") { if (!num(65535)) return 2; cfg.port = static_cast<int>(n); }
    else if (a == "--port-file") portFile = v;
    else if (a == "--cert") cfg.certFile = v;
    else if (a == "--key") cfg.keyFile = v;
    else if (a == "--model") cfg.engine.modelDir = v;
    else if (a == "--tmp") cfg.tmpDir = v;
    else if (a == "--token-ttl") { if (!num(1e7) || n < 1) return 2; cfg.tokenTTL = std::chrono::seconds(static_cast<int64_t>(n)); }
    else if (a == "--job-timeout") { if (!num(1e6)) return 2; cfg.jobTimeout = std::chrono::milliseconds(static_cast<int64_t>(n * 1000)); }
    else if (a == "--rate-burst") { if (!num(1e6) || n < 1) return 2; cfg.rateBurst = n; }
    else if (a == "--rate-per-sec") { if (!num(1e6)) return 2; cfg.ratePerSecond = n; }
    else if (a == "--apertium-data") cfg.translator.dataDir = v;
    else if (a == "--translate-timeout") { if (!num(1e6) || n <= 0) return 2; cfg.translator.timeout = std::chrono::milliseconds(static_cast<int64_t>(n * 1000)); }
    else return usageError("unknown option " + a);
  }
  if (cfg.usersFile.empty()) return usageError("serve needs --users FILE");

  // Signals are taken by this thread alone, through sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = service::Server::Create(cfg);
  if (!server) {
    log::Error("service: cannot start", {{"err", server.error()}});
    return 1;
  }
  if (auto ok = (*server)->Start(); !ok) {
    log::Error("service: cannot start", {{"err", ok.error()}});
    return 1;
  }
  if (!portFile.empty()) {
    if (auto ok = service::WriteFileAtomic(portFile, std::to_string((*server)->Port()) + "\n", 0644); !ok) {
      log::Error("service: cannot write port file", {{"path", portFile}, {"err", ok.error()}});
      return 1;
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  log::Info("service: stopping", {{"signal", sig}});
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command given");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    // The pairs this machine has, from the default data folder.
    const service::Translator translator{service::TranslatorConfig{}};
    std::string pairs;
    for (const auto& [from, to] : translator.Pairs()) pairs += (pairs.empty() ? "" : ", ") + from + " → " + to;
    std::printf("\nTranslation pairs installed here: %s\n", pairs.empty() ? "none" : pairs.c_str());
    return 0;
  }
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "add-user") return addUser(rest);
  if (cmd == "serve") return serve(rest);
  return usageError("unknown command " + cmd);
}
