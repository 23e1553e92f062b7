// The transcript a project's clips say: what the script export (the page's
// Extract → Export… and `tavrel export`) writes and the Extract view shows.
//
// Contract. The result is the script's cues in source time, changed where
// the clips changed them; cues are matched by identity (`ID`):
//   - A clip cue is an edit when the script has no cue of its identity (the
//     user added it) or that cue differs in text, start or end. An edit is
//     taken as the clip burns it: cut to the clip's range, in source time.
//     A clip cue equal to the script's cue is no edit, and the script's cue
//     is taken whole even where it reaches beyond the clip.
//   - A script cue that overlaps a clip's range (half-open) while that clip
//     holds no cue of its identity was removed in that clip.
//   - Overlap of clips and script is resolved per script cue, in this order:
//     the first clip (in stored order) that edited it gives its text and
//     times; else, when some clip holds it unchanged or no clip's range
//     overlaps it, the script's cue stands; else (every clip over it removed
//     it) it is left out. A cue added in a clip is taken once per identity,
//     from the first clip that holds it. So where clips overlap, an edit
//     wins over an unchanged copy, and an unchanged copy over a removal.
//   - Clips made for another script or target length (splitting stale)
//     say nothing about this one: the script stands alone.
//   - The cues are in time order (a stable sort by start: equal starts keep
//     the script's order, added cues after the script's). Language and
//     cleaned are the script's; warnings are left out, since their cue
//     positions are those of the script's own list.
// A project whose clips hold the script's cues unchanged (no edits) has
// exactly the script's cues as its transcript.
//
// Thread safety: free of shared state.
#pragma once

#include <string>

#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::store {

model::Script Transcript(const model::StateSnapshot& snapshot);

// The transcript of the project stored in `dir`, read from its files only
// (no lock taken, nothing written, so another program may have it open):
// an interrupted commit's journal stands for the state it records, as a
// load would restore it. No script: an empty one. Fails with the reader's
// "store: reading …" / "store: decoding …" errors.
Result<model::Script> ReadTranscript(const std::string& dir);

// What a load does to stored cues before use: identities for the script's
// cues, a clip cue without one takes that of the script cue with its times
// (else its own), and every clip's cues in time order.
void settleCues(model::Script& script, std::vector<model::Clip>& clips);

}  // namespace tavrel::store
