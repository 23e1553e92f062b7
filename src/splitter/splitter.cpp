/*
 * Cuts a cue list into clips in one greedy pass, then folds a short last clip into its neighbour
 * and numbers the result. Each clip's goal is its start plus the target length, and the cue end
 * chosen for it becomes the next clip's start, so a deviation in one clip is not carried into the
 * next one's length. The smallest end from each position on is computed once per pass and lets
 * every search stop early. Arithmetic on cue times saturates or is widened, so extreme values do
 * not overflow.
 */
#include "splitter/splitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "splitter/internal.hpp"

namespace tavrel::splitter {
namespace {

constexpr int64_t kMaxToleranceMs = 10000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Half away from zero, saturating at the int64 range; NaN gives 0.
int64_t roundMs(double x) {
  // Tested first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(x)) return 0;
  // The largest int64 has no exact double, so the bound is 2^63 itself, the first value that no
  // longer fits.
  if (x >= 9223372036854775808.0) return kInt64Max;  // 2^63
  if (x <= -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(std::round(x));
}

// Cue times come from files and the page; neither the goal nor a distance
// may overflow on extreme values.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

uint64_t distance(int64_t a, int64_t b) {
  // Subtracting as unsigned is exact even between the two int64 extremes, where a signed
  // difference would overflow.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

int64_t targetMs(double targetTimeSec) { return roundMs(targetTimeSec * 1000); }

// A T of 60000 gives 9000; a T of 120000 would give 18000 and is held at 10000.
int64_t toleranceMs(int64_t T) { return std::min(roundMs(static_cast<double>(T) * 0.15), kMaxToleranceMs); }

int64_t shortTailMs(int64_t T) { return roundMs(static_cast<double>(T) * 0.25); }

std::vector<int64_t> suffixMinEnd(std::span<const model::SubtitleSegment> segments) {
  std::vector<int64_t> minEnd(segments.size());
  int64_t m = kInt64Max;
  // Runs backwards so that each entry builds on the one after it: ends 3000, 5000, 4000 give 3000,
  // 4000, 4000.
  for (size_t i = segments.size(); i-- > 0;) {
    m = std::min(m, segments[i].EndMs);
    minEnd[i] = m;
  }
  return minEnd;
}

size_t chooseCut(std::span<const model::SubtitleSegment> segments, size_t from, int64_t goal,
                 int64_t tolerance, std::span<const int64_t> minEndFrom) {
  const uint64_t tol = static_cast<uint64_t>(std::max<int64_t>(tolerance, 0));
  std::optional<size_t> best;
  uint64_t bestDist = 0;
  std::optional<size_t> firstAtOrAfterGoal;

  for (size_t j = from; j < segments.size(); ++j) {
    // Every cue from j on ends past goal + tolerance: none of them is a
    // candidate, and j itself ends after the goal.
    if (minEndFrom[j] > goal && distance(minEndFrom[j], goal) > tol) {
      if (!firstAtOrAfterGoal) firstAtOrAfterGoal = j;
      break;
    }
    const int64_t end = segments[j].EndMs;
    if (!firstAtOrAfterGoal && end >= goal) firstAtOrAfterGoal = j;
    const uint64_t d = distance(end, goal);
    if (d > tol) continue;
    // With goal 10000 and tolerance 1500, ends 9000 and 11000 are both 1000 away and 9000 wins in
    // either order. Between equal ends the first cue stays.
    if (!best || d < bestDist || (d == bestDist && end < segments[*best].EndMs)) {
      best = j;
      bestDist = d;
    }
  }
  if (best) return *best;
  // Nothing was within tolerance: for goal 10000 and tolerance 1500, ends 4000 and 15000 lead to
  // the cut at 15000, a clip that is too long rather than too short.
  if (firstAtOrAfterGoal) return *firstAtOrAfterGoal;
  return segments.size() - 1;
}

size_t chooseCut(std::span<const model::SubtitleSegment> segments, size_t from, int64_t goal,
                 int64_t tolerance) {
  const std::vector<int64_t> minEnd = suffixMinEnd(segments);
  return chooseCut(segments, from, goal, tolerance, minEnd);
}

std::vector<model::Clip> greedyClips(std::span<const model::SubtitleSegment> segments, int64_t T,
                                     int64_t tolerance) {
  std::vector<model::Clip> clips;
  if (segments.empty()) return clips;
  const std::vector<int64_t> minEnd = suffixMinEnd(segments);

  int64_t start = segments.front().StartMs;
  size_t i = 0;
  while (i < segments.size()) {
    // The result is never below i, so each round takes at least one cue and the loop ends. With T
    // = 10000, tolerance 1500, start 0 and ends 4000, 9500, 13000, 19000, the goals 10000 and
    // 19500 cut at 9500 and 19000.
    const size_t e = chooseCut(segments, i, saturatingAdd(start, T), tolerance, minEnd);
    model::Clip clip;
    clip.StartMs = start;
    clip.EndMs = segments[e].EndMs;
    clip.Segments.assign(segments.begin() + static_cast<ptrdiff_t>(i),
                         segments.begin() + static_cast<ptrdiff_t>(e) + 1);
    clip.Status = std::string(model::ClipPending);
    clips.push_back(std::move(clip));
    start = segments[e].EndMs;
    i = e + 1;
  }
  return clips;
}

std::vector<model::Clip> mergeShortTail(std::vector<model::Clip> clips, int64_t T) {
  if (clips.size() < 2) return clips;
  model::Clip& last = clips.back();
  // Widened because the difference of two int64 times may not fit in 64 bits.
  const __int128 length = static_cast<__int128>(last.EndMs) - last.StartMs;
  // For T = 10000 the limit is 2500: a tail of 2400 is merged, one of 2500 stays.
  if (length >= shortTailMs(T)) return clips;

  model::Clip& prev = clips[clips.size() - 2];
  prev.EndMs = last.EndMs;
  prev.Segments.insert(prev.Segments.end(), std::make_move_iterator(last.Segments.begin()),
                       std::make_move_iterator(last.Segments.end()));
  // Must come last, since `last` refers to the element removed here.
  clips.pop_back();
  return clips;
}

Result<std::vector<model::Clip>> Split(const model::Script& script, double targetTimeSec) {
  // Written as a negation so that NaN is refused too.
  if (!(targetTimeSec > 0)) return Fail(ErrTargetNotPositive);
  if (script.Segments.empty()) return Fail(ErrNoSegments);
  const int64_t T = targetMs(targetTimeSec);
  // A positive target can still round to nothing: 0.0004 s is 0.4 ms, which becomes 0.
  if (T <= 0) return Fail(ErrTargetNotPositive);

  std::vector<model::Clip> clips = mergeShortTail(greedyClips(script.Segments, T, toleranceMs(T)), T);
  // Numbered after the merge, so the indexes match the final list.
  for (size_t k = 0; k < clips.size(); ++k) clips[k].Index = static_cast<int64_t>(k);
  return clips;
}

}  // namespace tavrel::splitter
