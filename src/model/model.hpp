// Domain records shared by the store, the media layer, the service client
// and the page. Each record has exactly one JSON form (keys and order as
// declared in its fields()), used alike in project files, event payloads
// and service results. Records are plain values; copying copies their lists.
//
// Zero values decode from missing keys: defaults that differ from zero
// (blank project, idle workflow) come from the named constructors below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tavrel::model {

using Stage = std::string;
using ClipStatus = std::string;
using Anchor = std::string;
using ToolchainPhase = std::string;

inline constexpr std::string_view StageExtraction = "extraction";
inline constexpr std::string_view StageSplitting = "splitting";
inline constexpr std::string_view StageRendering = "rendering";

inline constexpr std::string_view ClipPending = "pending";
inline constexpr std::string_view ClipRendering = "rendering";
inline constexpr std::string_view ClipDone = "done";
inline constexpr std::string_view ClipFailed = "failed";

inline constexpr std::string_view ModeIdle = "idle";
inline constexpr std::string_view ModeManual = "manual";
inline constexpr std::string_view ModeAutomatic = "automatic";

inline constexpr std::string_view PhaseIdle = "idle";
inline constexpr std::string_view PhaseWorking = "working";
inline constexpr std::string_view PhasePresenting = "presenting";
inline constexpr std::string_view PhaseCancelled = "cancelled";
inline constexpr std::string_view PhaseError = "error";

inline constexpr std::string_view ToolchainChecking = "checking";
inline constexpr std::string_view ToolchainIdle = "idle";
inline constexpr std::string_view ToolchainDownloading = "downloading";
inline constexpr std::string_view ToolchainVerifying = "verifying";
inline constexpr std::string_view ToolchainExtracting = "extracting";
inline constexpr std::string_view ToolchainReady = "ready";
inline constexpr std::string_view ToolchainCancelled = "cancelled";
inline constexpr std::string_view ToolchainError = "error";

inline constexpr std::string_view WarningTranslationFallback = "translation_fallback";
inline constexpr std::string_view WarningReasons[] = {"provider_failure", "language_rejected", "attempts_exhausted",
                                                      "verifier_malformed", "malformed_candidate"};

// Why an automatic run waits in "presenting" for the user's own decision
// instead of an automatic acknowledgement (`WorkflowState.Hold`): every line
// of the extracted script kept its original language although a translation
// was asked for.
inline constexpr std::string_view HoldTranslationFailed = "translation_failed";

struct BannerConfig {
  std::string ImagePath;
  int64_t WidthPct = 0;
  double XPct = 0;
  double YPct = 0;
  model::Anchor Anchor;
  int64_t MarginPx = 0;

  bool operator==(const BannerConfig&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("imagePath", s.ImagePath);
    v("widthPct", s.WidthPct);
    v("xPct", s.XPct);
    v("yPct", s.YPct);
    v.omitEmpty("anchor", s.Anchor);
    v.omitEmpty("marginPx", s.MarginPx);
  }
};

struct SubtitleStyle {
  std::string FontFamily;
  int64_t FontSizePx = 0;
  std::string ColorHex;
  std::string OutlineHex;
  double XPct = 0;
  double YPct = 0;
  model::Anchor Anchor;
  int64_t MarginPx = 0;

  bool operator==(const SubtitleStyle&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("fontFamily", s.FontFamily);
    v("fontSizePx", s.FontSizePx);
    v("colorHex", s.ColorHex);
    v("outlineHex", s.OutlineHex);
    v("xPct", s.XPct);
    v("yPct", s.YPct);
    v.omitEmpty("anchor", s.Anchor);
    v.omitEmpty("marginPx", s.MarginPx);
  }
};

struct Aspect {
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const Aspect&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("width", s.Width);
    v("height", s.Height);
  }
};

struct ProjectData {
  std::string Name;
  double TargetTimeSec = 0;
  std::string TranslateTo;
  std::string VideoPath;
  std::string OutputDir;
  BannerConfig Banner;
  SubtitleStyle Subtitle;
  model::Aspect Aspect;

  // TargetTimeSec in milliseconds, halves rounded away from zero.
  int64_t TargetTimeMs() const;

  bool operator==(const ProjectData&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("name", s.Name);
    v("targetTimeSec", s.TargetTimeSec);
    v("translateTo", s.TranslateTo);
    v("videoPath", s.VideoPath);
    v("outputDir", s.OutputDir);
    v("banner", s.Banner);
    v("subtitle", s.Subtitle);
    v("aspect", s.Aspect);
  }
};

// The settings of a blank project in `outputDir`.
ProjectData DefaultProject(std::string outputDir);

struct SubtitleSegment {
  std::string ID;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;

  int64_t DurationMs() const { return EndMs - StartMs; }

  bool operator==(const SubtitleSegment&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("id", s.ID);
    v("startMs", s.StartMs);
    v("endMs", s.EndMs);
    v("text", s.Text);
  }
};

// Puts cues in time order: by StartMs, cues with equal starts in the order
// given (a stable sort). A list already in order is left exactly as it is,
// so its digests, and every identity built on them, do not change. Returns
// whether anything moved.
bool SortCues(std::vector<SubtitleSegment>& cues);
// Whether SortCues would leave `cues` as they are.
bool CuesInOrder(const std::vector<SubtitleSegment>& cues);

struct ScriptWarning {
  std::string Code;
  std::string Reason;
  std::string TargetLanguage;
  int64_t StartIndex = 0;
  int64_t EndIndex = 0;
  int64_t Attempts = 0;

  // Whether the warning is well formed for a script of `segmentCount` cues.
  bool Valid(int64_t segmentCount) const;

  bool operator==(const ScriptWarning&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("code", s.Code);
    v("reason", s.Reason);
    v("targetLanguage", s.TargetLanguage);
    v("startIndex", s.StartIndex);
    v("endIndex", s.EndIndex);
    v("attempts", s.Attempts);
  }
};

struct Script {
  std::vector<SubtitleSegment> Segments;
  std::string Language;
  bool Cleaned = false;
  std::vector<ScriptWarning> Warnings;

  bool operator==(const Script&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("segments", s.Segments);
    v("language", s.Language);
    v("cleaned", s.Cleaned);
    v.omitEmpty("warnings", s.Warnings);
  }
};

struct Clip {
  uint64_t OutputVersion = 0;
  std::string RenderedFingerprint;
  bool NeedsRender = false;
  int64_t Index = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::vector<SubtitleSegment> Segments;
  std::string OutputPath;
  ClipStatus Status;
  std::string Error;

  int64_t DurationMs() const { return EndMs - StartMs; }

  bool operator==(const Clip&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("outputVersion", s.OutputVersion);
    v("renderedFingerprint", s.RenderedFingerprint);
    v("needsRender", s.NeedsRender);
    v("index", s.Index);
    v("startMs", s.StartMs);
    v("endMs", s.EndMs);
    v("segments", s.Segments);
    v("outputPath", s.OutputPath);
    v("status", s.Status);
    v("error", s.Error);
  }
};

struct ClipEdit {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::vector<SubtitleSegment> Segments;

  bool operator==(const ClipEdit&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("startMs", s.StartMs);
    v("endMs", s.EndMs);
    v("segments", s.Segments);
  }
};

struct StageState {
  bool Reached = false;
  bool HasResult = false;
  bool Stale = false;

  bool operator==(const StageState&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("reached", s.Reached);
    v("hasResult", s.HasResult);
    v("stale", s.Stale);
  }
};

struct WorkflowState {
  bool Automatic = false;
  uint64_t Revision = 0;
  std::string RunID;
  std::string JobID;
  std::string Mode;
  std::string Phase;
  model::Stage Stage;
  std::string Error;
  int64_t ClipIndex = 0;
  StageState Extraction;
  StageState Splitting;
  StageState Rendering;
  std::string SourceIdentity;
  std::string ExtractionInput;
  std::string SplitInput;
  int64_t SourceDurationMs = 0;
  std::optional<Script> DraftScript;
  // Set only while presenting a stage that needs the user's decision before
  // the run goes on (one of the Hold… values); empty otherwise, and then
  // left out of the stored form.
  std::string Hold;

  bool operator==(const WorkflowState&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("automatic", s.Automatic);
    v("revision", s.Revision);
    v("runID", s.RunID);
    v("jobID", s.JobID);
    v("mode", s.Mode);
    v("phase", s.Phase);
    v("stage", s.Stage);
    v("error", s.Error);
    v("clipIndex", s.ClipIndex);
    v("extraction", s.Extraction);
    v("splitting", s.Splitting);
    v("rendering", s.Rendering);
    v("sourceIdentity", s.SourceIdentity);
    v("extractionInput", s.ExtractionInput);
    v("splitInput", s.SplitInput);
    v("sourceDurationMs", s.SourceDurationMs);
    v("draftScript", s.DraftScript);
    v.omitEmpty("hold", s.Hold);
  }
};

// All fields zero or empty except Mode and Phase "idle" and ClipIndex -1.
WorkflowState IdleWorkflow();

struct StateSnapshot {
  ProjectData Project;
  bool HasProject = false;
  model::Script Script;
  std::vector<Clip> Clips;
  WorkflowState Workflow;
  // Project files that the last load found unreadable and kept aside
  // under a new name (full paths); only in snapshots handed to readers,
  // never in a stored file.
  std::vector<std::string> KeptFiles;
  // The project's folder is open without its lock because its file system
  // keeps none: another program could write it at the same time. Only in
  // snapshots handed to readers.
  bool Unlocked = false;

  bool operator==(const StateSnapshot&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("project", s.Project);
    v("hasProject", s.HasProject);
    v("script", s.Script);
    v("clips", s.Clips);
    v("workflow", s.Workflow);
    v.omitEmpty("keptFiles", s.KeptFiles);
    v.omitEmpty("unlocked", s.Unlocked);
  }
};

// Revisioned payload of the store's change events.
template <class T>
struct StateEvent {
  uint64_t Revision = 0;
  T Data;

  bool operator==(const StateEvent&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("revision", s.Revision);
    v("data", s.Data);
  }
};

struct JobProgress {
  std::string JobID;
  std::string RunID;
  double ClipPct = 0;
  model::Stage Stage;
  double Pct = 0;
  std::string Message;
  int64_t ClipIndex = 0;
  // The `Index` of the clip a report of an all-clips render is about
  // (ClipIndex is its position among the clips being rendered); -1 in
  // every other report.
  int64_t RenderedClip = -1;
  // A step that waits on the speech service: how long it has run, and
  // either the time it has left by the rates measured on earlier runs or
  // that it is waiting with no estimate that holds. Left out when empty.
  int64_t StepMs = 0;
  int64_t LeftMs = 0;
  bool Waiting = false;

  bool operator==(const JobProgress&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("jobID", s.JobID);
    v("runID", s.RunID);
    v("clipPct", s.ClipPct);
    v("stage", s.Stage);
    v("pct", s.Pct);
    v("message", s.Message);
    v("clipIndex", s.ClipIndex);
    v("renderedClip", s.RenderedClip);
    v.omitEmpty("stepMs", s.StepMs);
    v.omitEmpty("leftMs", s.LeftMs);
    v.omitEmpty("waiting", s.Waiting);
  }
};

struct JobTerminal {
  model::Stage Stage;
  std::string JobID;
  std::string RunID;

  bool operator==(const JobTerminal&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("stage", s.Stage);
    v("jobID", s.JobID);
    v("runID", s.RunID);
  }
};

struct MediaInfo {
  int64_t DurationMs = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double Fps = 0;
  bool HasAudio = false;

  bool operator==(const MediaInfo&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("durationMs", s.DurationMs);
    v("width", s.Width);
    v("height", s.Height);
    v("fps", s.Fps);
    v("hasAudio", s.HasAudio);
  }
};

struct RenderGeometry {
  int64_t Width = 0;
  int64_t Height = 0;
  SubtitleStyle Subtitle;
  bool FontFallback = false;

  bool operator==(const RenderGeometry&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("width", s.Width);
    v("height", s.Height);
    v("subtitle", s.Subtitle);
    v("fontFallback", s.FontFallback);
  }
};

// The subtitle style and banner a preview composes with instead of the
// stored ones (the page's placement while the user drags). Decoded with the
// same codec as a project's; out-of-range values are held in range by the
// composition exactly as a stored project's are.
struct PreviewPlacement {
  SubtitleStyle Subtitle;
  BannerConfig Banner;

  bool operator==(const PreviewPlacement&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("subtitle", s.Subtitle);
    v("banner", s.Banner);
  }
};

struct PreviewFrame {
  std::string DataURL;
  RenderGeometry Geometry;

  bool operator==(const PreviewFrame&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("dataURL", s.DataURL);
    v("geometry", s.Geometry);
  }
};

struct ToolchainStatus {
  bool Ready = false;
  std::string FFmpegPath;
  std::string FFprobePath;
  std::string Version;
  std::string Source;
  std::string Reason;

  bool operator==(const ToolchainStatus&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("ready", s.Ready);
    v("ffmpegPath", s.FFmpegPath);
    v("ffprobePath", s.FFprobePath);
    v("version", s.Version);
    v("source", s.Source);
    v("reason", s.Reason);
  }
};

struct ToolchainSnapshot {
  uint64_t Revision = 0;
  std::string InstallID;
  ToolchainPhase Phase;
  double Pct = 0;
  bool Indeterminate = false;
  ToolchainStatus Status;
  std::string Error;

  bool operator==(const ToolchainSnapshot&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("revision", s.Revision);
    v("installID", s.InstallID);
    v("phase", s.Phase);
    v("pct", s.Pct);
    v("indeterminate", s.Indeterminate);
    v("status", s.Status);
    v("error", s.Error);
  }
};

struct TranslateTarget {
  std::string Code;
  std::string Name;
  std::string Label;

  bool operator==(const TranslateTarget&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("code", s.Code);
    v("name", s.Name);
    v("label", s.Label);
  }
};

// The fixed translation target table, in display order.
const std::vector<TranslateTarget>& TranslateTargets();
// Whether `code` is the Code of a row of the table (exact, case-sensitive).
bool IsTranslateTarget(std::string_view code);

// How many segments of `script` a valid translation-fallback warning covers
// (overlapping warnings count a segment once).
int64_t FallbackSegments(const Script& script);
// A translation was asked for and not one segment of a non-empty script
// received it.
bool AllSegmentsFellBack(const Script& script);

// Turns legacy named placements of banner and subtitles into percent
// positions and clears the legacy fields. A null project is a no-op.
void MigratePlacement(ProjectData* project);

}  // namespace tavrel::model
