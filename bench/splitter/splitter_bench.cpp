// Splitting time against the cue count. Split must stay linear: the run
// prints the ratio of 10 000 to 1 000 cues (near 10 when linear), beside the
// same ratio for a cutter that scans every remaining cue each round, which
// grows with the square of the count.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "splitter/internal.hpp"
#include "splitter/splitter.hpp"

namespace {

using tavrel::model::Script;
using tavrel::model::SubtitleSegment;

constexpr double kTargetSec = 60;

// A transcript: cues of 1-6 s with an occasional pause, each with a line of text.
Script makeScript(int n) {
  std::mt19937_64 rng(42);
  Script s;
  s.Language = "en";
  int64_t t = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t len = 1000 + static_cast<int64_t>(rng() % 5000);
    s.Segments.push_back({.ID = "cue-" + std::to_string(i), .StartMs = t, .EndMs = t + len,
                          .Text = "and this is what the speaker said in cue number " + std::to_string(i)});
    t += len + (rng() % 5 == 0 ? static_cast<int64_t>(rng() % 1500) : 0);
  }
  return s;
}

void BM_Split(benchmark::State& state) {
  const Script script = makeScript(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto clips = tavrel::splitter::Split(script, kTargetSec);
    if (!clips) state.SkipWithError(clips.error().message().c_str());
    benchmark::DoNotOptimize(clips);
  }
  state.counters["per_cue"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// Reference: the same clips with the scan never stopped early (every suffix
// minimum reported as the lowest time), i.e. every remaining cue read for
// every clip; the cues are copied into clips as Split does.
void BM_FullScan(benchmark::State& state) {
  namespace sp = tavrel::splitter;
  const Script script = makeScript(static_cast<int>(state.range(0)));
  const std::vector<SubtitleSegment>& segs = script.Segments;
  const std::vector<int64_t> noStop(segs.size(), std::numeric_limits<int64_t>::min());
  const int64_t T = sp::targetMs(kTargetSec);
  const int64_t tol = sp::toleranceMs(T);
  for (auto _ : state) {
    std::vector<tavrel::model::Clip> clips;
    int64_t start = segs.front().StartMs;
    for (size_t i = 0; i < segs.size();) {
      const size_t e = sp::chooseCut(segs, i, start + T, tol, noStop);
      tavrel::model::Clip& c = clips.emplace_back();
      c.StartMs = start;
      c.EndMs = segs[e].EndMs;
      c.Segments.assign(segs.begin() + static_cast<ptrdiff_t>(i), segs.begin() + static_cast<ptrdiff_t>(e) + 1);
      c.Status = "pending";
      start = segs[e].EndMs;
      i = e + 1;
    }
    benchmark::DoNotOptimize(clips);
  }
  state.counters["per_cue"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_Split)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Console output plus the real time of each run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio(const std::string& family) const {
    auto small = times_.find(family + "/1000");
    auto large = times_.find(family + "/10000");
    if (small == times_.end() || large == times_.end() || small->second <= 0) return;
    std::printf("%s: 10000 vs 1000 cues time ratio %.2f (linear ~10)\n", family.c_str(),
                large->second / small->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("BM_Split");
  reporter.printRatio("BM_FullScan");
  benchmark::Shutdown();
  return 0;
}
