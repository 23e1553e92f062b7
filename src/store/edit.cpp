// Validated edits of one clip's range and cues.
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

// Half-open: touching ends do not overlap.
bool overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd) { return aStart < bEnd && bStart < aEnd; }

}  // namespace

// Checks the whole edit against the source duration, builds the new cue list aside, and changes
// the clip only after every check has passed.
Result<void> ProjectStore::UpdateClipContent(const Context& ctx, int64_t index, const model::ClipEdit& edit) {
  return commit(ctx, {"clips:updated"}, [&](model::StateSnapshot& next) -> Result<void> {
    const int64_t pos = indexOfClip(next.Clips, index);
    if (pos < 0) return Fail(ErrClipNotFound);

    int64_t D = next.Workflow.SourceDurationMs;
    // A duration found by probing is stored in the same snapshot as the edit.
    if (D <= 0 && deps_.Prober) {
      auto info = TRY(deps_.Prober->Probe(ctx, next.Project.VideoPath));
      D = info.DurationMs;
      next.Workflow.SourceDurationMs = D;
    }
    if (D <= 0) return Fail(errors::New("store: source duration unavailable; reselect a readable video"));
    if (!(0 <= edit.StartMs && edit.StartMs < edit.EndMs && edit.EndMs <= D)) {
      return Fail(errors::New("store: clip must satisfy 0 ≤ start < end ≤ source duration"));
    }

    model::Clip& clip = next.Clips[size_t(pos)];
    // The old range is copied now because the cue merge below still needs it.
    const int64_t oldStart = clip.StartMs, oldEnd = clip.EndMs;
    const bool rangeChanged = edit.StartMs != oldStart || edit.EndMs != oldEnd;
    std::vector<model::SubtitleSegment> result;
    std::set<std::string> seen;

    for (const auto& cue : edit.Segments) {
      if (isBlank(cue.Text) || cue.StartMs < 0 || cue.StartMs >= cue.EndMs || cue.EndMs > D) {
        return Fail(errors::New("store: subtitle has invalid text or source times"));
      }
      // Cues are kept whole, not trimmed: for a clip of 1000 to 5000, a cue of 4500 to 6000 stays
      // as it is. One of 5000 to 6000 only touches the end; it is dropped if the range moved and
      // refused if it did not.
      if (overlaps(cue.StartMs, cue.EndMs, edit.StartMs, edit.EndMs)) {
        if (cue.ID.empty()) return Fail(errors::New("store: subtitle identity is required"));
        if (!seen.insert(cue.ID).second) return Fail(errors::New("store: duplicate subtitle identity"));
        result.push_back(cue);
      } else if (!rangeChanged) {
        return Fail(errors::New("store: subtitle must intersect its clip"));
      }
    }

    if (rangeChanged) {
      for (const auto& cue : next.Script.Segments) {
        if (seen.contains(cue.ID)) continue;
        if (!overlaps(cue.StartMs, cue.EndMs, edit.StartMs, edit.EndMs)) continue;
        // Growing 1000-5000 to 1000-8000 brings in a script cue at 6000-7000. One at 3000-4000
        // that the edit lacks was already within the old range, so its absence counts as a
        // deletion and it is not brought back.
        if (overlaps(cue.StartMs, cue.EndMs, oldStart, oldEnd)) continue;
        seen.insert(cue.ID);
        result.push_back(cue);
      }
    }

    clip.StartMs = edit.StartMs;
    clip.EndMs = edit.EndMs;
    // Edited cues, then the newly covered ones; commit puts them in time
    // order (equal starts keep this order) before anything stores them.
    clip.Segments = std::move(result);
    log::Info("store: clip content saved", {{"index", index}, {"startMs", edit.StartMs}, {"endMs", edit.EndMs}});
    return {};
  });
}

}  // namespace tavrel::store
