// Building blocks of Split, exposed for tests. Times are integer
// milliseconds; positions index the segment list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.hpp"

namespace tavrel::splitter {

// The target in ms: seconds × 1000 rounded half away from zero. Values
// beyond the int64 range saturate; NaN gives 0.
int64_t targetMs(double targetTimeSec);
// Distance from the goal within which a cue end may be cut at: T × 0.15
// rounded half away from zero, at most 10 000 ms.
int64_t toleranceMs(int64_t T);
// A final clip shorter than this is merged into the one before it: T × 0.25
// rounded half away from zero.
int64_t shortTailMs(int64_t T);

// suffixMinEnd(s)[i] is the smallest EndMs of s[i..]; chooseCut uses it to
// stop scanning once no later cue can matter.
std::vector<int64_t> suffixMinEnd(std::span<const model::SubtitleSegment> segments);

// The position (>= from) of the cue whose end is cut at for a clip aiming to
// end at `goal`: among the cues from `from` on whose end lies within
// `tolerance` of the goal, the nearest one, the earlier end on a tie;
// without one, the first cue ending at or after the goal; without that, the
// last cue. `from` must be a valid position.
//
// The result is that of scanning every cue from `from` to the end; the scan
// stops early once `minEndFrom` shows that no later cue ends close enough,
// so on cues in time order it reads little more than the clip's own cues.
// `minEndFrom` has one entry per segment, each at most the smallest EndMs
// from that position on (suffixMinEnd gives the tightest such bound).
size_t chooseCut(std::span<const model::SubtitleSegment> segments, size_t from, int64_t goal,
                 int64_t tolerance, std::span<const int64_t> minEndFrom);
// As above, computing the suffix minima itself.
size_t chooseCut(std::span<const model::SubtitleSegment> segments, size_t from, int64_t goal,
                 int64_t tolerance);

// Cuts the whole list greedily: each clip aims at its own start + T. Clips
// carry StartMs, EndMs, their cues and Status "pending"; Index is left 0.
std::vector<model::Clip> greedyClips(std::span<const model::SubtitleSegment> segments, int64_t T,
                                     int64_t tolerance);

// Merges the last clip into the one before it when it is shorter than
// shortTailMs(T). Done once: a merged tail is not checked again.
std::vector<model::Clip> mergeShortTail(std::vector<model::Clip> clips, int64_t T);

}  // namespace tavrel::splitter
