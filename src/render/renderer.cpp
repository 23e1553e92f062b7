
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "render/render.hpp"
#include "render/subfiles.hpp"
#include "render/workdir.hpp"

namespace tavrel::render {

std::string clipFileName(int64_t index) { return fmt::format("clip_{:03}", index); }

void removePartial(const std::string& path) {
  if (os::Remove(path) == 0) log::Info("renderer: removed partial output", {{"path", path}});
}

namespace {

// Moves `name` from the work folder over the same name in "rendered" (one
// rename by descriptors: whatever stands at the target, a link included,
// is replaced, never followed).
Result<void> moveOver(const fs::Folder& from, const fs::Folder& to, const std::string& name) {
  if (os::RenameAt(from.fd(), name, to.fd(), name) != 0)
    return Fail(fs::osError("rename", fs::join(from.path(), name) + " " + fs::join(to.path(), name), errno));
  return {};
}

}  // namespace

Result<std::string> RenderClip(const Context& ctx, FFmpeg& ffmpeg, const model::Clip& clip,
                               const model::ProjectData& project, const media::ProgressFunc& onProgress) {
  if (project.OutputDir.empty()) return Fail(ErrOutputDirRequired);
  if (project.VideoPath.empty()) return Fail(ErrVideoPathRequired);

  // The project folder may be shared with other users. "rendered" must be
  // a real folder of this user (a link or a folder of someone else there
  // is refused); the work folder is made in it and reached through
  // descriptors only (ffmpeg gets it as its working folder); finished files
  // are renamed into "rendered" by descriptor.
  const std::string renderedDir = fs::join(project.OutputDir, "rendered");
  auto creating = [&](Error e) { return Fail(errors::Wrapf(std::move(e), "renderer: creating {}: %w", renderedDir)); };
  if (auto made = fs::mkdirAll(project.OutputDir, 0755); !made) return creating(made.error());
  auto outDir = fs::Folder::Open(project.OutputDir);
  if (!outDir) return creating(outDir.error());
  auto rendered = outDir->OwnedChild("rendered", 0755);
  if (!rendered) return creating(rendered.error());

  const std::string name = clipFileName(clip.Index);
  const std::string video = name + ".mp4", script = name + ".ass", srt = name + ".srt", vtt = name + ".vtt";
  const std::string finalVideo = fs::join(renderedDir, video);

  WorkDir work = TRY(WorkDir::CreateIn(*rendered, ".render-" + name + "-"));
  const std::string workVideo = work.at(video);
  const std::string workScript = work.at(script);
  const std::string workSrt = work.at(srt);
  const std::string workVtt = work.at(vtt);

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
  spec.WorkDir = work.at("");
  spec.FontsDir = subtitleFontsDir();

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
                                        {"out", fs::join(work.path(), video)},
                                        {"ass", fs::join(work.path(), script)},
                                        {"wall", fmt::format("{:.3f}s", wall)}});

  // A cancellation that arrived while ffmpeg was finishing wins: the caller
  // has given up on this render, so nothing becomes final.
  if (auto err = ctx.Err()) return Fail(*err);

  if (auto moved = moveOver(*work.folder(), *rendered, video); !moved)
    return Fail(errors::Wrapf(moved.error(), "renderer: promoting video: %w"));
  // The script and the subtitle files follow the video, each on its own:
  // one that cannot be moved keeps its earlier file and fails nothing.
  for (const std::string* file : {&script, &srt, &vtt})
    if (auto moved = moveOver(*work.folder(), *rendered, *file); !moved)
      log::Warn("renderer: sidecar promotion failed", {{"err", moved.error()}});
  return finalVideo;
}

size_t RenderWorkers(size_t clips) {
  if (clips == 0) return 1;
  size_t k = 0;
  if (const char* set = std::getenv("TAVREL_RENDER_JOBS"); set && *set) {
    char* end = nullptr;
    const long v = std::strtol(set, &end, 10);
    if (end && *end == '\0' && v >= 1 && v <= 64) k = static_cast<size_t>(v);
  }
  if (k == 0) {
    // One x264 encode keeps two to three cores busy: a render per two
    // cores fills the machine without making each one slower, and one
    // encode per ~600 MiB of available memory leaves room for 1080p and 4K
    // sources alike.
    // The cores this process may run on: a cluster task or a container
    // is often given fewer than the machine has.
    const size_t cores = os::UsableProcessors();
    k = std::max<size_t>(1, cores / 2);
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
          k = std::min<size_t>(k, std::max<unsigned long long>(1, kib / (600ull * 1024)));
          break;
        }
      }
      std::fclose(f);
    }
  }
  return std::min(k, clips);
}

RenderAllResult RenderAll(const Context& ctx, FFmpeg& ffmpeg, const std::vector<model::Clip>& clips,
                          const model::ProjectData& project, const JobProgressFunc& onProgress,
                          const ClipFunc& onClip) {
  return RenderAll(ctx, ffmpeg, clips, project, onProgress, onClip, RenderWorkers(clips.size()));
}

RenderAllResult RenderAll(const Context& ctx, FFmpeg& ffmpeg, const std::vector<model::Clip>& clips,
                          const model::ProjectData& project, const JobProgressFunc& onProgress,
                          const ClipFunc& onClip, size_t workers) {
  // The result starts as a copy of the input, so a clip that no worker reaches keeps its status
  // and output as they came.
  RenderAllResult result{clips, std::nullopt};
  auto& out = result.Clips;
  if (out.empty()) return result;
  // The empty list has returned already; clamp needs its upper bound to be at least 1 here.
  workers = std::clamp<size_t>(workers, 1, out.size());
  const double n = static_cast<double>(out.size());

  // Callbacks, the fractions and the result are guarded by cbMu: callers
  // see one callback at a time, and each clip's events in their order.
  std::mutex cbMu;
  std::vector<double> fraction(out.size(), 0.0);
  double sum = 0;
  auto reportLocked = [&](size_t i, double clipPct) {
    // Only the change of one clip's fraction is added, so the mean needs no loop over the list.
    // With 4 clips, one moving from 0.5 to 0.75 adds 0.25 to sum and 0.0625 to Pct. The clamp
    // below absorbs rounding drift in the running sum. Needs cbMu held.
    sum += clipPct - fraction[i];
    fraction[i] = clipPct;
    if (!onProgress) return;
    model::JobProgress p;
    p.Stage = std::string(model::StageRendering);
    p.Pct = std::clamp(sum / n, 0.0, 1.0);
    p.ClipIndex = static_cast<int64_t>(i);
    p.RenderedClip = out[i].Index;
    p.ClipPct = clipPct;
    onProgress(p);
  };
  auto publishLocked = [&](const model::Clip& c) {
    if (onClip) onClip(c);
  };

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (ctx.Err()) return;
      // fetch_add gives each position to one worker. The list is not resized after this point, so
      // its size can be read without the lock.
      const size_t i = next.fetch_add(1);
      if (i >= out.size()) return;
      model::Clip clip;
      {
        std::lock_guard lock(cbMu);
        // Checked again under the lock: no clip starts once a cancel was seen.
        if (auto err = ctx.Err()) {
          if (!result.Err) result.Err = *err;
          return;
        }
        out[i].Status = std::string(model::ClipRendering);
        out[i].Error.clear();
        // The render works from this copy, as the list entry may only be touched under cbMu.
        clip = out[i];
        publishLocked(clip);
        reportLocked(i, 0);
      }

      media::ProgressFunc perClip;
      // Takes cbMu itself, and the mutex is not recursive: RenderClip must therefore run with the
      // lock released, as it does below.
      if (onProgress) perClip = [&, i](double x) {
        std::lock_guard lock(cbMu);
        reportLocked(i, x);
      };
      auto rendered = RenderClip(ctx, ffmpeg, clip, project, perClip);

      // Held to the end of this pass, so the status change, the clip callback and the progress
      // report reach the caller as one unit.
      std::lock_guard lock(cbMu);
      model::Clip& c = out[i];
      if (!rendered) {
        c.Status = std::string(model::ClipFailed);
        c.Error = rendered.error().message();
        publishLocked(c);
        // A failed clip counts as finished, which lets the overall progress reach 1 even when some
        // clips fail.
        reportLocked(i, 1);
        // A failure with a cancelled context ends the worker and sets the overall error; a plain
        // failure stays with its clip and the worker takes the next one.
        if (auto err = ctx.Err()) {
          log::Warn("renderer: render canceled", {{"index", c.Index}, {"err", rendered.error()}});
          if (!result.Err) result.Err = *err;
          return;
        }
        log::Error("renderer: clip failed", {{"index", c.Index}, {"err", rendered.error()}});
        continue;
      }
      c.Status = std::string(model::ClipDone);
      c.OutputPath = *rendered;
      c.OutputVersion += 1;
      c.Error.clear();
      publishLocked(c);
      reportLocked(i, 1);
    }
  };

  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    // The calling thread is a worker as well, so one thread fewer is started. The joins are needed
    // because the workers use this function's local variables.
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  // A worker that leaves at the check without the lock records nothing, so a cancellation seen
  // only there is picked up here. The threads have been joined, hence no lock.
  if (!result.Err) {
    if (auto err = ctx.Err()) result.Err = *err;
  }
  return result;
}

}  // namespace tavrel::render
