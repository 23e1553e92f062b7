// The clip renderer: turns a project's clips into rendered files and
// composes single preview frames.
//
//   RenderClip     one clip -> OUT/rendered/clip_NNN.mp4 + clip_NNN.ass
//                  + clip_NNN.srt + clip_NNN.vtt
//   RenderAll      a list of clips, several at once, with status,
//                  progress and per-clip callbacks
//   RenderPreview  one composed JPEG frame at a source time, plus the
//                  geometry the page needs to draw its own overlays
//   PreviewFrameFor  the logic of the page's preview service
//   PreviewFrameWith the same with a placement the page is dragging
//
// The renderer starts no process itself: it is handed an FFmpeg (cut and
// render) or a FrameRenderer (one composed frame). In the program these are
// the toolchain provider; MP4Tools adapts a bare media::MP4.
//
// Files: a render builds video, script and subtitle files in a private
// work folder "rendered/.render-clip_NNN-XXXXXX" and moves them into place
// (video first) only when ffmpeg succeeded and the context is still live; the
// work folder is removed on every way out, so a failed or cancelled render
// leaves the earlier final files of that clip untouched. Only a crash can
// leave a ".render-" folder behind.
//
// Thread safety: no shared state. Renders of different clips and previews
// may run at once; two renders of the same clip index race on the final
// moves only. RenderAll runs its renders on threads of its own and returns
// when every one has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "media/media.hpp"
#include "model/model.hpp"
#include "render/ass.hpp"

namespace tavrel::render {

// Cuts and renders one clip; returns the output path (media::MP4 contract).
class FFmpeg {
 public:
  virtual ~FFmpeg() = default;
  virtual Result<std::string> CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                           const media::ProgressFunc& onProgress) = 0;
};

// Composes one frame at a source time as JPEG bytes (media::MP4 contract).
class FrameRenderer {
 public:
  virtual ~FrameRenderer() = default;
  virtual Result<std::string> RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) = 0;
};

// Both roles over one fixed tool pair.
class MP4Tools final : public FFmpeg, public FrameRenderer {
 public:
  explicit MP4Tools(media::MP4 mp4) : mp4_(std::move(mp4)) {}
  Result<std::string> CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                   const media::ProgressFunc& onProgress) override {
    return mp4_.CutAndRender(ctx, std::move(spec), onProgress);
  }
  Result<std::string> RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) override {
    return mp4_.RenderFrame(ctx, std::move(spec), ms);
  }

 private:
  media::MP4 mp4_;
};

inline const Error ErrOutputDirRequired = errors::New("renderer: OutputDir is required");
inline const Error ErrVideoPathRequired = errors::New("renderer: VideoPath is required");

// "clip_%03d": clip_007, clip_123, clip_1000.
std::string clipFileName(int64_t index);

// Renders `clip` of `project` and returns the final video path
// OutputDir/rendered/clip_NNN.mp4; the script clip_NNN.ass is kept beside
// it (holding only its header when the clip has no cues, and then nothing
// is burned in), and clip_NNN.srt and clip_NNN.vtt with the same cues
// (subfiles.hpp). `onProgress` (may be empty) gets fractions 0..1.
// Errors: ErrOutputDirRequired, ErrVideoPathRequired, "renderer: creating
// DIR: %w", work folder and script errors unchanged, "renderer: clip N: %w"
// around the runner's error, the context's error when it was cancelled
// after ffmpeg finished (nothing promoted), "renderer: promoting video: %w".
// A script or subtitle file that cannot be moved into place is only logged.
Result<std::string> RenderClip(const Context& ctx, FFmpeg& ffmpeg, const model::Clip& clip,
                               const model::ProjectData& project, const media::ProgressFunc& onProgress);

using JobProgressFunc = std::function<void(const model::JobProgress&)>;
using ClipFunc = std::function<void(const model::Clip&)>;

struct RenderAllResult {
  // The updated copy of the input: rendered clips "done" with OutputPath
  // set and OutputVersion raised by one, failed ones "failed" with the
  // message in Error, clips not reached as they came.
  std::vector<model::Clip> Clips;
  // Set only when the context was cancelled; failed clips are not errors.
  std::optional<Error> Err;
};

// Renders `clips`, up to `workers` at once (clips start in list order, each
// in its own work folder, promoted on its own). Each clip goes to `onClip`
// when it starts ("rendering") and when it ends ("done" / "failed");
// `onProgress` gets Stage "rendering", Pct = the mean of every clip's own
// fraction (finished ones count 1), ClipIndex = the position in the list
// of the clip that moved, RenderedClip = that clip's Index, and ClipPct
// within it. Both callbacks may be
// empty; they come from the renderer's threads, one at a time, and each
// clip's own events in their order. Stops early only when `ctx` is
// cancelled: no clip starts after that, and the running ones end.
RenderAllResult RenderAll(const Context& ctx, FFmpeg& ffmpeg, const std::vector<model::Clip>& clips,
                          const model::ProjectData& project, const JobProgressFunc& onProgress,
                          const ClipFunc& onClip, size_t workers);
// The same with RenderWorkers(clips.size()) workers.
RenderAllResult RenderAll(const Context& ctx, FFmpeg& ffmpeg, const std::vector<model::Clip>& clips,
                          const model::ProjectData& project, const JobProgressFunc& onProgress,
                          const ClipFunc& onClip);

// How many clips render at once: TAVREL_RENDER_JOBS (1 to 64) when set,
// else one per two of the cores this process may run on, at most one per 600 MiB of available memory; at
// least 1 and at most `clips`.
size_t RenderWorkers(size_t clips);

struct PreviewResult {
  Result<std::string> Jpeg;  // the frame, or why there is none
  // Canvas size and resolved style; filled on every outcome.
  model::RenderGeometry Geometry;
};

// The composed frame of `project` at source time `ms`, with every script
// cue that covers `ms` drawn (or `fallbackText` when none does and it is
// not empty) and the banner. The script is written in a fresh
// "tavrel-preview-*" folder of the temporary folder, removed afterwards.
// No frame at `ms` (past the end of the source) is media::ErrNoFrame.
PreviewResult RenderPreview(const Context& ctx, FrameRenderer& frames, int64_t ms, std::string_view fallbackText,
                            const model::ProjectData& project, const model::Script& script);

// The preview service's Frame: reads the snapshot, renders the preview at
// `ms` with `sampleText` as the fallback cue and returns it as a
// "data:image/jpeg;base64," URL with the geometry. Errors of the snapshot
// or the render are returned as they are.
using SnapshotFunc = std::function<Result<model::StateSnapshot>()>;
Result<model::PreviewFrame> PreviewFrameFor(const Context& ctx, FrameRenderer& frames, const SnapshotFunc& snapshot,
                                            int64_t ms, std::string_view sampleText);

// The preview service's FrameWith: as PreviewFrameFor, but composed with
// `placement`'s subtitle style and banner in place of the snapshot's (the
// rest of the project and the script from the snapshot). Nothing is stored.
Result<model::PreviewFrame> PreviewFrameWith(const Context& ctx, FrameRenderer& frames, const SnapshotFunc& snapshot,
                                             int64_t ms, std::string_view sampleText,
                                             const model::PreviewPlacement& placement);

// Removes one file, ignoring failure; logs "renderer: removed partial
// output" when it did remove it.
void removePartial(const std::string& path);

}  // namespace tavrel::render
