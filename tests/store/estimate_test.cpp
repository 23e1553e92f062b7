// Estimates of the waiting steps, and the rates file they come from.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"
#include "store/estimate.hpp"

namespace tavrel::store {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;

TEST(Estimate, CountsDownFromTheMeasuredPaceAndWaitsOnceItRunsOut) {
  struct Case {
    const char* name;
    int64_t elapsedMs, expectedMs;
    double pct;
    int64_t leftMs;
    bool waiting;
  };
  const Case cases[] = {
      {"no history: waiting, the bar at the step's start", 4000, 0, 0.45, 0, true},
      {"no history, negative expectation", 10, -5, 0.45, 0, true},
      {"history, at the start", 0, 40000, 0.45, 40000, false},
      {"history, a quarter in", 10000, 40000, 0.55, 30000, false},
      {"history, almost done", 39000, 40000, 0.84, 1000, false},
      {"stalled past the estimate: waiting, not a negative count-down", 250000, 40000, 0.85, 0, true},
      {"exactly run out", 40000, 40000, 0.85, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StepEstimate e = EstimateStep(0.45, 0.85, c.elapsedMs, c.expectedMs);
    EXPECT_NEAR(e.Pct, c.pct, 1e-9);
    EXPECT_EQ(e.LeftMs, c.leftMs);
    EXPECT_EQ(e.Waiting, c.waiting);
    EXPECT_GE(e.LeftMs, 0);
    if (!e.Waiting) {
      // The bar and the words agree: the step's share of the bar that is
      // filled is the share of its time that has passed.
      EXPECT_NEAR((e.Pct - 0.45) / 0.4, double(c.elapsedMs) / double(c.elapsedMs + e.LeftMs), 1e-9);
    }
  }
  EXPECT_EQ(ExpectedMs(3600, 12), 300000) << "an hour of audio at 12 s per second";
  EXPECT_EQ(ExpectedMs(0, 12), 0);
  EXPECT_EQ(ExpectedMs(10, 0), 0);
  EXPECT_EQ(ExpectedMs(10, std::nan("")), 0);
}

TEST(Estimate, FoldingAMeasurement) {
  EXPECT_EQ(FoldRate(0, 8), 8) << "the first measurement alone";
  EXPECT_EQ(FoldRate(8, 4), 6) << "half way to a new one";
  EXPECT_EQ(FoldRate(8, 0), 8);
  EXPECT_EQ(FoldRate(8, -1), 8);
  EXPECT_EQ(FoldRate(8, INFINITY), 8);
  EXPECT_EQ(FoldRate(-3, 5), 5);
}

class Rates : public TempDirTest {};

TEST_F(Rates, WrittenAtomicallyAndReadBackAndAnythingDamagedIsIgnored) {
  const std::string file = path("config/tavrel/" + std::string(RatesFile));
  EXPECT_EQ(LoadRates(file).TranscribeAudioPerSec, 0) << "no file yet";

  StageRates r;
  r.UploadBytesPerSec = 3.5e7;
  r.TranscribeAudioPerSec = 6.25;
  r.CleanCuesPerSec = 1200;
  ASSERT_TRUE(SaveRates(file, r)) << "the folder is made when missing";
  const StageRates back = LoadRates(file);
  EXPECT_EQ(back.UploadBytesPerSec, 3.5e7);
  EXPECT_EQ(back.TranscribeAudioPerSec, 6.25);
  EXPECT_EQ(back.CleanCuesPerSec, 1200);
  for (const auto& entry : stdfs::directory_iterator(stdfs::path(file).parent_path())) {
    EXPECT_EQ(entry.path().filename().string(), std::string(RatesFile)) << "a temporary file was left";
  }

  for (const char* damaged : {"", "{not json", "[1,2]", R"({"transcribeAudioPerSec":"fast"})",
                              R"({"transcribeAudioPerSec":-4,"cleanCuesPerSec":1e999})"}) {
    SCOPED_TRACE(damaged);
    put("config/tavrel/" + std::string(RatesFile), damaged);
    const StageRates got = LoadRates(file);
    EXPECT_EQ(got.TranscribeAudioPerSec, 0);
    EXPECT_EQ(got.CleanCuesPerSec, 0);
    // A damaged file is replaced by the next measurement.
    ASSERT_TRUE(SaveRates(file, r));
    EXPECT_EQ(LoadRates(file).TranscribeAudioPerSec, 6.25);
  }
}

}  // namespace
}  // namespace tavrel::store
