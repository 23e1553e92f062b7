// Small real implementations of the store's dependencies for tests, and a
// temporary-folder fixture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "os/process.hpp"
#include "store/store.hpp"

namespace tavrel::store::testing {

namespace stdfs = std::filesystem;

struct Event {
  std::string topic;
  std::string payload;
};

// Records every emission in order.
class RecordingEmitter final : public tavrel::Emitter {
 public:
  void Emit(std::string_view topic, std::string payload) override {
    std::lock_guard lock(mu_);
    // The topic is copied because the view need not outlive the call.
    events_.push_back({std::string(topic), std::move(payload)});
  }
  // Returns a copy, so callers can walk it without the lock while further events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes no lock itself: events() does, and locking the non-recursive mutex twice would deadlock.
  std::vector<std::string> topics() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.topic);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Revision of every event (all carry {"revision": …}).
  std::vector<uint64_t> revisions() const {
    std::vector<uint64_t> out;
    for (const auto& e : events()) {
      auto v = json::Parse(e.payload);
      const json::Value* r = v ? v->find("revision") : nullptr;
      // A payload that does not parse or has no revision gives 0, which keeps the result aligned
      // with events().
      out.push_back(r ? uint64_t(r->asNumber()) : 0);
    }
    return out;
  }
  // Searches from the newest event back and decodes its payload as T, so T must match what the
  // topic carries. Without such an event the test is marked failed but goes on with an empty T.
  template <class T>
  T last(std::string_view topic) const {
    auto ev = events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if (it->topic == topic) return json::Unmarshal<T>(it->payload).value();
    }
    ADD_FAILURE() << "no event " << topic;
    return T{};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Passes a fixed root to the callback, or, when built with an error, returns that error without
// running the callback.
class FixedRoot final : public ProjectRoot {
 public:
  explicit FixedRoot(std::string root, std::optional<Error> err = std::nullopt) : root_(std::move(root)), err_(err) {}
  Result<void> WithRoot(const std::function<Result<void>(const std::string&)>& fn) override {
    if (err_) return Fail(*err_);
    return fn(root_);
  }

 private:
  std::string root_;
  std::optional<Error> err_;
};

// A 1280x720 source of `ms` with sound, unless `info` says otherwise.
class FixedProber final : public Prober {
 public:
  explicit FixedProber(int64_t ms) { info.DurationMs = ms; }
  Result<model::MediaInfo> Probe(const Context&, const std::string&) override {
    ++calls;
    return info;
  }
  std::atomic<int> calls{0};
  model::MediaInfo info{0, 1280, 720, 25, true};
};

// A folder under $TMPDIR unique to the running test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = stdfs::temp_directory_path() / ("store-" + std::to_string(os::CurrentProcessId()) + "-" + name);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  // After the test's own members (a store holding its project folder's
  // lock open) are gone: Windows removes no folder with an open file.
  ~TempDirTest() override {
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  void put(const std::string& rel, const std::string& text) const {
    stdfs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::string get(const std::string& rel) const { return fs::readFile(path(rel)).value(); }
  // Makes every commit into the project folder `rel` fail from now on, even
  // as root. POSIX: the folder turns into a plain file. Windows removes no
  // folder while the store holds its lock file open: a folder takes the
  // place of the commit journal, the first file each commit writes.
  void breakCommits(const std::string& rel) {
#ifdef _WIN32
    stdfs::create_directories(dir_ / rel / ".commit.json" / "blocker");
#else
    stdfs::remove_all(dir_ / rel);
    put(rel, "not a folder");
#endif
  }
  stdfs::path dir_;
};

inline Deps deps(std::shared_ptr<tavrel::Emitter> emitter, std::string configDir) {
  Deps d;
  d.Emitter = std::move(emitter);
  d.ConfigDir = std::move(configDir);
  return d;
}

// The default text is non-blank because the store refuses edits with blank cues.
inline model::SubtitleSegment cue(std::string id, int64_t start, int64_t end, std::string text = "words") {
  return model::SubtitleSegment{std::move(id), start, end, std::move(text)};
}

inline model::Clip clip(int64_t index, int64_t start, int64_t end, std::vector<model::SubtitleSegment> segs = {}) {
  model::Clip c;
  c.Index = index;
  c.StartMs = start;
  c.EndMs = end;
  c.Segments = std::move(segs);
  c.Status = std::string(model::ClipPending);
  return c;
}

}  // namespace tavrel::store::testing
