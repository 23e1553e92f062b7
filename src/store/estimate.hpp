// How long the waiting steps of an extraction take, from what they took
// before. The rates measured on earlier runs are kept in one small JSON file
// in the configuration folder; a step's estimate is its work (seconds of
// audio, bytes, cues) over its stored rate. While no estimate holds (nothing
// measured yet, or the estimated time has run out) the step is "waiting":
// its words say how long it has been waiting instead of a count-down.
//
// The bar's fraction within a step follows the same estimate, so that the
// bar and the words always tell the same story: with time left L after E of
// the step, the step's part of the bar is filled to E / (E + L).
//
// Thread safety: plain functions and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrel::store {

// The rates file in the configuration folder.
inline constexpr std::string_view RatesFile = "stage-rates.json";

// Paces measured on earlier runs; 0 is "not measured yet".
struct StageRates {
  // Audio sent to the speech service, bytes per second.
  double UploadBytesPerSec = 0;
  // Seconds of audio the service answers per second, counted from the end
  // of the upload to its answer.
  double TranscribeAudioPerSec = 0;
  // Cues the service cleans per second.
  double CleanCuesPerSec = 0;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v.omitEmpty("uploadBytesPerSec", s.UploadBytesPerSec);
    v.omitEmpty("transcribeAudioPerSec", s.TranscribeAudioPerSec);
    v.omitEmpty("cleanCuesPerSec", s.CleanCuesPerSec);
  }
};

// The stored rates; a missing file gives none, and so does an unreadable
// or malformed one (logged at warning level: it is rewritten by the next
// measurement). Negative or non-finite values read as not measured.
StageRates LoadRates(const std::string& path);
// Replaces the file atomically (a crash leaves the old or the new one).
Result<void> SaveRates(const std::string& path, const StageRates& rates);
// A new measurement folded into a stored rate: the mean of the two, so one
// odd run moves the estimate only half way; the measurement alone when
// nothing was stored. A measurement that is not a positive finite number
// leaves the stored rate as it was.
double FoldRate(double stored, double measured);

// Where a step stands for the bar and the words.
struct StepEstimate {
  double Pct = 0;       // the job's fraction for the bar
  int64_t LeftMs = 0;   // time left by the estimate; 0 when waiting
  bool Waiting = false;
};

// The step fills the bar from `from` to `to`; it has run `elapsedMs` and
// is expected to take `expectedMs` in all (0 or less: unknown). Waiting
// when unknown (the bar stays at `from`) or once the expected time has run
// out (the bar stays at `to`, where the estimate ran out).
StepEstimate EstimateStep(double from, double to, int64_t elapsedMs, int64_t expectedMs);

// Milliseconds that `amount` takes at `perSec`; 0 when either is not a
// positive number.
int64_t ExpectedMs(double amount, double perSec);

}  // namespace tavrel::store
