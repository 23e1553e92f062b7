/*
 * Checks how a script is cut into clips whose lengths lie near a target. Hand-worked tables cover
 * Split as a whole, then the values it derives from the target, then chooseCut, which picks the
 * cue that ends a clip. Finally, generated scripts go through both Split and a plain reference
 * version, and the results must be equal. The tables and the random test share cues, which turns
 * time ranges into segments, and show, which prints clips when a comparison fails.
 */
#include "splitter/splitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "splitter/internal.hpp"

namespace tavrel::splitter {
namespace {

using model::Clip;
using model::SubtitleSegment;

// Used for cue times so close to the int64 limit that adding a 10 000 ms target to a start would
// not fit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Cues "c0", "c1", ... with the given [start, end] pairs in ms.
std::vector<SubtitleSegment> cues(std::vector<std::pair<int64_t, int64_t>> ranges) {
  std::vector<SubtitleSegment> out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // ID and text carry the position, so a cue that lands in the wrong clip shows up in the
    // comparison.
    out.push_back({.ID = "c" + std::to_string(i), .StartMs = ranges[i].first, .EndMs = ranges[i].second,
                   .Text = "text " + std::to_string(i)});
  }
  return out;
}

// Serves failure messages; the fallback text keeps an encoding error from getting in the way of
// the real one.
std::string show(const std::vector<Clip>& clips) { return json::Marshal(clips).value_or("<unencodable>"); }

// A clip as Split must produce it: cues first..last of the input, pending,
// every other field zero.
struct Want {
  // The start is given separately because it can lie before the first cue: a clip begins where the
  // previous one ended, silence included.
  int64_t startMs, endMs;
  size_t first, last;
};

std::vector<Clip> expected(const std::vector<SubtitleSegment>& segs, const std::vector<Want>& want) {
  std::vector<Clip> out;
  for (size_t k = 0; k < want.size(); ++k) {
    Clip c;
    c.Index = static_cast<int64_t>(k);
    c.StartMs = want[k].startMs;
    c.EndMs = want[k].endMs;
    // Last is inclusive, but assign takes a half-open range, hence the + 1.
    c.Segments.assign(segs.begin() + want[k].first, segs.begin() + want[k].last + 1);
    c.Status = "pending";
    out.push_back(c);
  }
  return out;
}

TEST(Split, Cases) {
  // Pointers let a case without an error leave the field null, which the loop reads as success
  // expected.
  const Error* badTarget = &ErrTargetNotPositive;
  const Error* noSegments = &ErrNoSegments;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    double targetSec;
    std::vector<Want> want;
    const Error* err = nullptr;
  };
  // A 10 s target gives a 1500 ms tolerance and a 2500 ms short-tail limit. In the first case the
  // goal is 10 000 and the end at 9000 is 1000 away, so the cut falls there. The next goal is 9000
  // + 10 000 = 19 000, which selects 20 000. In the overshoot case 5000 and 13 000 both miss the
  // window around 10 000, so the first end at or past the goal, 13 000, is taken.
  const std::vector<Case> cases = {
      {"four cues, each cut within tolerance; 9 s tail kept",
       {{0, 9000}, {9000, 20000}, {20000, 31000}, {31000, 40000}},
       10,
       {{0, 9000, 0, 0}, {9000, 20000, 1, 1}, {20000, 31000, 2, 2}, {31000, 40000, 3, 3}}},
      // 88 s lies 12 s before the 100 s goal: a 15 s tolerance would cut
      // there, the 10 s cap overshoots to the next end instead.
      {"tolerance capped at 10 s for a 100 s target", {{0, 88000}, {88000, 200000}}, 100, {{0, 200000, 0, 1}}},
      {"tie: earlier end wins",
       {{0, 9000}, {9000, 11000}, {11000, 20000}},
       10,
       {{0, 9000, 0, 0}, {9000, 20000, 1, 2}}},
      {"nearest end wins over an earlier one in tolerance",
       {{0, 8600}, {8600, 9900}, {9900, 11400}, {11400, 21000}},
       10,
       {{0, 9900, 0, 1}, {9900, 21000, 2, 3}}},
      {"2 s tail merged into previous clip", {{0, 10000}, {10000, 12000}}, 10, {{0, 12000, 0, 1}}},
      {"2.5 s tail kept", {{0, 10000}, {10000, 12500}}, 10, {{0, 10000, 0, 0}, {10000, 12500, 1, 1}}},
      {"merged tail is not checked again",
       {{0, 10000}, {10000, 11000}, {11000, 11500}},
       10,
       {{0, 11500, 0, 2}}},
      {"cues longer than the target: one clip per cue",
       {{0, 15000}, {15000, 30000}, {30000, 45000}},
       10,
       {{0, 15000, 0, 0}, {15000, 30000, 1, 1}, {30000, 45000, 2, 2}}},
      {"no end within tolerance: overshoot rather than undershoot",
       {{0, 5000}, {5000, 13000}, {13000, 25000}},
       10,
       {{0, 13000, 0, 1}, {13000, 25000, 2, 2}}},
      {"nothing reaches the goal: the rest is the last clip",
       {{0, 10000}, {10000, 13000}, {13000, 14000}},
       10,
       {{0, 10000, 0, 0}, {10000, 14000, 1, 2}}},
      {"silence between cues belongs to the following clip",
       {{1000, 10000}, {13000, 21000}, {21500, 32000}},
       10,
       {{1000, 10000, 0, 0}, {10000, 21000, 1, 1}, {21000, 32000, 2, 2}}},
      {"single cue", {{500, 3000}}, 60, {{500, 3000, 0, 0}}},
      {"many merges keep indexes dense",
       {{0, 5000}, {5000, 10000}, {10000, 15000}, {15000, 20000}, {20000, 21000}},
       10,
       {{0, 10000, 0, 1}, {10000, 21000, 2, 4}}},
      {"infinite target: one clip", {{0, 1000}, {1000, 2000}}, kInf, {{0, 2000, 0, 1}}},
      {"target beyond the ms range: one clip", {{0, 1000}, {1000, 2000}}, 1e300, {{0, 2000, 0, 1}}},
      {"cue times at the int64 limit", {{kMax - 5, kMax - 1}, {kMax - 1, kMax}}, 10, {{kMax - 5, kMax, 0, 1}}},
      {"zero target", {{0, 1000}}, 0, {}, badTarget},
      {"negative target", {{0, 1000}}, -5, {}, badTarget},
      {"NaN target", {{0, 1000}}, kNaN, {}, badTarget},
      {"target below half a millisecond", {{0, 1000}}, 0.0004, {}, badTarget},
      {"target checked before the empty script (zero)", {}, 0, {}, badTarget},
      {"target checked before the empty script (NaN)", {}, kNaN, {}, badTarget},
      {"empty script", {}, 10, {}, noSegments},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Script script{.Segments = cues(c.ranges), .Language = "en", .Cleaned = true, .Warnings = {}};
    Result<std::vector<Clip>> got = Split(script, c.targetSec);
    if (c.err) {
      // The streamed text is evaluated only when the assertion fails, that is, when there really
      // is a value to show.
      ASSERT_FALSE(got.has_value()) << show(*got);
      EXPECT_TRUE(errors::Is(got.error(), *c.err));
      // Equal text on top of errors::Is means that Split returns the error without adding context
      // to it.
      EXPECT_EQ(got.error().message(), c.err->message());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const std::vector<Clip> want = expected(script.Segments, c.want);
    EXPECT_EQ(*got, want) << "got  " << show(*got) << "\nwant " << show(want);
  }
}

TEST(Split, ErrorMessages) {
  EXPECT_EQ(ErrNoSegments.message(), "splitter: script has no segments");
  EXPECT_EQ(ErrTargetNotPositive.message(), "splitter: target time must be positive");
}

TEST(Split, DerivedValues) {
  struct Case {
    double sec;
    int64_t T, tolerance, shortTail;
  };
  // Tolerance and short tail are computed from the rounded milliseconds, not from the seconds. For
  // 0.0625 s, T is 63, so the tolerance is 9.45, rounded to 9, and the short tail 15.75, rounded
  // to 16. An infinite target is held at the int64 maximum; a quarter of that ends in .75 and
  // rounds up, hence the + 1.
  const std::vector<Case> cases = {
      {10, 10000, 1500, 2500},
      {100, 100000, 10000, 25000},           // 15 000 capped
      {66.666, 66666, 10000, 16667},         // 9999.9 rounds up to the cap; 16666.5 away from zero
      {0.0625, 63, 9, 16},                   // 62.5 ms rounds away from zero
      {0.01, 10, 2, 3},                      // 1.5 and 2.5 round away from zero
      {1.0 / 1024, 1, 0, 0},                 // 0.9765625 ms
      {0.00048828125, 0, 0, 0},              // 0.48828125 ms
      {kInf, std::numeric_limits<int64_t>::max(), 10000, std::numeric_limits<int64_t>::max() / 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_EQ(targetMs(c.sec), c.T);
    EXPECT_EQ(toleranceMs(c.T), c.tolerance);
    EXPECT_EQ(shortTailMs(c.T), c.shortTail);
  }
  // NaN gives 0, the same as a target under half a millisecond, and Split refuses both.
  EXPECT_EQ(targetMs(kNaN), 0);
}

TEST(ChooseCut, Cases) {
  struct Case {
    const char* name;
    std::vector<int64_t> ends;
    size_t from;
    int64_t goal, tolerance;
    size_t want;
  };
  // The result is a position in the list, not a time. In the first case 11 000 and 9000 are both
  // 1000 from the goal, and the smaller end at position 1 wins. With from = 1, the perfect end at
  // position 0 is out of reach, nothing later gets to 10 000, and the last position is the answer.
  const std::vector<Case> cases = {
      {"tie goes to the smaller end, not the earlier position", {11000, 9000}, 0, 10000, 1500, 1},
      {"later position nearer the goal wins", {9000, 9800, 10600}, 0, 10000, 1500, 1},
      {"distance exactly the tolerance is a candidate", {8500, 30000}, 0, 10000, 1500, 0},
      {"never before from", {10000, 3000, 4000}, 1, 10000, 1500, 2},
      {"without candidates: first end at or after the goal", {2000, 12000, 10600, 11000}, 0, 10000, 500, 1},
      {"without candidates: first at or after the goal, not the nearest", {2000, 40000, 12000}, 0, 10000, 500, 1},
      {"nothing reaches the goal: last position", {1000, 3000, 2000}, 0, 10000, 1500, 2},
      {"from at the last position", {1000, 2000}, 1, 90000, 1500, 1},
      // Out of time order: a small end after large ones must still be found.
      {"candidate after ends past the window", {50000, 60000, 9900}, 0, 10000, 1500, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SubtitleSegment> segs;
    // The cases vary nothing but the end times, since the choice of a cut depends on these.
    for (int64_t e : c.ends) segs.push_back({.ID = "", .StartMs = 0, .EndMs = e, .Text = ""});
    EXPECT_EQ(chooseCut(segs, c.from, c.goal, c.tolerance), c.want);
  }
}

// Split as written out step by step, scanning every cue each round.
std::vector<Clip> referenceSplit(const std::vector<SubtitleSegment>& segs, int64_t T) {
  // The tolerance is worked out here instead of calling toleranceMs, so a mistake there would show
  // as a difference.
  const int64_t tol = std::min<int64_t>(std::llround(T * 0.15), 10000);
  std::vector<Clip> clips;
  // Needs at least one cue, and times small enough for start + T to fit in int64; the generated
  // scripts meet both conditions.
  int64_t start = segs[0].StartMs;
  size_t i = 0;
  while (i < segs.size()) {
    const int64_t goal = start + T;
    std::optional<size_t> best;
    for (size_t j = i; j < segs.size(); ++j) {
      const int64_t d = std::llabs(segs[j].EndMs - goal);
      if (d > tol) continue;
      // The nearest end wins and a tie goes to the smaller end. If two ends are equal, the earlier
      // position stays, because neither comparison is then true.
      if (!best || d < std::llabs(segs[*best].EndMs - goal) ||
          (d == std::llabs(segs[*best].EndMs - goal) && segs[j].EndMs < segs[*best].EndMs)) {
        best = j;
      }
    }
    // The last cue is the fallback when no end is within tolerance and none reaches the goal.
    size_t e = segs.size() - 1;
    if (best) {
      e = *best;
    } else {
      for (size_t j = i; j < segs.size(); ++j) {
        if (segs[j].EndMs >= goal) {
          e = j;
          break;
        }
      }
    }
    Clip c;
    c.StartMs = start;
    c.EndMs = segs[e].EndMs;
    c.Segments.assign(segs.begin() + i, segs.begin() + e + 1);
    c.Status = "pending";
    clips.push_back(c);
    // The next clip starts at this end, not at the next cue's start, which puts any silence
    // between them into the following clip.
    start = segs[e].EndMs;
    // The cut e is at least i, so each round uses up one cue or more and the loop ends.
    i = e + 1;
  }
  // The comparison is strict: at a 10 s target a tail of 2500 ms stays and 2499 ms is merged. In a
  // shuffled script the last end can lie before its start; that negative length counts as short
  // too.
  if (clips.size() >= 2 && clips.back().EndMs - clips.back().StartMs < std::llround(T * 0.25)) {
    Clip last = clips.back();
    clips.pop_back();
    clips.back().EndMs = last.EndMs;
    clips.back().Segments.insert(clips.back().Segments.end(), last.Segments.begin(), last.Segments.end());
  }
  // Numbering waits until after the merge, when the number of clips is final.
  for (size_t k = 0; k < clips.size(); ++k) clips[k].Index = static_cast<int64_t>(k);
  return clips;
}

// The early stop of the scan must never change a cut: compare with the full
// scan on scripts in time order, with overlaps and gaps, and shuffled.
TEST(Split, MatchesFullScanOnRandomScripts) {
  // The fixed seed repeats the same scripts on each run with a given standard library, so the
  // round number in a failure message is enough to find the case again.
  std::mt19937_64 rng(20261220);
  for (int round = 0; round < 3000; ++round) {
    const int n = 1 + static_cast<int>(rng() % 60);
    const int mode = round % 3;  // 0 in order, 1 overlapping, 2 shuffled
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t t = static_cast<int64_t>(rng() % 5000);
    for (int k = 0; k < n; ++k) {
      const int64_t len = 200 + static_cast<int64_t>(rng() % 9000);
      // Stepping back by up to 2999 ms can place a short cue's end before the previous end, so
      // this mode gives ends out of order as well.
      const int64_t start = mode == 1 ? t - static_cast<int64_t>(rng() % 3000) : t;
      ranges.push_back({start, start + len});
      t = start + len + (rng() % 4 == 0 ? static_cast<int64_t>(rng() % 4000) : 0);
    }
    // Shuffled before the IDs are assigned, so c0, c1 and so on follow the new order.
    if (mode == 2) std::shuffle(ranges.begin(), ranges.end(), rng);
    // Targets run from 0.5 to 40.4 s in steps of 0.1, and n is at least 1, so Split has no reason
    // to return an error.
    const double targetSec = 0.5 + static_cast<double>(rng() % 400) / 10;

    const std::vector<SubtitleSegment> segs = cues(ranges);
    Result<std::vector<Clip>> got = Split(model::Script{.Segments = segs, .Language = "", .Cleaned = false, .Warnings = {}},
                                          targetSec);
    ASSERT_TRUE(got.has_value());
    // T comes from targetMs itself, so this comparison covers the cutting and merging;
    // DerivedValues covers the rounding of the target.
    const std::vector<Clip> want = referenceSplit(segs, targetMs(targetSec));
    ASSERT_EQ(*got, want) << "round " << round << " target " << targetSec << "\ngot  " << show(*got) << "\nwant "
                          << show(want);
  }
}

}  // namespace
}  // namespace tavrel::splitter
