// Test fixtures of the toolchain suites: tool scripts that record their
// runs, ZIP archives built byte by byte (so headers can lie), and a log
// capture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "media/fixture.hpp"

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

// One ZIP entry. `declared` overrides the uncompressed size written in the
// headers; `mode` is the Unix mode stored in the external attributes.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  int64_t declared = -1;
  unsigned mode = 0100755;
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

}  // namespace tavrel::toolchain::testing
