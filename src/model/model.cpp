#include "model/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::model {

int64_t ProjectData::TargetTimeMs() const {
  // The value comes from a project file: NaN is 0 and the result is held
  // in range before the conversion (out of range it would be undefined).
  const double ms = std::round(TargetTimeSec * 1000);
  // NaN is the only value that does not equal itself.
  if (!(ms == ms)) return 0;
  // As a double this literal rounds up to 2^63, one more than int64_t holds, so the comparison
  // must include equality.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

ProjectData DefaultProject(std::string outputDir) {
  ProjectData p;
  p.TargetTimeSec = 60;
  p.OutputDir = std::move(outputDir);
  p.Banner = {.ImagePath = "", .WidthPct = 100, .XPct = 50, .YPct = 50, .Anchor = "", .MarginPx = 0};
  p.Subtitle = {.FontFamily = "Inter",
                .FontSizePx = 48,
                .ColorHex = "#ffffff",
                .OutlineHex = "#000000",
                .XPct = 50,
                .YPct = 50,
                .Anchor = "",
                .MarginPx = 0};
  p.Aspect = {.Width = 9, .Height = 16};
  return p;
}

namespace {
bool byStart(const SubtitleSegment& a, const SubtitleSegment& b) { return a.StartMs < b.StartMs; }
}  // namespace

bool CuesInOrder(const std::vector<SubtitleSegment>& cues) { return std::is_sorted(cues.begin(), cues.end(), byStart); }

bool SortCues(std::vector<SubtitleSegment>& cues) {
  if (CuesInOrder(cues)) return false;
  std::stable_sort(cues.begin(), cues.end(), byStart);
  return true;
}

WorkflowState IdleWorkflow() {
  WorkflowState w;
  w.Mode = ModeIdle;
  w.Phase = PhaseIdle;
  w.ClipIndex = -1;
  return w;
}

const std::vector<TranslateTarget>& TranslateTargets() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<TranslateTarget> table = {
      {"en", "English", "English"},     {"ru", "Russian", "Русский"},   {"nb", "Norwegian", "Norsk"},
      {"de", "German", "Deutsch"},      {"fr", "French", "Français"},   {"es", "Spanish", "Español"},
      {"it", "Italian", "Italiano"},    {"pt", "Portuguese", "Português"}, {"pl", "Polish", "Polski"},
      {"tr", "Turkish", "Türkçe"},      {"zh", "Chinese", "中文"},      {"ja", "Japanese", "日本語"},
      {"ar", "Arabic", "العربية"},
  };
  return table;
}

bool IsTranslateTarget(std::string_view code) {
  const auto& t = TranslateTargets();
  return std::any_of(t.begin(), t.end(), [&](const TranslateTarget& r) { return r.Code == code; });
}

bool ScriptWarning::Valid(int64_t segmentCount) const {
  if (Code != WarningTranslationFallback) return false;
  if (std::find(std::begin(WarningReasons), std::end(WarningReasons), Reason) == std::end(WarningReasons)) return false;
  if (TargetLanguage.empty() || !IsTranslateTarget(TargetLanguage)) return false;
  // The range is half-open and not empty: with 5 segments, 4 to 5 passes, while 5 to 5 and 4 to 6
  // fail.
  if (!(0 <= StartIndex && StartIndex < EndIndex && EndIndex <= segmentCount)) return false;
  return 1 <= Attempts && Attempts <= 4;
}

int64_t FallbackSegments(const Script& script) {
  const auto n = static_cast<int64_t>(script.Segments.size());
  // Warnings opened and closed at each index: one pass over the segments
  // however many warnings (the service's answer) overlap.
  std::vector<int64_t> opened(static_cast<size_t>(n) + 1, 0);
  for (const auto& w : script.Warnings) {
    if (!w.Valid(n)) continue;
    ++opened[static_cast<size_t>(w.StartIndex)];
    --opened[static_cast<size_t>(w.EndIndex)];
  }
  int64_t covered = 0;
  int64_t open = 0;
  for (int64_t i = 0; i < n; ++i) {
    open += opened[static_cast<size_t>(i)];
    if (open > 0) ++covered;
  }
  return covered;
}

bool AllSegmentsFellBack(const Script& script) {
  return !script.Segments.empty() && FallbackSegments(script) == static_cast<int64_t>(script.Segments.size());
}

namespace {

struct AnchorPos {
  std::string_view anchor;
  double x, y;
};

constexpr AnchorPos anchorTable[] = {
    {"top-left", 10, 10},    {"top", 50, 10},    {"top-right", 90, 10},
    {"left", 10, 50},        {"center", 50, 50}, {"right", 90, 50},
    {"bottom-left", 10, 90}, {"bottom", 50, 90}, {"bottom-right", 90, 90},
};

void migrate(double& x, double& y, std::string& anchor, int64_t& margin) {
  // Only a pair of zeros counts as unset, as when the keys are missing; x 0 with y 30 is kept.
  // Anchor "top" gives 50, 10, and an empty or unknown one stays at the centre.
  if (x == 0 && y == 0) {
    x = 50;
    y = 50;
    for (const auto& row : anchorTable) {
      if (row.anchor == anchor) {
        x = row.x;
        y = row.y;
      }
    }
  }
  // Cleared even when the percentages were already set, so they alone decide the place. No table
  // row is 0, 0, so a second run changes nothing.
  anchor.clear();
  margin = 0;
}

}  // namespace

void MigratePlacement(ProjectData* project) {
  if (!project) return;
  migrate(project->Banner.XPct, project->Banner.YPct, project->Banner.Anchor, project->Banner.MarginPx);
  migrate(project->Subtitle.XPct, project->Subtitle.YPct, project->Subtitle.Anchor, project->Subtitle.MarginPx);
}

}  // namespace tavrel::model
