// Adapters that bind the store's dependency interfaces to the modules that
// do the work: the clip splitter, the clip renderer and the media tools.
// Every media operation goes through the toolchain provider, which refuses
// it while no tool pair is active. The adapters hold no state of their own
// beyond what they adapt.
#pragma once

#include <memory>

#include "media/media.hpp"
#include "render/render.hpp"
#include "store/deps.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::app {

class splitterAdapter final : public store::Splitter {
 public:
  Result<std::vector<model::Clip>> Split(const model::Script& script, double targetTimeSec) override;
};

// The renderer's runner and frame-renderer roles over the provider.
class providerTools final : public render::FFmpeg, public render::FrameRenderer {
 public:
  explicit providerTools(std::shared_ptr<toolchain::Provider> provider) : provider_(std::move(provider)) {}
  Result<std::string> CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                   const media::ProgressFunc& onProgress) override;
  Result<std::string> RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) override;

 private:
  std::shared_ptr<toolchain::Provider> provider_;
};

// Renders through `ffmpeg` (the toolchain's cut-and-render role).
class rendererAdapter final : public store::Renderer {
 public:
  explicit rendererAdapter(std::shared_ptr<render::FFmpeg> ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}
  explicit rendererAdapter(std::shared_ptr<toolchain::Provider> provider)
      : ffmpeg_(std::make_shared<providerTools>(std::move(provider))) {}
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

// Probe and audio extraction through the provider.
class mediaAdapter final : public store::Prober, public store::AudioExtractor {
 public:
  explicit mediaAdapter(std::shared_ptr<toolchain::Provider> provider) : provider_(std::move(provider)) {}
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path) override;
  Result<void> ExtractAudio(const Context& ctx, const std::string& videoPath, const std::string& wavPath,
                            int64_t maxMs) override;

 private:
  std::shared_ptr<toolchain::Provider> provider_;
};

}  // namespace tavrel::app
