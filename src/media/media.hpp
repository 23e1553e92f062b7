// The FFmpeg media layer: every run of ffmpeg and ffprobe goes through it.
//
// An MP4 binds one ffmpeg path and one ffprobe path to a ProcessRunner and
// offers the media operations on them:
//   Probe         ffprobe of a source            -> MediaInfo
//   ExtractAudio  16 kHz mono s16 WAV of a source
//   GrabFrame     one raw frame as JPEG bytes
//   CutAndRender  one clip range onto a fixed canvas (blurred background,
//                 optional banner, optional burned-in ASS script) -> MP4 file
//   RenderFrame   the same composition as a single JPEG frame (preview)
//
// Failures of a tool are RunError values (errors::As<media::RunError>); a
// cancelled operation returns the context's error (ErrCanceled or
// ErrDeadlineExceeded), never a RunError, and the child has been killed.
// The layer knows nothing of projects: it takes specs and paths and returns
// paths, bytes and errors.
//
// Thread safety: MP4 and the runners are immutable (the process-wide caches
// of probed pixel shapes and of kept preview pictures have their own locks;
// kept pictures are immutable and shared; every in-process filter graph
// belongs to one call); any number of operations may run at once on one
// MP4. Progress and line callbacks run on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::media {

// Stage names carried by RunError.
inline constexpr std::string_view StageProbe = "probe";
inline constexpr std::string_view StageExtractAudio = "extract-audio";
inline constexpr std::string_view StageGrabFrame = "grab-frame";
inline constexpr std::string_view StageRender = "render";
inline constexpr std::string_view StagePreview = "preview";
// The ffprobe check of a freshly rendered file.
inline constexpr std::string_view StageVerify = "verify";

// Fixed errors, comparable with errors::Is.
inline const Error ErrNoFrame = errors::New("ffmpeg: no frame produced");
// A render that ffmpeg finished without writing a single video frame (a
// range past the last frame of the source).
inline const Error ErrNoVideoFrame = errors::New("ffmpeg: render produced no video frame");
// A render that ffmpeg reported as finished but whose file does not hold
// the clip (no index, junk, no video, no frame, the wrong length).
// Messages: "ffmpeg: rendered file is unreadable: REASON".
inline const Error ErrUnreadableRender = errors::New("ffmpeg: rendered file is unreadable");
// A WAV that ffmpeg reported as written but that is shorter than its own
// header says. Messages: "ffmpeg: extracted audio is incomplete: REASON".
inline const Error ErrIncompleteAudio = errors::New("ffmpeg: extracted audio is incomplete");
inline const Error ErrInvalidCutSpec =
    errors::New("ffmpeg: cut spec requires video path, output path and a positive duration");

// The error of a failed tool run; the payload of the Error returned.
// Message: "ffmpeg STAGE failed (exit CODE)", then ": STDERR" when Stderr is
// not empty. The Error's cause is Err (the start or wait failure), so
// fs::isNotExist and errors::Is see through it; its text is never part of
// the message.
struct RunError {
  std::string Stage;
  int64_t ExitCode = -1;  // -1: never started, or ended without a status
  std::string Stderr;     // last <= 8192 bytes, trailing "\r" / "\n" removed
  std::optional<Error> Err;

  std::string message() const;
};

// Builds the Error for `r` (message as above, payload `r`, cause r.Err).
Error NewRunError(RunError r);

using LineFunc = std::function<void(std::string_view line)>;
using ProgressFunc = std::function<void(double fraction)>;

// Runs one tool. args[0] is the executable; `dir` empty means the current
// folder. Run streams stdout lines to `onLine` (may be empty); Output
// returns stdout whole (for small outputs only). Both return the context's
// error when it is done, a RunError when the tool fails or cannot start,
// and "ffmpeg STAGE: reading stdout: %w" when Output could not read.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<void> Run(const Context& ctx, std::string_view stage, const std::string& dir,
                           const std::vector<std::string>& args, const LineFunc& onLine) const = 0;
  virtual Result<std::string> Output(const Context& ctx, std::string_view stage, const std::string& dir,
                                     const std::vector<std::string>& args) const = 0;
};

// The runner over real child processes (stateless; one serves the process).
std::shared_ptr<const ProcessRunner> ExecRunner();

// One clip to cut and render.
struct CutRenderSpec {
  std::string VideoPath;
  std::string OutPath;  // not used by RenderFrame
  int64_t StartMs = 0;
  int64_t EndMs = 0;    // exclusive
  std::string AssPath;  // script to burn in; empty for none
  model::BannerConfig Banner;     // ImagePath empty for none; WidthPct, XPct, YPct read
  model::SubtitleStyle Subtitle;  // carried for the caller; not read here
  model::Aspect Aspect;
  int64_t Crf = 0;           // below 1 means 20
  int64_t CanvasWidth = 0;   // with CanvasHeight, overrides Aspect when both > 0
  int64_t CanvasHeight = 0;
  // Shape of the source's pixels as "N:D" ("32:27" for anamorphic 16:9
  // NTSC). Empty: asked of ffprobe. A non-square source is composed as it
  // is displayed (square output pixels); "1:1" or an unknown shape keeps
  // the plain graph.
  std::string SampleAspect;
  // The folder ffmpeg and ffprobe run in; empty: AssPath's folder (a set
  // one must then hold AssPath too). An OutPath directly inside it is given
  // to them by its name, so the folder may be one reachable only through
  // this process ("/proc/self/fd/N", see fs::Folder::via).
  std::string WorkDir;
  // A folder of font files the ass filter reads beside the system's fonts
  // (its "fontsdir"); empty: the system's only. Absolute: the tools run in
  // WorkDir.
  std::string FontsDir;
};

// The longest canvas side; larger canvases (extreme aspects or explicit
// sizes) are clamped to it.
inline constexpr int64_t kMaxCanvasSide = 16384;

struct CanvasSize {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const CanvasSize&) const = default;
};

// The canvas for an aspect: the short side is 720 pixels, the long side
// follows the ratio, both even (9:16 -> 720x1280, 16:9 -> 1280x720); a
// non-positive aspect counts as 9:16.
CanvasSize CanvasDimensions(const model::Aspect& aspect);

class MP4 {
 public:
  MP4(std::string ffmpegPath, std::string ffprobePath, std::shared_ptr<const ProcessRunner> runner);

  const std::string& FFmpegPath() const { return ffmpegPath_; }
  const std::string& FFprobePath() const { return ffprobePath_; }
  const std::shared_ptr<const ProcessRunner>& Runner() const { return runner_; }

  // Duration, size, frame rate and audio presence of `path`. Fields ffprobe
  // cannot tell stay 0/false. Size and frame rate are those of the first
  // moving picture: cover art (an attached picture), a still-image stream
  // and an image file leave them 0, as a file without video does. Errors: RunError "probe", the context's
  // error, or "ffmpeg probe: decoding ffprobe JSON: ...".
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path) const;

  // Writes the sound of `src` to `out` (overwritten) as 16 kHz mono 16-bit
  // PCM; the container follows out's extension. Errors: RunError
  // "extract-audio", the context's error, or ErrIncompleteAudio when a
  // ".wav" file is shorter than its header says. The file is made in a
  // private folder beside `out` (mode 0600) and renamed over `out` once it
  // checks out, so a link at `out` is replaced, never written through; a
  // failure leaves `out` as it was. `maxMs` > 0 ends the sound there (what
  // a codec adds after the last sample, e.g. AAC's padding of its last
  // frame, can make it outlast the container's duration).
  Result<void> ExtractAudio(const Context& ctx, const std::string& src, const std::string& out,
                            int64_t maxMs = 0) const;

  // The sample aspect ratio of the first video stream of `path` as "N:D",
  // or "1:1" when ffprobe reports none, an unknown one or fails (the
  // context's error is returned).
  Result<std::string> SampleAspect(const Context& ctx, const std::string& path) const;

  // One frame of `path` at `ms` as JPEG bytes. Errors: RunError
  // "grab-frame", the context's error, or ErrNoFrame (for example past
  // the end).
  Result<std::string> GrabFrame(const Context& ctx, const std::string& path, int64_t ms) const;

  // Renders spec's range into spec.OutPath (H.264 + AAC, faststart) and
  // returns the output path (absolute when a script folder was used).
  // `onProgress` (may be empty) gets non-decreasing fractions in [0, 1].
  // Errors: ErrInvalidCutSpec (nothing started; also a negative start),
  // RunError "render", ErrNoVideoFrame when ffmpeg's progress reported no
  // frame at all (or no frame line was seen), ErrUnreadableRender when the
  // written file fails CheckRendered, or the context's error. A failed
  // render may leave partial output behind. Unless spec.SampleAspect says,
  // the source's pixel shape and length are probed first (a failed probe
  // counts as square pixels of unknown length); the answer is kept
  // process-wide while the file's size and modification time stay.
  Result<std::string> CutAndRender(const Context& ctx, CutRenderSpec spec, const ProgressFunc& onProgress) const;

  // Checks with ffprobe that `path` is a finished clip of about `expectMs`
  // milliseconds: it opens, has a video stream with at least one frame,
  // and lasts expectMs within max(300 ms, 2 %). ffmpeg exits 0 on some
  // write failures (a full disk while it writes the index), so its status
  // alone does not make a file worth keeping. Errors: ErrUnreadableRender
  // wrapped with the reason, or the context's error.
  Result<void> CheckRendered(const Context& ctx, const std::string& path, int64_t expectMs) const;

  // The composed frame at source time `ms` as JPEG bytes (possibly empty).
  // Errors: RunError "preview" or the context's error. The pixel shape is
  // handled as for CutAndRender. When AssPath names a script folder and the
  // source is a regular file, ffmpeg only decodes: the source frame at `ms`
  // and the banner (scaled for the canvas) pass through the script folder
  // as raw pictures and are kept process-wide (a few recent ones, bounded in
  // bytes, keyed by the file's path, size, modification time and inode, and
  // the time or the banner's scale); the graph itself runs in this process
  // on them, and its background (the picture before banner and subtitles)
  // is kept per canvas as well. So a style, banner or text change at a kept
  // position starts no process at all. The JPEG equals the one ffmpeg's
  // whole graph writes (the same filters and encoder options; the same
  // bytes with the same FFmpeg libraries). When the in-process graph cannot
  // run, or nothing can be kept, ffmpeg runs the whole graph as before.
  Result<std::string> RenderFrame(const Context& ctx, CutRenderSpec spec, int64_t ms) const;

 private:
  // What a render needs to know of its source: the pixel shape ("N:D") and
  // the length in ms (0 when unknown).
  struct SourceFacts {
    std::string shape;
    int64_t durationMs = 0;
  };
  // SourceFacts, remembered per path, size and modification time.
  Result<SourceFacts> sourceFactsOf(const Context& ctx, const std::string& path) const;
  // CheckRendered with ffprobe run in `dir` (empty: the caller's folder).
  Result<void> checkRenderedIn(const Context& ctx, const std::string& dir, const std::string& path,
                               int64_t expectMs) const;

  std::string ffmpegPath_;
  std::string ffprobePath_;
  std::shared_ptr<const ProcessRunner> runner_;
};

// An MP4 over the exec runner.
MP4 NewForPaths(std::string ffmpegPath, std::string ffprobePath);

}  // namespace tavrel::media
