// Adapters that bind the store's dependency interfaces to the modules that
// do the work: the clip splitter, the clip renderer and the media tools.
// They hold no state of their own beyond what they adapt.
#pragma once

#include <memory>

#include "media/media.hpp"
#include "render/render.hpp"
#include "store/deps.hpp"

namespace tavrel::app {

class splitterAdapter final : public store::Splitter {
 public:
  Result<std::vector<model::Clip>> Split(const model::Script& script, double targetTimeSec) override;
};

// Renders through `ffmpeg` (the toolchain's cut-and-render role).
class rendererAdapter final : public store::Renderer {
 public:
  explicit rendererAdapter(std::shared_ptr<render::FFmpeg> ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}
  // A failed run hands back its error only: the store keeps the clips that
  // the clip callback reported meanwhile.
  Result<std::vector<model::Clip>> RenderAll(const Context& ctx, const std::vector<model::Clip>& clips,
                                             const model::ProjectData& project, const ProgressFunc& onProgress,
                                             const ClipFunc& onClip) override;
  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip, const model::ProjectData& project,
                                 const FractionFunc& onProgress) override;

 private:
  std::shared_ptr<render::FFmpeg> ffmpeg_;
};

// Probe and audio extraction over one fixed tool pair.
class mediaAdapter final : public store::Prober, public store::AudioExtractor {
 public:
  explicit mediaAdapter(media::MP4 mp4) : mp4_(std::move(mp4)) {}
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path) override;
  Result<void> ExtractAudio(const Context& ctx, const std::string& videoPath, const std::string& wavPath) override;

 private:
  media::MP4 mp4_;
};

}  // namespace tavrel::app
