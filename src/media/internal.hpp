// Helpers of the media layer, exposed for its own tests. Not part of the
// public contract; other modules use media.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "media/media.hpp"
#include "model/model.hpp"

namespace tavrel::media {

// The runner over real processes (no state of its own).
class execRunner final : public ProcessRunner {
 public:
  Result<void> Run(const Context& ctx, std::string_view stage, const std::string& dir,
                   const std::vector<std::string>& args, const LineFunc& onLine) const override;
  Result<std::string> Output(const Context& ctx, std::string_view stage, const std::string& dir,
                             const std::vector<std::string>& args) const override;
};

// Bounded standard-error capture: keeps the last `max` bytes written.
struct errWriter {
  size_t max = 8192;
  std::string buf;
  // Always takes all of `p`.
  size_t Write(std::string_view p);
  // The buffer without trailing "\r" and "\n".
  std::string String() const;
};

// Turns ffmpeg's "-progress pipe:1" lines into fractions of totalMs.
struct progressCounter {
  int64_t totalMs = 0;
  ProgressFunc onUpdate;
  double last = -1;

  void line(std::string_view text);
  void emit(double x);
};
progressCounter newProgressCounter(int64_t totalMs, ProgressFunc onUpdate);

// The last "frame=N" of ffmpeg's progress lines; -1 until one is seen.
struct frameCounter {
  int64_t frames = -1;
  void line(std::string_view text);
};

// "N:D" reduced, when `text` ("32:27", "32/27") names a non-square pixel
// shape with both terms above 0; empty for square or unknown shapes.
std::string nonSquareAspect(std::string_view text);
// The piece that makes pixels square before the split: empty for square.
std::string squarePixelsFilter(std::string_view sampleAspect);

// A relative executable path (one with a "/") made absolute against the
// current folder; bare names and absolute paths are kept.
std::string absoluteExecutable(const std::string& path);

// Whether the WAV at `path` is as long as its RIFF header says:
// ErrIncompleteAudio ("…: N of M bytes written", "…: no WAV header") if not.
Result<void> checkWav(const std::string& path);

// Probe output decoding.
Result<model::MediaInfo> parseProbe(std::string_view json);
double parseFPS(std::string_view average, std::string_view nominal);
double parseRational(std::string_view text);

// Milliseconds as seconds with three decimals: 1234 -> "1.234".
std::string formatSeconds(int64_t ms);

int64_t even(int64_t v);
Result<CanvasSize> canvasFor(const model::Aspect& aspect, int64_t canvasWidth, int64_t canvasHeight);
std::pair<std::string, std::string> bannerOverlayXY(const model::BannerConfig& banner);
std::string formatPercent(double x);
Result<std::string> buildFilterGraph(int64_t w, int64_t h, const CutRenderSpec& spec);
std::string assFilterArg(std::string_view assPath);
std::string assWorkDir(std::string_view assPath);
// The preview's command that also writes the decoded source frame, before
// any filter, to `keepPath` (NUT rawvideo); and the command composing from
// such a kept frame instead of the source.
std::vector<std::string> renderFrameKeepingSourceArgs(const std::string& ffmpegPath, const std::string& graph,
                                                      const CutRenderSpec& spec, int64_t ms,
                                                      const std::string& keepPath);
std::vector<std::string> renderFrameFromSourceArgs(const std::string& ffmpegPath, const std::string& graph,
                                                   const CutRenderSpec& spec, const std::string& framePath);
// Drops every kept preview frame (tests and benchmarks).
void forgetSourceFrames();
void resolvePaths(const std::string& workDir, CutRenderSpec* spec);
std::vector<std::string> cutRenderArgs(const std::string& ffmpegPath, const std::string& graph,
                                       const CutRenderSpec& spec);
std::vector<std::string> renderFrameArgs(const std::string& ffmpegPath, const std::string& graph,
                                         const CutRenderSpec& spec, int64_t ms);

}  // namespace tavrel::media
