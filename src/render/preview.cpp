#include <limits>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "render/render.hpp"
#include "render/workdir.hpp"

namespace tavrel::render {

PreviewResult RenderPreview(const Context& ctx, FrameRenderer& frames, int64_t ms, std::string_view fallbackText,
                            const model::ProjectData& project, const model::Script& script) {
  const media::CanvasSize canvas = media::CanvasDimensions(project.Aspect);
  const ResolvedStyle style = resolveStyle(ctx, project.Subtitle);
  PreviewResult result{std::string(), model::RenderGeometry{canvas.Width, canvas.Height, style.Style,
                                                            style.FontFallback}};
  auto fail = [&](Error e) {
    result.Jpeg = Fail(std::move(e));
    return result;
  };

  // The script's clip starts at `ms` and the frame is taken by seeking the
  // source there, so every cue runs from 0 and is visible on that frame.
  // `ms` comes from the page: the second after it is held in range.
  const int64_t end = ms > std::numeric_limits<int64_t>::max() - 1000 ? std::numeric_limits<int64_t>::max() : ms + 1000;
  model::Clip clip;
  clip.StartMs = ms;
  clip.EndMs = end;
  for (const auto& seg : script.Segments)
    if (seg.StartMs <= ms && ms < seg.EndMs) clip.Segments.push_back({seg.ID, ms, end, seg.Text});
  if (clip.Segments.empty() && !fallbackText.empty())
    clip.Segments.push_back({"", ms, end, std::string(fallbackText)});

  auto work = WorkDir::Create(tempDir(), "tavrel-preview-");
  if (!work) return fail(work.error());
  const std::string scriptPath = work->path() + "/preview.ass";
  if (auto written = writeAss(scriptPath, canvas.Width, canvas.Height, clip, style.Style); !written)
    return fail(written.error());

  media::CutRenderSpec spec;
  spec.VideoPath = project.VideoPath;
  spec.AssPath = scriptPath;
  spec.Banner = project.Banner;
  spec.Aspect = project.Aspect;
  spec.Subtitle = style.Style;
  spec.CanvasWidth = canvas.Width;
  spec.CanvasHeight = canvas.Height;
  spec.FontsDir = subtitleFontsDir();
  result.Jpeg = frames.RenderFrame(ctx, std::move(spec), ms);
  // ffmpeg writes nothing when there is no frame at `ms` (past the end).
  if (result.Jpeg && result.Jpeg->empty()) result.Jpeg = Fail(media::ErrNoFrame);
  return result;
}

namespace {

Result<model::PreviewFrame> previewFrame(const Context& ctx, FrameRenderer& frames, int64_t ms,
                                         std::string_view sampleText, const model::ProjectData& project,
                                         const model::Script& script) {
  PreviewResult preview = RenderPreview(ctx, frames, ms, sampleText, project, script);
  if (!preview.Jpeg) return Fail(std::move(preview.Jpeg).error());
  return model::PreviewFrame{"data:image/jpeg;base64," + Base64Encode(*preview.Jpeg), preview.Geometry};
}

}  // namespace

Result<model::PreviewFrame> PreviewFrameFor(const Context& ctx, FrameRenderer& frames, const SnapshotFunc& snapshot,
                                            int64_t ms, std::string_view sampleText) {
  model::StateSnapshot snap = TRY(snapshot());
  return previewFrame(ctx, frames, ms, sampleText, snap.Project, snap.Script);
}

Result<model::PreviewFrame> PreviewFrameWith(const Context& ctx, FrameRenderer& frames, const SnapshotFunc& snapshot,
                                             int64_t ms, std::string_view sampleText,
                                             const model::PreviewPlacement& placement) {
  // The snapshot is the store's copy: replacing its style and banner here
  // leaves the stored project as it is.
  model::StateSnapshot snap = TRY(snapshot());
  snap.Project.Subtitle = placement.Subtitle;
  snap.Project.Banner = placement.Banner;
  return previewFrame(ctx, frames, ms, sampleText, snap.Project, snap.Script);
}

}  // namespace tavrel::render
