// What the project store needs from the rest of the system. Every
// dependency is optional (a null pointer): the store reports a missing one
// only when a stage reaches the step that needs it. Operations that may
// block take the caller's (or the job's) cancellation context first and must
// return once it is cancelled.
//
// Implementations may be called from any thread: service calls and the job
// task use them concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/emitter.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::store {

// The folder under which new projects are created.
class ProjectRoot {
 public:
  virtual ~ProjectRoot() = default;
  // Calls `fn` with the root folder and returns its result, or fails on its
  // own when no usable folder is configured.
  virtual Result<void> WithRoot(const std::function<Result<void>(const std::string& root)>& fn) = 0;
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path) = 0;
};

class AudioExtractor {
 public:
  virtual ~AudioExtractor() = default;
  // Writes the audio track of `videoPath` as WAV to `wavPath`, at most
  // `maxMs` of it (0: all).
  virtual Result<void> ExtractAudio(const Context& ctx, const std::string& videoPath, const std::string& wavPath,
                                    int64_t maxMs) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual Result<model::Script> Transcribe(const Context& ctx, const std::string& wavPath) = 0;
  // As Transcribe, and calls `uploaded` (from any thread) once the audio
  // is with the service, so that the wait for its answer can be measured.
  // A transcriber that cannot tell never calls it.
  virtual Result<model::Script> TranscribeWatched(const Context& ctx, const std::string& wavPath,
                                                  const std::function<void()>& uploaded) {
    (void)uploaded;
    return Transcribe(ctx, wavPath);
  }
};

class ScriptCleaner {
 public:
  virtual ~ScriptCleaner() = default;
  // The cleaned script, translated to `targetLanguage` when it is not empty.
  virtual Result<model::Script> FixScript(const Context& ctx, const model::Script& script,
                                          const std::string& targetLanguage) = 0;
};

class Splitter {
 public:
  virtual ~Splitter() = default;
  // Clips with Index set and status "pending". Pure; no context.
  virtual Result<std::vector<model::Clip>> Split(const model::Script& script, double targetTimeSec) = 0;
};

class Renderer {
 public:
  using ProgressFunc = std::function<void(const model::JobProgress&)>;
  using ClipFunc = std::function<void(const model::Clip&)>;
  using FractionFunc = std::function<void(double)>;

  virtual ~Renderer() = default;
  // Renders `clips`; calls `onClip` when each clip's render starts and when
  // it ends, and `onProgress` as it goes. Both callbacks may come from the
  // renderer's own threads.
  virtual Result<std::vector<model::Clip>> RenderAll(const Context& ctx, const std::vector<model::Clip>& clips,
                                                     const model::ProjectData& project, const ProgressFunc& onProgress,
                                                     const ClipFunc& onClip) = 0;
  // Renders one clip and returns its output path.
  virtual Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip,
                                         const model::ProjectData& project, const FractionFunc& onProgress) = 0;
};

struct Deps {
  std::shared_ptr<tavrel::Emitter> Emitter;
  std::shared_ptr<store::ProjectRoot> ProjectRoot;
  std::shared_ptr<store::Prober> Prober;
  std::shared_ptr<AudioExtractor> Audio;
  std::shared_ptr<store::Transcriber> Transcriber;
  std::shared_ptr<ScriptCleaner> Cleaner;
  std::shared_ptr<store::Splitter> Splitter;
  std::shared_ptr<store::Renderer> Renderer;
  std::string ConfigDir;
  // Where file digests are remembered across runs (see digests.hpp); empty
  // keeps them for this process only.
  std::string DigestCacheFile;
  // Reads the content digest (lower-case hex SHA-256) of a file no cache
  // knows; empty: base's Sha256File. Must return once `ctx` is cancelled.
  std::function<Result<std::string>(const Context& ctx, const std::string& path)> HashFile;
};

}  // namespace tavrel::store
