#include "store/transcript.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/fs.hpp"
#include "store/identity.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

bool overlaps(int64_t aStart, int64_t aEnd, int64_t bStart, int64_t bEnd) { return aStart < bEnd && bStart < aEnd; }

bool sameCue(const model::SubtitleSegment& a, const model::SubtitleSegment& b) {
  return a.StartMs == b.StartMs && a.EndMs == b.EndMs && a.Text == b.Text;
}

// `cue` as `clip` burns it, in source time; nullopt when nothing is left.
std::optional<model::SubtitleSegment> asBurned(const model::SubtitleSegment& cue, const model::Clip& clip) {
  model::SubtitleSegment out = cue;
  out.StartMs = std::max(cue.StartMs, clip.StartMs);
  out.EndMs = std::min(cue.EndMs, clip.EndMs);
  if (!(out.StartMs < out.EndMs)) return std::nullopt;
  return out;
}

bool splittingStale(const model::StateSnapshot& s) {
  const auto& w = s.Workflow;
  if (w.Splitting.Stale) return true;
  // What a load finds (clips made for another script or target).
  return !w.SplitInput.empty() && w.SplitInput != splitIdentity(s.Script, s.Project.TargetTimeSec);
}

}  // namespace

model::Script Transcript(const model::StateSnapshot& snapshot) {
  const model::Script& script = snapshot.Script;
  model::Script out;
  out.Language = script.Language;
  out.Cleaned = script.Cleaned;
  if (snapshot.Clips.empty() || splittingStale(snapshot)) {
    out.Segments = script.Segments;
    model::SortCues(out.Segments);
    return out;
  }

  std::map<std::string, const model::SubtitleSegment*> byID;
  for (const auto& cue : script.Segments) {
    if (!cue.ID.empty()) byID.emplace(cue.ID, &cue);
  }
  std::map<std::string, model::SubtitleSegment> edited;  // first clip's edit per script cue
  std::set<std::string> held;                            // held unchanged by some clip
  std::vector<model::SubtitleSegment> added;
  std::set<std::string> addedIDs;
  for (const auto& clip : snapshot.Clips) {
    for (const auto& cue : clip.Segments) {
      auto it = byID.find(cue.ID);
      if (it != byID.end() && sameCue(cue, *it->second)) {
        held.insert(cue.ID);
        continue;
      }
      auto burned = asBurned(cue, clip);
      if (!burned) continue;
      if (it != byID.end()) {
        edited.emplace(cue.ID, std::move(*burned));
      } else if (cue.ID.empty() || addedIDs.insert(cue.ID).second) {
        added.push_back(std::move(*burned));
      }
    }
  }

  for (const auto& cue : script.Segments) {
    if (auto e = edited.find(cue.ID); !cue.ID.empty() && e != edited.end()) {
      out.Segments.push_back(e->second);
      continue;
    }
    bool removed = false;
    if (cue.ID.empty() || !held.contains(cue.ID)) {
      for (const auto& clip : snapshot.Clips) {
        if (overlaps(cue.StartMs, cue.EndMs, clip.StartMs, clip.EndMs)) {
          removed = true;
          break;
        }
      }
    }
    if (!removed) out.Segments.push_back(cue);
  }
  out.Segments.insert(out.Segments.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  model::SortCues(out.Segments);
  return out;
}

void settleCues(model::Script& script, std::vector<model::Clip>& clips) {
  assignSegmentIDs(script.Segments);
  // The first script cue of each (start, end), made only when some clip cue
  // lacks an identity: one pass over the script instead of one per cue.
  std::map<std::pair<int64_t, int64_t>, const std::string*> byTimes;
  bool indexed = false;
  for (auto& clip : clips) {
    for (auto& cue : clip.Segments) {
      if (!cue.ID.empty()) continue;
      if (!indexed) {
        for (const auto& sc : script.Segments) byTimes.try_emplace({sc.StartMs, sc.EndMs}, &sc.ID);
        indexed = true;
      }
      if (auto it = byTimes.find({cue.StartMs, cue.EndMs}); it != byTimes.end()) cue.ID = *it->second;
    }
    assignSegmentIDs(clip.Segments);
    model::SortCues(clip.Segments);
  }
}

Result<model::Script> ReadTranscript(const std::string& dir) {
  model::StateSnapshot s;
  if (auto j = TRY(readJSONFile<model::StateSnapshot>(fs::join(dir, std::string(CommitFile))))) {
    s = std::move(*j);
  } else {
    if (auto p = TRY(readJSONFile<model::ProjectData>(fs::join(dir, std::string(ProjectFile))))) s.Project = std::move(*p);
    if (auto sc = TRY(readJSONFile<model::Script>(fs::join(dir, std::string(ScriptFile))))) s.Script = std::move(*sc);
    if (auto c = TRY(readJSONFile<std::vector<model::Clip>>(fs::join(dir, std::string(ClipsFile))))) s.Clips = std::move(*c);
    if (auto w = TRY(readJSONFile<model::WorkflowState>(fs::join(dir, std::string(WorkflowFile))))) {
      s.Workflow = std::move(*w);
    }
  }
  settleCues(s.Script, s.Clips);
  return Transcript(s);
}

}  // namespace tavrel::store
