// Speech recognition for the service: pocketsphinx over 16 kHz mono PCM16.
//
// The audio is read from a file in one streaming pass, cut into utterances
// at pauses (and at a maximum length), and each utterance is decoded on its
// own, so word times are exact and memory stays bounded by one utterance.
// Recognised words are then grouped into cues.
//
// Thread safety: one Recognizer serves any number of threads; its decoder
// works on one utterance at a time and requests wait for it in turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::service {

inline const Error ErrNoSpeech = errors::New("no speech recognised");

struct Word {
  std::string text;
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const Word&) const = default;
};

struct EngineConfig {
  // Folder of the Debian pocketsphinx-en-us model.
  std::string modelDir = "/usr/share/pocketsphinx/model/en-us";
  // Decoders kept and used at once. The library's decoders are not
  // independent within one process, so this is held at 1 (see Create).
  int decoders = 1;
};

struct CueRules {
  int64_t pauseMs = 600;      // a gap this long between words starts a cue
  int64_t maxCueMs = 5000;    // a cue never spans more than this
  size_t maxCueChars = 84;    // nor holds more text than this
};

// Groups words (in time order) into cues "c1", "c2", … ending no later than
// `limitMs`.
std::vector<model::SubtitleSegment> GroupCues(const std::vector<Word>& words, const CueRules& rules,
                                              int64_t limitMs);

class Recognizer {
 public:
  static Result<std::unique_ptr<Recognizer>> Create(const EngineConfig& config);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Recognises the `size` bytes of samples at `offset` of the open file
  // `fd`. Returns the context's error once it ends (checked between pieces
  // of work, and within an utterance after every quarter second of audio
  // searched), ErrNoSpeech when nothing was recognised.
  Result<std::vector<Word>> Transcribe(const Context& ctx, int fd, uint64_t offset, uint64_t size);

 private:
  struct Decoder;
  explicit Recognizer(EngineConfig config);
  Result<Decoder*> acquire(const Context& ctx);
  void release(Decoder* d);

  EngineConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Decoder>> all_;
  std::vector<Decoder*> idle_;
};

}  // namespace tavrel::service
