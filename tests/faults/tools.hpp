// The store's media dependencies over the real renderer and media layer,
// shared by the fault suite and its child program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media/media.hpp"
#include "render/render.hpp"
#include "store/deps.hpp"

namespace tavrel::faults {

class RealRenderer final : public store::Renderer {
 public:
  explicit RealRenderer(media::MP4 mp4) : tools_(std::move(mp4)) {}
  Result<std::vector<model::Clip>> RenderAll(const Context& ctx, const std::vector<model::Clip>& clips,
                                             const model::ProjectData& project, const ProgressFunc& onProgress,
                                             const ClipFunc& onClip) override {
    auto out = render::RenderAll(ctx, tools_, clips, project, onProgress, onClip);
    if (out.Err) return Fail(*out.Err);
    return std::move(out.Clips);
  }
  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip, const model::ProjectData& project,
                                 const FractionFunc& onProgress) override {
    return render::RenderClip(ctx, tools_, clip, project, onProgress);
  }

 private:
  render::MP4Tools tools_;
};

class RealAudio final : public store::AudioExtractor {
 public:
  explicit RealAudio(media::MP4 mp4) : mp4_(std::move(mp4)) {}
  Result<void> ExtractAudio(const Context& ctx, const std::string& video, const std::string& wav,
                            int64_t maxMs) override {
    return mp4_.ExtractAudio(ctx, video, wav, maxMs);
  }

 private:
  media::MP4 mp4_;
};

// The same three cues for every source, after `delay` (a transcription
// takes a while; a kill may land in it).
class FixedTranscriber final : public store::Transcriber {
 public:
  explicit FixedTranscriber(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  Result<model::Script> Transcribe(const Context& ctx, const std::string&) override {
    auto until = std::chrono::steady_clock::now() + delay_;
    while (std::chrono::steady_clock::now() < until) {
      if (auto err = ctx.Err()) return Fail(*err);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    model::Script s;
    s.Segments = {{"", 0, 900, "first words"}, {"", 1000, 1900, "second words"}, {"", 2000, 2900, "third words"}};
    return s;
  }

 private:
  std::chrono::milliseconds delay_;
};

}  // namespace tavrel::faults
