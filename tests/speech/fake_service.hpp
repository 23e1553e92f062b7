// A local speech-and-script service for the client's tests: a cpp-httplib
// HTTPS server on 127.0.0.1 with a test CA, playing the service's HTTP
// contract (sign-in, sign-out, transcription, script fixing) and letting a
// test script any answer through `override`. It counts the requests it gets.
//
// The transcription handler reads the body as it arrives, decodes the
// Base64 in pieces and hashes the decoded bytes, so a one-hour upload costs
// the peer no memory either.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "speech/wire.hpp"
#include "support/support.hpp"

namespace tavrel::speech::testing {

class FakeService {
 public:
  // Returns true when it answered the request itself.
  using Override = std::function<bool(const httplib::Request&, httplib::Response&)>;

  struct Upload {
    std::string sha256;     // of the decoded bytes
    uint64_t bytes = 0;     // decoded bytes
    uint64_t bodyBytes = 0;  // bytes of the request body
    bool wellFormed = false;
    std::string authorization;
  };

  // HTTPS with `certs`, or plain HTTP when null.
  explicit FakeService(const testsupport::TestCerts* certs) : server_(certs) {
    auto& s = server_.server();
    s.Post("/v1/auth/login", [this](const httplib::Request& rq, httplib::Response& r) { login(rq, r); });
    s.Post("/v1/auth/logout", [this](const httplib::Request& rq, httplib::Response& r) {
      if (answered(rq, r)) return;
      std::lock_guard lock(mu_);
      logouts_.push_back(rq.get_header_value("Authorization"));
      tokens_.erase(bearer(rq));
      r.status = 204;
    });
    s.Post("/v1/stt/transcribe",
           [this](const httplib::Request& rq, httplib::Response& r, const httplib::ContentReader& reader) {
             transcribe(rq, r, reader);
           });
    s.Post("/v1/llm/fix-script", [this](const httplib::Request& rq, httplib::Response& r) { fix(rq, r); });
    server_.Start();
  }

  // Stops serving (waiting for running handlers) before the members the
  // handlers use go away.
  ~FakeService() { server_.Stop(); }

  std::string origin() const { return server_.origin(); }
  void Stop() { server_.Stop(); }

  // Accounts and what sign-in issues.
  void addUser(std::string user, std::string password) {
    std::lock_guard lock(mu_);
    users_[std::move(user)] = std::move(password);
  }
  // How long issued tokens live; negative issues expired ones.
  void setTokenLifetime(std::chrono::seconds s) { lifetime_ = s; }
  // Sign-in answers wait this long first (to let a test act meanwhile).
  void setLoginDelay(std::chrono::milliseconds d) { loginDelay_ = d; }
  // Makes every issued token be refused from now on.
  void revokeAll() {
    std::lock_guard lock(mu_);
    tokens_.clear();
  }
  void setOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  // The answer of "/llm/fix-script" from the request's script and target.
  void setFixer(std::function<model::Script(const ScriptRequest&)> f) {
    std::lock_guard lock(mu_);
    fixer_ = std::move(f);
  }
  // Answers each transcription with a one-cue script whose text sums up
  // the upload: "sha256=HEX bytes=N body=N ok=0|1".
  void setEchoUpload(bool on) { echo_ = on; }
  void setTranscript(model::Script s) {
    std::lock_guard lock(mu_);
    transcript_ = std::move(s);
  }

  int logins() const { return logins_.load(); }
  int requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<Login> loginBodies() const {
    std::lock_guard lock(mu_);
    return loginBodies_;
  }
  std::vector<std::string> logouts() const {
    std::lock_guard lock(mu_);
    return logouts_;
  }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::string> headersOf(const std::string& path, const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [p, h] : seen_)
      if (p == path) {
        auto it = h.find(name);
        out.push_back(it == h.end() ? "<none>" : it->second);
      }
    return out;
  }

 private:
  static std::string bearer(const httplib::Request& rq) {
    const std::string h = rq.get_header_value("Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  }
  static void error(httplib::Response& r, int status, const std::string& code, const std::string& message) {
    r.status = status;
    r.set_content(json::Marshal(APIError{{code, message}, "req-1", 0, 0}).value(), "application/json");
  }

  // Counts the request and gives the test's override the first word.
  bool answered(const httplib::Request& rq, httplib::Response& r) {
    Override o;
    {
      std::lock_guard lock(mu_);
      ++counts_[rq.path];
      std::map<std::string, std::string> h;
      for (const auto& [k, v] : rq.headers) h[k] = v;
      seen_.emplace_back(rq.path, std::move(h));
      o = override_;
    }
    return o && o(rq, r);
  }

  bool authorized(const httplib::Request& rq, httplib::Response& r) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(bearer(rq));
    if (it == tokens_.end() || it->second < Time::Now()) {
      error(r, 401, "unauthorized", "Login required");
      return false;
    }
    return true;
  }

  void login(const httplib::Request& rq, httplib::Response& r) {
    ++logins_;
    if (answered(rq, r)) return;
    std::this_thread::sleep_for(loginDelay_.load());
    auto body = json::Unmarshal<Login>(rq.body);
    if (!body) return error(r, 400, "invalid_request", "Invalid request");
    std::lock_guard lock(mu_);
    loginBodies_.push_back(*body);
    auto u = users_.find(body->Username);
    if (u == users_.end() || u->second != body->Password)
      return error(r, 401, "invalid_credentials", "Invalid username or password");
    const std::string token = "tok-" + std::to_string(++issued_);
    const auto expires = Time::FromSys(std::chrono::system_clock::now() + lifetime_.load());
    tokens_[token] = expires;
    r.set_content(json::Marshal(Session{token, body->Username, expires}).value(), "application/json");
  }

  void transcribe(const httplib::Request& rq, httplib::Response& r, const httplib::ContentReader& reader) {
    Upload up;
    up.authorization = rq.get_header_value("Authorization");
    // Read the whole body first, even when the answer is a refusal.
    std::string head, carry, tail;
    Sha256 hash;
    bool ok = true, started = false, closed = false;
    reader([&](const char* data, size_t len) {
      up.bodyBytes += len;
      if (started) {
        feed(std::string(data, len), carry, hash, up, ok, closed, tail);
        return true;
      }
      head.append(data, len);
      if (head.size() < 16) return true;
      ok = head.compare(0, 16, "{\"audioBase64\":\"") == 0;
      started = true;
      feed(head.substr(16), carry, hash, up, ok, closed, tail);
      head.clear();
      return true;
    });
    up.wellFormed = ok && closed && tail == "\"}" && carry.empty();
    up.sha256 = hash.hexDigest();
    {
      std::lock_guard lock(mu_);
      uploads_.push_back(up);
    }
    if (answered(rq, r)) return;
    if (!authorized(rq, r)) return;
    if (!up.wellFormed && !echo_) return error(r, 400, "invalid_request", "Invalid request");
    std::lock_guard lock(mu_);
    if (echo_) {
      const std::string text = "sha256=" + up.sha256 + " bytes=" + std::to_string(up.bytes) +
                               " body=" + std::to_string(up.bodyBytes) + " ok=" + (up.wellFormed ? "1" : "0");
      r.set_content(json::Marshal(model::Script{{{"upload", 0, 1000, text}}, "en", false, {}}).value(),
                    "application/json");
      return;
    }
    r.set_content(json::Marshal(transcript_).value(), "application/json");
  }

  // Decodes Base64 text in groups of four characters up to the closing
  // quote, hashing the bytes; what follows the quote is kept in `tail`.
  static void feed(const std::string& in, std::string& carry, Sha256& hash, Upload& up, bool& ok, bool& closed,
                   std::string& tail) {
    if (closed) {
      tail += in;
      return;
    }
    std::string_view s = in;
    const size_t q = s.find('"');
    if (q != std::string_view::npos) {
      closed = true;
      tail.assign(s.substr(q));
      s = s.substr(0, q);
    }
    carry.append(s);
    const size_t whole = closed ? carry.size() : carry.size() / 4 * 4;
    if (whole > 0) {
      auto bytes = Base64Decode(std::string_view(carry).substr(0, whole));
      if (!bytes) ok = false;
      else {
        hash.update(*bytes);
        up.bytes += bytes->size();
      }
      carry.erase(0, whole);
    }
  }

  void fix(const httplib::Request& rq, httplib::Response& r) {
    if (answered(rq, r)) return;
    if (!authorized(rq, r)) return;
    auto req = json::Unmarshal<ScriptRequest>(rq.body);
    if (!req) return error(r, 400, "invalid_request", "Invalid request");
    std::lock_guard lock(mu_);
    model::Script out;
    if (fixer_) {
      out = fixer_(*req);
    } else {
      out = req->Script;
      for (auto& s : out.Segments) s.Text += ".";
      out.Cleaned = true;
      out.Language = req->TargetLanguage.empty() ? "en" : req->TargetLanguage;
    }
    r.set_content(json::Marshal(out).value(), "application/json");
  }

  testsupport::TestServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> users_{{"ann", "pw"}};
  std::map<std::string, Time> tokens_;
  std::atomic<std::chrono::seconds> lifetime_{std::chrono::hours(1)};
  std::atomic<std::chrono::milliseconds> loginDelay_{std::chrono::milliseconds(0)};
  Override override_;
  std::function<model::Script(const ScriptRequest&)> fixer_;
  model::Script transcript_{{{"seg-1", 0, 900, "hello"}, {"seg-2", 900, 1800, "world"}}, "en", false, {}};
  std::atomic<bool> echo_{false};
  std::atomic<int> logins_{0};
  int issued_ = 0;
  std::map<std::string, int> counts_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> seen_;
  std::vector<Login> loginBodies_;
  std::vector<std::string> logouts_;
  std::vector<Upload> uploads_;
};

}  // namespace tavrel::speech::testing
