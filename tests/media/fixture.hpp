// Test fixtures for the media layer: temporary folders, small generated
// sources, fake tool scripts, a recording runner, and ffprobe/decoding
// helpers that read what ffmpeg really wrote.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "media/media.hpp"
#include "support/portable.hpp"

namespace tavrel::media::testing {

// A new folder named `prefix` and a random ending under `parent`; empty on
// failure.
std::string makeTempFolder(const std::string& parent, const std::string& prefix);

// A fresh folder under the test temp dir, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// An executable shell script at `path` running `body`.
void writeScript(const std::string& path, const std::string& body);
void writeFile(const std::string& path, const std::string& data);

// Runs a command (args[0] on PATH) and returns its stdout; fails the test
// when it does not exit 0.
std::string mustRun(const std::vector<std::string>& args);

// A testsrc2 video (H.264) of `seconds`, with a 440 Hz sine when `audio`.
std::string makeSource(const TempDir& dir, const std::string& name, double seconds, int width, int height,
                       bool audio = true);
// A solid-colour PNG.
std::string makePNG(const TempDir& dir, const std::string& name, int width, int height, const std::string& colour);

// ffprobe's JSON of `path` (format and streams).
json::Value probeJSON(const std::string& path);

// A decoded picture: 8-bit grey pixels, row by row.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> px;
  // Mean absolute difference against `other` inside [x0,x1)×[y0,y1).
  double diff(const Gray& other, int x0, int y0, int x1, int y1) const;
};
Gray decodeJPEG(const TempDir& dir, const std::string& jpeg);

// A ProcessRunner that records its calls and answers from a script.
class RecordingRunner : public ProcessRunner {
 public:
  struct Call {
    std::string stage;
    std::string dir;
    std::vector<std::string> args;
  };
  // Fed to Run's callback: by default one frame, as a render reports it.
  std::vector<std::string> lines = {"frame=1"};
  std::string output;  // returned by Output
  // Returned by Output for the "verify" stage; empty: a one-frame video as
  // long as the "-t" of the last render call.
  std::string verifyOutput;
  // Written by Run, when set, to its last argument (taken inside the
  // working folder when it is a bare name), as a tool writes its output.
  std::optional<std::string> runWrites;

  Result<void> Run(const Context& ctx, std::string_view stage, const std::string& dir,
                   const std::vector<std::string>& args, const LineFunc& onLine) const override;
  Result<std::string> Output(const Context& ctx, std::string_view stage, const std::string& dir,
                             const std::vector<std::string>& args) const override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

}  // namespace tavrel::media::testing
