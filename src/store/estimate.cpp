#include "store/estimate.hpp"

#include <algorithm>
#include <cmath>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

double measured(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

StageRates LoadRates(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) {
    log::Warn("store: stage rates unreadable; estimating without them", {{"path", path}, {"error", text.error()}});
    return {};
  }
  if (!*text) return {};
  auto rates = json::Unmarshal<StageRates>(**text);
  if (!rates) {
    log::Warn("store: stage rates malformed; estimating without them", {{"path", path}, {"error", rates.error()}});
    return {};
  }
  rates->UploadBytesPerSec = measured(rates->UploadBytesPerSec);
  rates->TranscribeAudioPerSec = measured(rates->TranscribeAudioPerSec);
  rates->CleanCuesPerSec = measured(rates->CleanCuesPerSec);
  return *rates;
}

Result<void> SaveRates(const std::string& path, const StageRates& rates) {
  if (auto dir = fs::dirName(path); !dir.empty()) TRY(fs::mkdirAll(dir));
  return atomicWriteJSON(path, rates);
}

double FoldRate(double stored, double m) {
  stored = measured(stored);
  m = measured(m);
  if (m == 0) return stored;
  return stored == 0 ? m : (stored + m) / 2;
}

int64_t ExpectedMs(double amount, double perSec) {
  if (!(amount > 0) || !(perSec > 0) || !std::isfinite(amount / perSec)) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(std::llround(amount / perSec * 1000)));
}

StepEstimate EstimateStep(double from, double to, int64_t elapsedMs, int64_t expectedMs) {
  StepEstimate e;
  elapsedMs = std::max<int64_t>(0, elapsedMs);
  if (expectedMs <= 0) {
    e.Pct = from;
    e.Waiting = true;
    return e;
  }
  if (elapsedMs >= expectedMs) {
    e.Pct = to;
    e.Waiting = true;
    return e;
  }
  e.LeftMs = expectedMs - elapsedMs;
  e.Pct = from + (to - from) * static_cast<double>(elapsedMs) / static_cast<double>(expectedMs);
  return e;
}

}  // namespace tavrel::store
