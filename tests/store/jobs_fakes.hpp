// In-test implementations of the pipeline dependencies: small, real (they
// write files) and steerable.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "fixture.hpp"

namespace tavrel::store::testing {

class FileAudio final : public AudioExtractor {
 public:
  Result<void> ExtractAudio(const Context&, const std::string&, const std::string& wav, int64_t maxMs) override {
    ++calls;
    lastMaxMs = maxMs;
    std::ofstream(wav, std::ios::binary) << "RIFF";
    return {};
  }
  std::atomic<int> calls{0};
  std::atomic<int64_t> lastMaxMs{-1};
};

class FuncTranscriber final : public Transcriber {
 public:
  // Must be set before a stage transcribes: calling an empty std::function throws
  // std::bad_function_call.
  std::function<Result<model::Script>(const Context&)> fn;
  Result<model::Script> Transcribe(const Context& ctx, const std::string&) override { return fn(ctx); }
};

class FuncCleaner final : public ScriptCleaner {
 public:
  std::function<Result<model::Script>(const model::Script&, const std::string&)> fn;
  std::string lastTarget;
  Result<model::Script> FixScript(const Context&, const model::Script& s, const std::string& target) override {
    lastTarget = target;
    return fn(s, target);
  }
};

// One clip per cue, unless `fn` is set.
class CueSplitter final : public Splitter {
 public:
  std::function<Result<std::vector<model::Clip>>(const model::Script&)> fn;
  Result<std::vector<model::Clip>> Split(const model::Script& s, double) override {
    if (fn) return fn(s);
    std::vector<model::Clip> out;
    for (size_t i = 0; i < s.Segments.size(); ++i) {
      out.push_back(clip(int64_t(i), s.Segments[i].StartMs, s.Segments[i].EndMs, {s.Segments[i]}));
    }
    return out;
  }
};

// Writes "rendered/clip_%03d.mp4" per clip. Reports each clip when it
// starts and ends, like the real renderer. Can fail one index, or block
// until the job is cancelled.
class FileRenderer final : public Renderer {
 public:
  // Atomic, because the test thread sets these flags while a job may read them on another thread.
  // The default -1 matches no clip of CueSplitter, whose indexes start at 0.
  std::atomic<int64_t> failIndex{-1};
  std::atomic<bool> blockUntilCancelled{false};
  std::atomic<bool> succeedAfterCancel{false};
  // Raised by renderOne just before it waits. Tests spin on it before cancelling, so that the
  // cancel hits a render in progress; nothing here lowers it again.
  std::atomic<bool> blocking{false};

  std::vector<int64_t> rendered() {
    std::lock_guard lock(mu_);
    return rendered_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    rendered_.clear();
  }

  Result<std::vector<model::Clip>> RenderAll(const Context& ctx, const std::vector<model::Clip>& clips,
                                             const model::ProjectData& project, const ProgressFunc& onProgress,
                                             const ClipFunc& onClip) override {
    std::vector<model::Clip> out;
    onProgress(model::JobProgress{"", "", 0, "", 0, "rendering clips", 0});
    for (size_t i = 0; i < clips.size(); ++i) {
      model::Clip c = clips[i];
      c.Status = "rendering";
      onClip(c);
      auto path = renderOne(ctx, c, project);
      if (!path) {
        // The failed clip goes out through onClip before the error is returned, because the
        // returned error carries no clips. Later clips are not started.
        c.Status = "failed";
        c.Error = path.error().message();
        onClip(c);
        return Fail(path.error());
      }
      c.Status = "done";
      c.OutputPath = *path;
      onClip(c);
      out.push_back(c);
      onProgress(model::JobProgress{"", "", 1, "", double(i + 1) / double(clips.size()), "clip rendered", c.Index});
    }
    return out;
  }

  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip, const model::ProjectData& project,
                                 const FractionFunc& onProgress) override {
    onProgress(0.5);
    return renderOne(ctx, clip, project);
  }

 private:
  Result<std::string> renderOne(const Context& ctx, const model::Clip& c, const model::ProjectData& project) {
    // Waiting comes before the index check, so a cancelled render returns the context's error
    // unless succeedAfterCancel lets it carry on as if nothing had happened.
    if (blockUntilCancelled) {
      blocking = true;
      ctx.Wait();
      if (!succeedAfterCancel) return Fail(*ctx.Err());
    }
    // Fails before anything is written: a failing index leaves an earlier output file untouched
    // and does not show up in rendered().
    if (c.Index == failIndex) return Fail(errors::New(fmt::format("renderer: clip {} failed", c.Index)));
    const std::string dir = project.OutputDir + "/rendered";
    stdfs::create_directories(dir);
    const std::string path = fmt::format("{}/clip_{:03d}.mp4", dir, c.Index);
    std::ofstream(path, std::ios::binary) << "mp4";
    // Locked just for the list, which the test thread may read or clear meanwhile.
    std::lock_guard lock(mu_);
    rendered_.push_back(c.Index);
    return path;
  }
  std::mutex mu_;
  std::vector<int64_t> rendered_;
};

}  // namespace tavrel::store::testing
