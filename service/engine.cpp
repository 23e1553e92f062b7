#include "service/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include "base/fs.hpp"

namespace tavrel::service {

namespace {

constexpr int64_t kRate = 16000;
constexpr size_t kFrame = 160;  // 10 ms, the decoder's frame
constexpr size_t kPauseFrames = 30;       // 300 ms of quiet ends an utterance
constexpr size_t kLeadFrames = 30;        // quiet kept before speech
constexpr size_t kMaxUtterance = 20 * kRate;
constexpr double kMinRms = 120;
// Frames searched between two looks at the context: 0.25 s of audio, about
// 30 ms of decoding, so a stop lands within one block whatever the speech.
constexpr int32 kSearchBlock = 25;

// The library keeps process-wide logging state; decoders are created one at
// a time.
std::mutex initMu;

struct Utterance {
  size_t index = 0;
  int64_t startSample = 0;
  std::vector<int16_t> samples;
};

std::string plainWord(const char* w) {
  std::string s(w ? w : "");
  // The dictionary marks further pronunciations with a number: "read(2)" becomes "read". A word
  // starting with the bracket is kept, since cutting it would leave nothing.
  if (auto p = s.find('('); p != std::string::npos && p > 0 && s.back() == ')') s.resize(p);
  return s;
}

bool isFiller(const std::string& w) {
  return w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+';
}

}  // namespace

struct Recognizer::Decoder {
  ps_decoder_t* ps = nullptr;
  cmd_ln_t* config = nullptr;
  fe_t* fe = nullptr;    // this decoder's own front end (the library's stays unused)
  cmn_t* cmn = nullptr;  // whole-utterance mean normalisation, done here
  ~Decoder() {
    if (cmn) cmn_free(cmn);
    if (fe) fe_free(fe);
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
  // Words of one utterance with times relative to its first sample, or
  // nothing once the context ends.
  //
  // The utterance's cepstra are computed and mean-normalised at once (as the
  // library does for a whole utterance), then searched in blocks of
  // kSearchBlock frames with a look at the context between blocks. Feeding
  // raw samples in blocks instead would switch the library to running
  // normalisation and change what is recognised; the search itself gives the
  // same words whether frames come at once or in blocks.
  std::optional<std::vector<Word>> decode(const Context& ctx, const std::vector<int16_t>& samples) {
    std::vector<Word> out;
    if (samples.empty()) return out;
    const int32 width = fe_get_output_size(fe);
    size_t left = samples.size();
    int32 frames = 0;
    if (fe_process_frames(fe, nullptr, &left, nullptr, &frames, nullptr) < 0 || frames < 0) return out;
    std::unique_ptr<mfcc_t*, void (*)(mfcc_t**)> cep(
        static_cast<mfcc_t**>(ckd_calloc_2d(static_cast<size_t>(frames) + 1, static_cast<size_t>(width), sizeof(mfcc_t))),
        [](mfcc_t** p) { ckd_free_2d(p); });
    const int16* data = samples.data();
    left = samples.size();
    fe_start_utt(fe);
    if (fe_process_frames(fe, &data, &left, cep.get(), &frames, nullptr) < 0) return out;
    int32 tail = 0;
    fe_end_utt(fe, cep.get()[frames], &tail);
    frames += tail;
    if (frames <= 0) return out;
    ::cmn(cmn, cep.get(), 0, frames);

    if (ps_start_utt(ps) < 0) return out;
    for (int32 at = 0; at < frames; at += kSearchBlock) {
      if (ctx.Done()) {
        ps_end_utt(ps);
        return std::nullopt;
      }
      ps_process_cep(ps, cep.get() + at, std::min(kSearchBlock, frames - at), FALSE, FALSE);
    }
    ps_end_utt(ps);
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      std::string w = plainWord(ps_seg_word(seg));
      if (isFiller(w)) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      out.push_back({std::move(w), int64_t{sf} * 10, int64_t{std::max(ef, sf)} * 10 + 10});
    }
    return out;
  }
};

Result<std::unique_ptr<Recognizer>> Recognizer::Create(const EngineConfig& config) {
  for (const char* f : {"/en-us/mdef", "/en-us.lm.bin", "/cmudict-en-us.dict"}) {
    if (!fs::exists(config.modelDir + f))
      return Fail(errors::Errorf("speech model missing: {}{} (install pocketsphinx-en-us)", config.modelDir, f));
  }
  std::unique_ptr<Recognizer> r(new Recognizer(config));
  // Decoders of one process share state inside the library: two decoding at
  // once change each other's results. One decoder therefore serves every
  // request in turn; reading and cutting still overlap with decoding.
  r->config_.decoders = 1;
  // One decoder now, so a broken model is found at start-up.
  auto d = TRY(r->acquire(Context::Background()));
  r->release(d);
  return r;
}

Recognizer::Recognizer(EngineConfig config) : config_(std::move(config)) {}
Recognizer::~Recognizer() = default;

Result<Recognizer::Decoder*> Recognizer::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!idle_.empty()) {
      Decoder* d = idle_.back();
      idle_.pop_back();
      return d;
    }
    if (all_.size() < static_cast<size_t>(config_.decoders)) {
      auto d = std::make_unique<Decoder>();
      Decoder* raw = d.get();
      all_.push_back(std::move(d));  // counted now so no other thread overshoots
      lock.unlock();
      bool ok;
      {
        std::lock_guard init(initMu);
        std::string hmm = config_.modelDir + "/en-us", lm = config_.modelDir + "/en-us.lm.bin",
                    dict = config_.modelDir + "/cmudict-en-us.dict";
        raw->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                  dict.c_str(), "-logfn", "/dev/null", "-remove_silence", "no", "-maxhmmpf", "3000",
                                  // Each utterance is normalised on its own, so a
                                  // result never depends on what the decoder heard
                                  // before (live normalisation carries over).
                                  "-cmn", "batch", nullptr);
        raw->ps = raw->config ? ps_init(raw->config) : nullptr;
        if (raw->ps) {
          // Normalisation is done in decode over the whole utterance; the
          // library's would run again, block by block.
          ps_get_feat(raw->ps)->cmn = CMN_NONE;
          raw->fe = fe_init_auto_r(raw->config);
          if (raw->fe) raw->cmn = cmn_init(fe_get_output_size(raw->fe));
        }
        ok = raw->ps && raw->fe && raw->cmn;
      }
      lock.lock();
      if (ok) return raw;
      std::erase_if(all_, [&](const auto& p) { return p.get() == raw; });
      cv_.notify_all();
      return Fail(errors::Errorf("speech decoder could not be created from {}", config_.modelDir));
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Recognizer::release(Decoder* d) {
  std::lock_guard lock(mu_);
  idle_.push_back(d);
  cv_.notify_all();
}

Result<std::vector<Word>> Recognizer::Transcribe(const Context& ctx, int fd, uint64_t offset, uint64_t size) {
  // Utterances flow from this thread (reading and cutting) to the workers
  // (decoding) through a short queue; results are joined in order.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Utterance> queue;
  bool readDone = false;
  std::optional<Error> failure;
  std::vector<std::vector<Word>> results;
  const size_t maxQueued = static_cast<size_t>(config_.decoders) * 2;

  auto stopped = [&] { return failure.has_value() || ctx.Done(); };

  auto worker = [&] {
    auto got = acquire(ctx);
    if (!got) {
      std::lock_guard lock(mu);
      if (!failure) failure = got.error();
      cv.notify_all();
      return;
    }
    Decoder* d = *got;
    for (;;) {
      Utterance u;
      {
        std::unique_lock lock(mu);
        while (queue.empty() && !readDone && !stopped()) cv.wait_for(lock, std::chrono::milliseconds(100));
        if (stopped() || queue.empty()) break;
        u = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      auto decoded = d->decode(ctx, u.samples);
      if (!decoded) break;  // the context ended mid-utterance
      auto words = std::move(*decoded);
      const int64_t baseMs = u.startSample * 1000 / kRate;
      for (auto& w : words) {
        w.startMs += baseMs;
        w.endMs += baseMs;
      }
      std::lock_guard lock(mu);
      if (results.size() <= u.index) results.resize(u.index + 1);
      results[u.index] = std::move(words);
    }
    release(d);
  };

  std::vector<std::jthread> workers;
  size_t next = 0;
  auto submit = [&](std::vector<int16_t> samples, int64_t start) -> bool {
    if (workers.empty()) workers.emplace_back(worker);
    std::unique_lock lock(mu);
    while (queue.size() >= maxQueued && !stopped()) {
      // Busy decoders: lend more of them to this file while the pool allows.
      if (workers.size() < static_cast<size_t>(config_.decoders)) {
        lock.unlock();
        workers.emplace_back(worker);
        lock.lock();
        continue;
      }
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (stopped()) return false;
    queue.push_back({next++, start, std::move(samples)});
    cv.notify_all();
    return true;
  };

  // Cutting state.
  std::vector<int16_t> utt;
  int64_t uttStart = 0;
  bool hasSpeech = false;
  size_t voiced = 0, quietRun = 0;
  double speechLevel = 2000;
  std::vector<double> frameRms;  // per frame of `utt`
  std::optional<Error> readErr;

  auto emitUtterance = [&](size_t frames) -> bool {
    size_t n = std::min(utt.size(), frames * kFrame);
    std::vector<int16_t> part(utt.begin(), utt.begin() + static_cast<std::ptrdiff_t>(n));
    utt.erase(utt.begin(), utt.begin() + static_cast<std::ptrdiff_t>(n));
    frameRms.erase(frameRms.begin(), frameRms.begin() + static_cast<std::ptrdiff_t>(std::min(frames, frameRms.size())));
    int64_t start = uttStart;
    uttStart += static_cast<int64_t>(n);
    return submit(std::move(part), start);
  };

  std::vector<int16_t> block(kRate);  // one second
  std::vector<int16_t> carry;
  uint64_t pos = 0;
  bool ok = true;
  while (ok && pos < size) {
    if (ctx.Done()) break;
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size() * 2, size - pos));
    ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset + pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      readErr = errors::Errorf("read audio: {}", n < 0 ? std::strerror(errno) : "unexpected end of file");
      break;
    }
    pos += static_cast<uint64_t>(n);
    size_t samples = static_cast<size_t>(n) / 2;
    carry.insert(carry.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(samples));
    const bool last = pos >= size;
    size_t used = 0;
    while (ok && (carry.size() - used >= kFrame || (last && used < carry.size()))) {
      size_t len = std::min(kFrame, carry.size() - used);
      double sum = 0;
      for (size_t i = 0; i < len; ++i) sum += double(carry[used + i]) * carry[used + i];
      double rms = std::sqrt(sum / static_cast<double>(len));
      utt.insert(utt.end(), carry.begin() + static_cast<std::ptrdiff_t>(used),
                 carry.begin() + static_cast<std::ptrdiff_t>(used + len));
      frameRms.push_back(rms);
      used += len;

      const double threshold = std::max(kMinRms, 0.08 * speechLevel);
      if (rms >= threshold) {
        speechLevel = 0.98 * speechLevel + 0.02 * rms;
        quietRun = 0;
        if (++voiced >= 5) hasSpeech = true;
      } else {
        ++quietRun;
      }
      if (!hasSpeech) {
        if (quietRun > 0) voiced = 0;
        // Keep only a short lead-in of quiet before speech starts.
        if (frameRms.size() > kLeadFrames + 5) {
          size_t drop = frameRms.size() - kLeadFrames - 5;
          utt.erase(utt.begin(), utt.begin() + static_cast<std::ptrdiff_t>(drop * kFrame));
          frameRms.erase(frameRms.begin(), frameRms.begin() + static_cast<std::ptrdiff_t>(drop));
          uttStart += static_cast<int64_t>(drop * kFrame);
        }
        continue;
      }
      if (quietRun >= kPauseFrames) {
        ok = emitUtterance(frameRms.size());
        hasSpeech = false;
        voiced = 0;
      } else if (utt.size() >= kMaxUtterance) {
        // Cut at the quietest frame of the last 40 %.
        size_t from = frameRms.size() * 6 / 10, best = from;
        for (size_t i = from; i < frameRms.size(); ++i)
          if (frameRms[i] < frameRms[best]) best = i;
        ok = emitUtterance(best + 1);
      }
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (ok && !readErr && !ctx.Done() && hasSpeech && !utt.empty()) emitUtterance(frameRms.size());

  {
    std::lock_guard lock(mu);
    readDone = true;
    if (readErr && !failure) failure = *readErr;
    cv.notify_all();
  }
  workers.clear();  // joins

  if (auto err = ctx.Err()) return Fail(*err);
  if (failure) return Fail(*failure);
  std::vector<Word> words;
  for (auto& r : results) words.insert(words.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  if (words.empty()) return Fail(ErrNoSpeech);
  return words;
}

// A word joins the open cue unless the pause, the cue's length or its text size would break a
// rule. The word that opens a cue is not checked, so an overlong one still gets its own.
std::vector<model::SubtitleSegment> GroupCues(const std::vector<Word>& words, const CueRules& rules,
                                              int64_t limitMs) {
  std::vector<model::SubtitleSegment> cues;
  model::SubtitleSegment cur;
  bool open = false;
  int64_t lastEnd = 0, lastStart = 0;
  auto close = [&] {
    if (!open) return;
    cur.ID = "c" + std::to_string(cues.size() + 1);
    cues.push_back(std::move(cur));
    cur = {};
    open = false;
  };
  for (const auto& w : words) {
    if (w.startMs >= limitMs) continue;  // past the end of the audio
    int64_t start = std::clamp<int64_t>(w.startMs, 0, limitMs);
    int64_t end = std::clamp<int64_t>(w.endMs, start, limitMs);
    // Times never move backwards, so cues stay in order.
    start = std::max(start, lastStart);
    end = std::max(end, lastEnd);
    // With maxCueChars 40, a cue of 35 bytes takes a word of 4 (35 + 1 + 4 = 40) but not one of 5.
    // A pause of exactly pauseMs splits; a length of exactly maxCueMs does not.
    if (open && (start - cur.EndMs >= rules.pauseMs || end - cur.StartMs > rules.maxCueMs ||
                 cur.Text.size() + 1 + w.text.size() > rules.maxCueChars))
      close();
    if (!open) {
      cur.StartMs = start;
      cur.Text = w.text;
      open = true;
    } else {
      cur.Text += " " + w.text;
    }
    cur.EndMs = end;
    lastStart = start;
    lastEnd = end;
  }
  close();
  // A cue must end after it starts; words squeezed against the limit may not.
  std::erase_if(cues, [](const auto& c) { return c.EndMs <= c.StartMs; });
  // Dropped cues leave gaps in the numbering, so the ids are given again from c1.
  for (size_t i = 0; i < cues.size(); ++i) cues[i].ID = "c" + std::to_string(i + 1);
  return cues;
}

}  // namespace tavrel::service
