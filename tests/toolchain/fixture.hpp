// Test fixtures of the toolchain suites: tool scripts that record their
// runs, ZIP archives built byte by byte (so headers can lie), and a log
// capture.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/fixture.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain::testing {

using media::testing::TempDir;
using media::testing::writeFile;
using media::testing::writeScript;

struct ToolOptions {
  std::string banner = "version 9.0.2 Copyright (c) the test";  // printed after the tool's name for -version
  bool assFilter = true;     // -filters lists "ass"
  std::string realTool;      // other arguments exec it; empty: exit 0
  int versionExit = 0;       // exit status of -version
};

// A shell script at dir/name that appends one line to `runLog` per start.
std::string toolScript(const std::string& dir, const std::string& name, const std::string& runLog,
                       const ToolOptions& opts = {});
// The text of such a script (to pack into an archive).
std::string toolScriptText(const std::string& name, const std::string& runLog, const ToolOptions& opts = {});
// Lines in `runLog` (0 when it does not exist).
int runCount(const std::string& runLog);
// The entry names in `dir` (not "." and ".."), sorted; empty when `dir`
// cannot be read.
std::vector<std::string> listDir(const std::string& dir);

// One ZIP entry. `declared` overrides the uncompressed size written in the
// headers; `mode` is the Unix mode stored in the external attributes.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  int64_t declared = -1;
  unsigned mode = 0100755;
  bool utf8 = false;  // the name is marked as UTF-8
};
std::string makeZip(const std::vector<ZipEntry>& entries);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets the modification time of `path` `seconds` into the past.
void backdate(const std::string& path, int seconds);

// Sets PATH to `dir` for the scope (the real search-path lookup then sees
// only that folder) and puts the old value back.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedSearchPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedSearchPath(const ScopedSearchPath&) = delete;
  ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A Setup whose Status and Install the test controls.
class HeldSetup final : public Setup {
 public:
  model::ToolchainStatus statusResult{false, "", "", "", "", "not found"};
  std::optional<Error> installError;
  model::ToolchainStatus installResult;
  bool holdStatus = false;  // Status blocks until released or cancelled

  model::ToolchainStatus Status(const Context& ctx) override {
    std::unique_lock lock(mu_);
    statusCalls_++;
    cv_.notify_all();
    if (holdStatus) {
      while (!released_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return statusResult;
  }

  Result<model::ToolchainStatus> Install(const Context& ctx, const ProgressFunc& progress) override {
    {
      std::lock_guard lock(mu_);
      installCalls_++;
      cv_.notify_all();
    }
    progress({"downloading", 0.25, false});
    std::unique_lock lock(mu_);
    while (!released_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (auto err = ctx.Err()) return Fail(*err);
    lock.unlock();
    progress({"verifying", 1, false});
    if (installError) return Fail(*installError);
    return installResult;
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int installCalls() {
    std::lock_guard lock(mu_);
    return installCalls_;
  }
  int statusCalls() {
    std::lock_guard lock(mu_);
    return statusCalls_;
  }
  bool waitInstallCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return installCalls_ >= n; });
  }
  bool waitStatusCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return statusCalls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int installCalls_ = 0;
  int statusCalls_ = 0;
  bool released_ = false;
};

}  // namespace tavrel::toolchain::testing
