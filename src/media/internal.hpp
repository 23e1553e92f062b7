// Helpers of the media layer, exposed for its own tests. Not part of the
// public contract; other modules use media.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// A relative executable path (one with a folder part: "bin/ffmpeg", and
// "bin\\ffmpeg.exe" where "\\" separates folders) made absolute against the
// current folder; bare names and absolute paths are kept.
std::string absoluteExecutable(const std::string& path);

// std::filesystem over the program's UTF-8 text on every platform (a plain
// std::string would be read in the ANSI code page on Windows).
std::filesystem::path u8Path(std::string_view text);
std::string u8Text(const std::filesystem::path& path);
// Whether `path` is absolute as the platform reads it (on Windows a drive
// with its root, or a share).
bool isAbsolutePath(std::string_view path);
// `path` made absolute against the current folder and normalised; nullopt
// when the current folder cannot be had.
std::optional<std::string> absolutePath(std::string_view path);

// `value` as one option value of one filter in a filter graph: quoted for
// the filter's option parser (where ":" separates options), then escaped
// for the graph parser (where "[", "]", "," and ";" separate filters and
// links). Both parsers read "\\" as an escape and '...' as quoting, so any
// text survives both: drive letters, backslashes, quotes, spaces.
std::string filterGraphValue(std::string_view value);

// Whether the WAV at `path` is as long as its RIFF header says:
// ErrIncompleteAudio ("…: N of M bytes written", "…: no WAV header") if not.
Result<void> checkWav(const std::string& path);

// Probe output decoding.
// What is read of ffprobe's JSON answer ("-print_format json"). Each query
// asks for the entries it needs; members it did not ask for stay empty.
struct ProbeFormat {
  std::string Duration;
  std::string FormatName;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("duration", s.Duration);
    v("format_name", s.FormatName);
  }
};

struct ProbeDisposition {
  int64_t AttachedPic = 0;
  int64_t StillImage = 0;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("attached_pic", s.AttachedPic);
    v("still_image", s.StillImage);
  }
};

struct ProbeStream {
  std::string CodecType;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string AvgFPS;
  std::string RFrameFPS;
  std::string SampleAspectRatio;
  std::string NbFrames;
  std::string NbReadPackets;
  std::string Duration;
  ProbeDisposition Disposition;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("codec_type", s.CodecType);
    v("disposition", s.Disposition);
    v("width", s.Width);
    v("height", s.Height);
    v("avg_frame_rate", s.AvgFPS);
    v("r_frame_rate", s.RFrameFPS);
    v("sample_aspect_ratio", s.SampleAspectRatio);
    v("nb_frames", s.NbFrames);
    v("nb_read_packets", s.NbReadPackets);
    v("duration", s.Duration);
  }
};

struct ProbeAnswer {
  ProbeFormat Format;
  std::vector<ProbeStream> Streams;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("format", s.Format);
    v("streams", s.Streams);
  }
};

// The one reader of ffprobe's answers, for the source probe, the render's
// source facts and the check of a rendered file.
Result<ProbeAnswer> ReadProbe(std::string_view json);
// Seconds as ffprobe prints them ("4.000000") to whole ms; 0 when unknown,
// not positive or beyond any real file.
int64_t ProbeSecondsToMs(std::string_view text);
// A whole non-negative count, or -1 when absent ("N/A", "").
int64_t ProbeCount(std::string_view text);

Result<model::MediaInfo> parseProbe(std::string_view json);
double parseFPS(std::string_view average, std::string_view nominal);
double parseRational(std::string_view text);

// Milliseconds as seconds with three decimals: 1234 -> "1.234".
std::string formatSeconds(int64_t ms);

int64_t even(int64_t v);
Result<CanvasSize> canvasFor(const model::Aspect& aspect, int64_t canvasWidth, int64_t canvasHeight);
std::pair<std::string, std::string> bannerOverlayXY(const model::BannerConfig& banner);
std::string formatPercent(double x);
// The banner's scale filter on a canvas `w` wide ("scale=BW:-2").
std::string bannerScaleFilter(int64_t w, const model::BannerConfig& banner);
Result<std::string> buildFilterGraph(int64_t w, int64_t h, const CutRenderSpec& spec);
std::string assFilterArg(std::string_view assPath);
std::string assWorkDir(std::string_view assPath);
// What one preview run decodes for the in-process composition, each
// picture as NUT rawvideo: the source frame at `ms` of `videoPath` (empty
// for none) to `sourceFramePath`, and the banner at `bannerPath` through
// `bannerScale` (empty for none) to `bannerOutPath`.
struct PreviewInputs {
  int64_t ms = 0;
  std::string videoPath, sourceFramePath;
  std::string bannerPath, bannerScale, bannerOutPath;
};
std::vector<std::string> renderFrameInputsArgs(const std::string& ffmpegPath, const PreviewInputs& in);
// Drops every kept preview frame (tests and benchmarks).
void forgetSourceFrames();
void resolvePaths(const std::string& workDir, CutRenderSpec* spec);
std::vector<std::string> cutRenderArgs(const std::string& ffmpegPath, const std::string& graph,
                                       const CutRenderSpec& spec);
std::vector<std::string> renderFrameArgs(const std::string& ffmpegPath, const std::string& graph,
                                         const CutRenderSpec& spec, int64_t ms);

// A picture one of our ffmpeg runs wrote as NUT rawvideo, decoded in this
// process (compose.cpp). Move-only; owns its pixels.
class composedPicture {
 public:
  composedPicture();
  ~composedPicture();
  composedPicture(composedPicture&&) noexcept;
  composedPicture& operator=(composedPicture&&) noexcept;
  // The size of its pixels.
  size_t bytes() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  friend Result<std::optional<composedPicture>> readKeptPicture(std::string_view nut);
  friend Result<composedPicture> composeBase(const composedPicture& source, const std::string& baseGraph);
  friend Result<std::string> composeTail(const composedPicture& base, const composedPicture* banner,
                                         const std::pair<std::string, std::string>& bannerXY,
                                         const std::string& assPath);
};

// The first picture of a NUT rawvideo file held in memory; nullopt when the
// file holds none (a run past the end of its source). Anything but one raw
// video stream is refused.
Result<std::optional<composedPicture>> readKeptPicture(std::string_view nut);

// Whether the in-process composition can run here (its module loads).
bool composerLoads();

// The preview graph's background (`baseGraph`: the graph before "[base]",
// reading "[0:v]") run in this process on a decoded source frame; the
// picture is full-range yuvj420p, as the whole graph has it towards a JPEG.
Result<composedPicture> composeBase(const composedPicture& source, const std::string& baseGraph);

// The preview graph after "[base]", run in this process: `banner` (may be
// null; already scaled and in the overlay's format) laid at bannerXY, then
// the ASS script at `assPath` (absolute; empty for none), then the JPEG the
// command line's mjpeg output writes.
Result<std::string> composeTail(const composedPicture& base, const composedPicture* banner,
                                const std::pair<std::string, std::string>& bannerXY, const std::string& assPath);

}  // namespace tavrel::media
