#include "app/adapters.hpp"

#include "splitter/splitter.hpp"

namespace tavrel::app {

Result<std::vector<model::Clip>> splitterAdapter::Split(const model::Script& script, double targetTimeSec) {
  return splitter::Split(script, targetTimeSec);
}

Result<std::string> providerTools::CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                                const media::ProgressFunc& onProgress) {
  return provider_->CutAndRender(ctx, std::move(spec), onProgress);
}

Result<std::string> providerTools::RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) {
  return provider_->RenderFrame(ctx, std::move(spec), ms);
}

Result<std::vector<model::Clip>> rendererAdapter::RenderAll(const Context& ctx, const std::vector<model::Clip>& clips,
                                                            const model::ProjectData& project,
                                                            const ProgressFunc& onProgress, const ClipFunc& onClip) {
  auto out = render::RenderAll(ctx, *ffmpeg_, clips, project, onProgress, onClip);
  // The outcome can carry clips and an error together, while a Result holds one or the other, so
  // the error is tested first. The move is spelled out because returning a member of a local would
  // otherwise copy the vector.
  if (out.Err) return Fail(*out.Err);
  return std::move(out.Clips);
}

Result<std::string> rendererAdapter::RenderClip(const Context& ctx, const model::Clip& clip,
                                                const model::ProjectData& project, const FractionFunc& onProgress) {
  return render::RenderClip(ctx, *ffmpeg_, clip, project, onProgress);
}

Result<model::MediaInfo> mediaAdapter::Probe(const Context& ctx, const std::string& path) {
  return provider_->Probe(ctx, path);
}

Result<void> mediaAdapter::ExtractAudio(const Context& ctx, const std::string& videoPath, const std::string& wavPath,
                                        int64_t maxMs) {
  return provider_->ExtractAudio(ctx, videoPath, wavPath, maxMs);
}

}  // namespace tavrel::app
