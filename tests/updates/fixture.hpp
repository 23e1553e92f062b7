// A local HTTPS update server (test CA made at test time) and helpers to
// build manifests and artifacts for the update tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "support/support.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates::testing {

// Tests script this HTTPS server through setters, point the code under test at its URLs, then read
// back what was requested. The handlers run on server threads while the test thread calls the
// setters and counters, so both sides share one mutex. A file request is counted first, then held
// at the gate, and only then looked up, which lets a test observe a download in flight. The free
// functions build manifest JSON whose size and digest agree with a given body until a test alters
// an entry.
inline std::string rawSha256(std::string_view data) {
  std::string hex = Sha256Hex(data), raw;
  // Two hex digits make one byte, so "ff" parses to 255 and the 64 digits shrink to 32 bytes.
  for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}
inline std::string digestB64(std::string_view data) { return Base64Encode(rawSha256(data)); }

// Holds artifact downloads until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Atomic so that a test can poll it without taking mu.
  std::atomic<int> waiting{0};
  void close() {
    std::lock_guard l(mu);
    closed = true;
  }
  void open() {
    {
      std::lock_guard l(mu);
      closed = false;
    }
    cv.notify_all();
  }
  // Returns at once while the gate is open. Otherwise the wait releases mu, so open() can get in,
  // and it gives up after 20 seconds: a gate left closed delays a request but does not hang it.
  void pass() {
    std::unique_lock l(mu);
    if (!closed) return;
    waiting++;
    cv.wait_for(l, std::chrono::seconds(20), [&] { return !closed; });
    waiting--;
  }
};

class UpdateServer {
 public:
  // Routes are registered before Start(), so the first request already finds them. The handlers
  // capture this, so the server must stay at one address while it runs.
  explicit UpdateServer(const testsupport::TestCerts& certs) : srv_(&certs) {
    auto& s = srv_.server();
    s.Get("/update/manifest.json", [this](const httplib::Request& rq, httplib::Response& r) {
      std::lock_guard l(mu_);
      hits_["manifest"]++;
      lastQuery_.clear();
      // params is ordered by key, so the recorded string is alphabetical whatever order the URL
      // used.
      for (const auto& [k, v] : rq.params) lastQuery_ += k + "=" + v + ";";
      lastAccept_ = rq.get_header_value("Accept");
      r.status = manifestStatus_;
      // An empty manifest sends the status without a body, as the 204 and 404 cases need.
      if (!manifest_.empty()) r.set_content(manifest_, "application/json");
    });
    s.Get(R"(/update/redirect/(.+))", [this](const httplib::Request& rq, httplib::Response& r) {
      std::lock_guard l(mu_);
      hits_["redirect"]++;
      r.set_redirect(redirects_[rq.matches[1]]);
    });
    auto file = [this](const httplib::Request& rq, httplib::Response& r) {
      std::string path = rq.path;
      {
        // The lock is dropped before the gate; holding it there would block hits() and the setters
        // for as long as a download is held.
        std::lock_guard l(mu_);
        hits_[path]++;
      }
      gate.pass();
      std::lock_guard l(mu_);
      // Looked up after the gate, so a file set while the request was held is the one served.
      auto it = files_.find(path);
      if (it == files_.end()) {
        r.status = 404;
        return;
      }
      // The provider runs after this handler has returned and released mu_, so it carries its own
      // copy, which a later setFile() cannot change.
      const std::string body = it->second;
      // Sent in pieces so that progress is seen growing.
      r.set_content_provider(body.size(), "application/octet-stream",
                             [body](size_t off, size_t len, httplib::DataSink& sink) {
                               // A body of 70000 bytes goes out as 32768, 32768 and 4464.
                               size_t n = std::min<size_t>({len, body.size() - off, 32 * 1024});
                               return sink.write(body.data() + off, n);
                             });
    };
    s.Get(R"(/update/files/.+)", file);
    s.Get(R"(/other/.+)", file);
    srv_.Start();
  }

  // Handlers use the members below: stop serving before they go.
  ~UpdateServer() {
    // Frees any handler parked in pass() first, so that stopping does not have to sit out its
    // timeout.
    gate.open();
    srv_.Stop();
  }

  std::string origin() const { return srv_.origin(); }
  std::string manifestURL() const { return srv_.url("/update/manifest.json"); }
  std::string url(std::string_view path) const { return srv_.url(path); }
  void Stop() { srv_.Stop(); }

  void setManifest(std::string text, int status = 200) {
    std::lock_guard l(mu_);
    manifest_ = std::move(text);
    manifestStatus_ = status;
  }
  void setFile(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    files_[path] = std::move(body);
  }
  void setRedirect(const std::string& name, std::string location) {
    std::lock_guard l(mu_);
    redirects_[name] = std::move(location);
  }
  int hits(const std::string& key) {
    std::lock_guard l(mu_);
    return hits_[key];
  }
  int fileHits() {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [k, v] : hits_)
      if (k.starts_with("/update/files/") || k.starts_with("/other/")) n += v;
    return n;
  }
  std::string lastQuery() {
    std::lock_guard l(mu_);
    return lastQuery_;
  }
  std::string lastAccept() {
    std::lock_guard l(mu_);
    return lastAccept_;
  }

  Gate gate;

 private:
  testsupport::TestServer srv_;
  // Guards every member below it; the gate has its own lock.
  std::mutex mu_;
  std::string manifest_;
  int manifestStatus_ = 200;
  std::map<std::string, std::string> files_, redirects_;
  // Keyed by "manifest", "redirect" or, for files, the request path without its query. Requests
  // that end in 404 count too.
  std::map<std::string, int> hits_;
  std::string lastQuery_, lastAccept_;
};

// A manifest with one artifact entry; `artifact` members override or add.
inline std::string makeManifest(const std::string& version, json::Object artifact, json::Object top = {}) {
  json::Object m = {{"schemaVersion", json::Value(1)}, {"version", json::Value(version)}};
  // Appended without looking for an existing name, so passing schemaVersion here lists it twice;
  // the newer-schema test expects the later one to count.
  for (auto& kv : top) m.push_back(std::move(kv));
  m.push_back({"artifacts", json::Value(json::Array{json::Value(std::move(artifact))})});
  json::Writer w;
  w.value(json::Value(std::move(m)));
  return std::move(w).finish().value();
}

inline json::Object artifactEntry(const std::string& url, const std::string& body) {
  return {{"url", json::Value(url)},
          {"size", json::Value(static_cast<int64_t>(body.size()))},
          {"platform", json::Value("linux")},
          {"arch", json::Value("amd64")},
          {"digestAlgo", json::Value("sha256")},
          {"digest", json::Value(digestB64(body))}};
}

// Replaces the first match in place, keeping member order, and appends when the key is absent.
inline void set(json::Object& o, const std::string& key, json::Value v) {
  for (auto& kv : o)
    if (kv.first == key) {
      kv.second = std::move(v);
      return;
    }
  o.push_back({key, std::move(v)});
}
inline void eraseKey(json::Object& o, const std::string& key) {
  std::erase_if(o, [&](const auto& kv) { return kv.first == key; });
}

}  // namespace tavrel::updates::testing
