// Clip splitter: cuts a script into clips whose lengths come as close as the
// cue boundaries allow to a target length. Cuts fall only at cue ends, so no
// cue is ever split across two clips.
//
// Pure functions: no state, no I/O, no cancellation. Safe to call from any
// number of threads at once.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::splitter {

// Fixed errors, comparable with errors::Is.
inline const Error ErrNoSegments = errors::New("splitter: script has no segments");
inline const Error ErrTargetNotPositive = errors::New("splitter: target time must be positive");

// Splits `script.Segments` (in their stored order; nothing else of the
// script is read) into clips near `targetTimeSec` seconds.
//
// The clips are contiguous and in time order: the first starts at the first
// cue's start, each next one where the previous ended, so a silence between
// two cues belongs to the clip after it. Each clip has Index 0, 1, 2 ...,
// StartMs, EndMs, copies of its cues (identities included), Status
// "pending", and every other field zero.
//
// Fails with ErrTargetNotPositive when the target is not above zero (NaN
// included) or rounds to 0 ms, checked before anything else, and with
// ErrNoSegments for a script without cues.
Result<std::vector<model::Clip>> Split(const model::Script& script, double targetTimeSec);

}  // namespace tavrel::splitter
