#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "render/render.hpp"
#include "render/subfiles.hpp"
#include "render/workdir.hpp"

namespace tavrel::render {

std::string clipFileName(int64_t index) { return fmt::format("clip_{:03}", index); }

void removePartial(const std::string& path) {
  if (::unlink(path.c_str()) == 0) log::Info("renderer: removed partial output", {{"path", path}});
}

namespace {

// Moves `from` over `to` (both inside the rendered folder, so one rename).
Result<void> moveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(fs::osError("rename", from + " " + to, errno));
  return {};
}

}  // namespace

Result<std::string> RenderClip(const Context& ctx, FFmpeg& ffmpeg, const model::Clip& clip,
                               const model::ProjectData& project, const media::ProgressFunc& onProgress) {
  if (project.OutputDir.empty()) return Fail(ErrOutputDirRequired);
  if (project.VideoPath.empty()) return Fail(ErrVideoPathRequired);

  const std::string renderedDir = fs::join(project.OutputDir, "rendered");
  if (auto made = fs::mkdirAll(renderedDir, 0755); !made)
    return Fail(errors::Wrapf(made.error(), "renderer: creating {}: %w", renderedDir));

  const std::string name = clipFileName(clip.Index);
  const std::string finalVideo = fs::join(renderedDir, name + ".mp4");
  const std::string finalScript = fs::join(renderedDir, name + ".ass");
  const std::string finalSrt = fs::join(renderedDir, name + ".srt");
  const std::string finalVtt = fs::join(renderedDir, name + ".vtt");

  WorkDir work = TRY(WorkDir::Create(renderedDir, ".render-" + name + "-"));
  const std::string workVideo = fs::join(work.path(), name + ".mp4");
  const std::string workScript = fs::join(work.path(), name + ".ass");
  const std::string workSrt = fs::join(work.path(), name + ".srt");
  const std::string workVtt = fs::join(work.path(), name + ".vtt");

  const media::CanvasSize canvas = media::CanvasDimensions(project.Aspect);
  const ResolvedStyle style = resolveStyle(ctx, project.Subtitle);
  TRY(writeAss(workScript, canvas.Width, canvas.Height, clip, style.Style));
  const std::vector<SubtitleCue> cues = ClipCues(clip);
  TRY(WriteSubtitleFile(workSrt, BuildSRT(cues)));
  TRY(WriteSubtitleFile(workVtt, BuildWebVTT(cues)));

  media::CutRenderSpec spec;
  spec.VideoPath = project.VideoPath;
  spec.OutPath = workVideo;
  spec.StartMs = clip.StartMs;
  spec.EndMs = clip.EndMs;
  spec.AssPath = clip.Segments.empty() ? std::string() : workScript;
  spec.Banner = project.Banner;
  spec.Subtitle = style.Style;
  spec.Aspect = project.Aspect;
  spec.Crf = 0;
  spec.CanvasWidth = canvas.Width;
  spec.CanvasHeight = canvas.Height;

  const auto started = std::chrono::steady_clock::now();
  if (auto out = ffmpeg.CutAndRender(ctx, std::move(spec), onProgress); !out) {
    removePartial(workVideo);
    removePartial(workScript);
    return Fail(errors::Wrapf(out.error(), "renderer: clip {}: %w", clip.Index));
  }
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::Info("renderer: clip rendered", {{"index", clip.Index},
                                        {"startMs", clip.StartMs},
                                        {"endMs", clip.EndMs},
                                        {"durationMs", static_cast<int64_t>(static_cast<__int128>(clip.EndMs) - clip.StartMs)},
                                        {"out", workVideo},
                                        {"ass", workScript},
                                        {"wall", fmt::format("{:.3f}s", wall)}});

  // A cancellation that arrived while ffmpeg was finishing wins: the caller
  // has given up on this render, so nothing becomes final.
  if (auto err = ctx.Err()) return Fail(*err);

  if (auto moved = moveOver(workVideo, finalVideo); !moved)
    return Fail(errors::Wrapf(moved.error(), "renderer: promoting video: %w"));
  // The script and the subtitle files follow the video, each on its own:
  // one that cannot be moved keeps its earlier file and fails nothing.
  for (const auto& [from, to] : {std::pair{&workScript, &finalScript}, {&workSrt, &finalSrt}, {&workVtt, &finalVtt}})
    if (auto moved = moveOver(*from, *to); !moved)
      log::Warn("renderer: sidecar promotion failed", {{"err", moved.error()}});
  return finalVideo;
}

RenderAllResult RenderAll(const Context& ctx, FFmpeg& ffmpeg, const std::vector<model::Clip>& clips,
                          const model::ProjectData& project, const JobProgressFunc& onProgress,
                          const ClipFunc& onClip) {
  RenderAllResult result{clips, std::nullopt};
  auto& out = result.Clips;
  const double n = static_cast<double>(out.size());
  auto report = [&](size_t i, double pct, double clipPct) {
    if (!onProgress) return;
    model::JobProgress p;
    p.Stage = std::string(model::StageRendering);
    p.Pct = pct;
    p.ClipIndex = static_cast<int64_t>(i);
    p.ClipPct = clipPct;
    onProgress(p);
  };
  auto publish = [&](const model::Clip& c) {
    if (onClip) onClip(c);
  };

  for (size_t i = 0; i < out.size(); ++i) {
    if (auto err = ctx.Err()) {
      result.Err = *err;
      return result;
    }
    model::Clip& clip = out[i];
    clip.Status = std::string(model::ClipRendering);
    clip.Error.clear();
    publish(clip);
    report(i, static_cast<double>(i) / n, 0);

    media::ProgressFunc perClip;
    if (onProgress) perClip = [&, i](double x) { report(i, (static_cast<double>(i) + x) / n, x); };
    auto rendered = RenderClip(ctx, ffmpeg, clip, project, perClip);
    if (!rendered) {
      clip.Status = std::string(model::ClipFailed);
      clip.Error = rendered.error().message();
      publish(clip);
      report(i, static_cast<double>(i + 1) / n, 1);
      if (auto err = ctx.Err()) {
        log::Warn("renderer: render canceled", {{"index", clip.Index}, {"err", rendered.error()}});
        result.Err = *err;
        return result;
      }
      log::Error("renderer: clip failed", {{"index", clip.Index}, {"err", rendered.error()}});
      continue;
    }
    clip.Status = std::string(model::ClipDone);
    clip.OutputPath = *rendered;
    clip.OutputVersion += 1;
    clip.Error.clear();
    publish(clip);
    report(i, static_cast<double>(i + 1) / n, 1);
  }
  return result;
}

}  // namespace tavrel::render
