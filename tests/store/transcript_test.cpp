// The transcript the clips say: the rule over script and clips, through the
// open store and from a folder's files.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "store/persist.hpp"
#include "store/transcript.hpp"

namespace tavrel::store {
namespace {

using namespace testing;

struct Cue {
  int64_t start, end;
  std::string text;
  bool operator==(const Cue&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cue& c) { return os << c.start << "-" << c.end << " " << c.text; }

std::vector<Cue> cuesOf(const model::Script& s) {
  std::vector<Cue> out;
  for (const auto& c : s.Segments) out.push_back({c.StartMs, c.EndMs, c.Text});
  return out;
}

// a–f every 5 s over 0–30 s; clip 0 = 0–10 s {a, b}, clip 1 = 10–20 s {c, d};
// e and f lie after the last clip.
model::StateSnapshot project() {
  model::StateSnapshot s;
  s.Project = model::DefaultProject("/nowhere");
  s.HasProject = true;
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  for (int i = 0; i < 6; ++i) s.Script.Segments.push_back(cue(std::string(1, char('a' + i)), i * 5000, i * 5000 + 5000, words[i]));
  s.Script.Language = "en";
  s.Script.Cleaned = true;
  s.Script.Warnings.push_back({"translation_fallback", "r", "nb", 0, 6, 1});
  const auto& g = s.Script.Segments;
  s.Clips = {clip(0, 0, 10000, {g[0], g[1]}), clip(1, 10000, 20000, {g[2], g[3]})};
  s.Workflow = model::IdleWorkflow();
  s.Workflow.SplitInput = splitIdentity(s.Script, s.Project.TargetTimeSec);
  return s;
}

const std::vector<Cue> kScript = {{0, 5000, "alpha"},      {5000, 10000, "bravo"}, {10000, 15000, "charlie"},
                                  {15000, 20000, "delta"}, {20000, 25000, "echo"}, {25000, 30000, "foxtrot"}};

std::vector<Cue> with(std::vector<Cue> v, size_t at, Cue c) {
  v[at] = std::move(c);
  return v;
}

TEST(Transcript, ClipsOverTheScript) {
  struct Case {
    const char* name;
    std::function<void(model::StateSnapshot&)> change;
    std::vector<Cue> want;
  };
  const std::vector<Case> cases = {
      {"no edits: the script itself", [](auto&) {}, kScript},
      {"no clips: the script itself", [](auto& s) { s.Clips.clear(); }, kScript},
      {"edited text", [](auto& s) { s.Clips[1].Segments[0].Text = "CHARLIE"; }, with(kScript, 2, {10000, 15000, "CHARLIE"})},
      {"edited times, cut to the clip as it is burned in",
       [](auto& s) { s.Clips[1].Segments[1] = cue("d", 16000, 23000, "delta"); }, with(kScript, 3, {16000, 20000, "delta"})},
      {"an edit that moves a cue before another is put in time order",
       [](auto& s) { s.Clips[1].Segments[1] = cue("d", 10000, 12000, "delta"); },
       {{0, 5000, "alpha"}, {5000, 10000, "bravo"}, {10000, 15000, "charlie"}, {10000, 12000, "delta"},
        {20000, 25000, "echo"}, {25000, 30000, "foxtrot"}}},
      {"a cue removed in its clip is left out",
       [](auto& s) { s.Clips[1].Segments.pop_back(); },
       {{0, 5000, "alpha"}, {5000, 10000, "bravo"}, {10000, 15000, "charlie"}, {20000, 25000, "echo"},
        {25000, 30000, "foxtrot"}}},
      {"a cue added in a clip, in time order",
       [](auto& s) { s.Clips[0].Segments.push_back(cue("new-1", 2000, 3000, "added")); },
       {{0, 5000, "alpha"}, {2000, 3000, "added"}, {5000, 10000, "bravo"}, {10000, 15000, "charlie"},
        {15000, 20000, "delta"}, {20000, 25000, "echo"}, {25000, 30000, "foxtrot"}}},
      {"a narrowed clip leaves its dropped cue to the script",
       [](auto& s) {
         s.Clips[1].EndMs = 15000;
         s.Clips[1].Segments.pop_back();
       },
       kScript},
      {"a widened clip's pulled-in cue is the script's",
       [](auto& s) {
         s.Clips[1].EndMs = 25000;
         s.Clips[1].Segments.push_back(s.Script.Segments[4]);
         s.Clips[1].Segments[0].Text = "CHARLIE";
       },
       with(kScript, 2, {10000, 15000, "CHARLIE"})},
      {"overlapping clips: an edit wins over an unchanged copy",
       [](auto& s) {
         s.Clips[1].StartMs = 5000;
         s.Clips[1].Segments.insert(s.Clips[1].Segments.begin(), cue("b", 5000, 10000, "BRAVO"));
       },
       with(kScript, 1, {5000, 10000, "BRAVO"})},
      {"overlapping clips: an unchanged copy wins over a removal",
       [](auto& s) {
         s.Clips[0].Segments.pop_back();
         s.Clips[1].StartMs = 5000;
         s.Clips[1].Segments.insert(s.Clips[1].Segments.begin(), s.Script.Segments[1]);
       },
       kScript},
      {"overlapping clips: the first clip's edit wins",
       [](auto& s) {
         s.Clips[0].Segments[1].Text = "one";
         s.Clips[1].StartMs = 5000;
         s.Clips[1].Segments.insert(s.Clips[1].Segments.begin(), cue("b", 5000, 10000, "two"));
       },
       with(kScript, 1, {5000, 10000, "one"})},
      {"clips of a stale split say nothing",
       [](auto& s) {
         s.Clips[1].Segments[0].Text = "CHARLIE";
         s.Workflow.Splitting.Stale = true;
       },
       kScript},
      {"clips made for another script say nothing",
       [](auto& s) {
         s.Clips[1].Segments[0].Text = "CHARLIE";
         s.Workflow.SplitInput = "0123";
       },
       kScript},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = project();
    tc.change(s);
    const model::Script got = Transcript(s);
    EXPECT_EQ(cuesOf(got), tc.want);
    EXPECT_EQ(got.Language, "en");
    EXPECT_TRUE(got.Cleaned);
    EXPECT_TRUE(got.Warnings.empty());
  }
  // Unedited, the cues are the script's own, identities included.
  EXPECT_EQ(Transcript(project()).Segments, project().Script.Segments);
}

class TranscriptStore : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put("video.mp4", "v");
  }
  Context bg_;
};

// The open store, its folder read by another program, and an interrupted
// commit's journal all give the same transcript.
TEST_F(TranscriptStore, OpenStoreAndFolderAgree) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto prober = std::make_shared<FixedProber>(40000);
  auto d = deps(emitter, path("config"));
  d.Prober = prober;
  auto store = ProjectStore::New(d);
  auto p = model::DefaultProject(path("proj"));
  p.VideoPath = path("video.mp4");
  ASSERT_TRUE(store->SetProject(bg_, p));
  EXPECT_TRUE(ReadTranscript(path("proj"))->Segments.empty());
  const auto base = project();
  ASSERT_TRUE(store->SetScript(bg_, base.Script));
  ASSERT_TRUE(store->SetClips(bg_, base.Clips));
  EXPECT_EQ(cuesOf(*store->GetTranscript(bg_)), kScript);

  // Widened to 10–25 s with c edited: e comes in unchanged.
  ASSERT_TRUE(store->UpdateClipContent(bg_, 1, {10000, 25000, {cue("c", 10000, 14000, "CHARLIE"), cue("d", 15000, 20000, "delta")}}));
  const auto want = with(kScript, 2, {10000, 14000, "CHARLIE"});
  EXPECT_EQ(cuesOf(*store->GetTranscript(bg_)), want);
  EXPECT_EQ(cuesOf(*ReadTranscript(path("proj"))), want);

  // A commit cut short: the journal holds the state before it.
  const std::string journal = get("proj/clips.json");
  ASSERT_TRUE(store->UpdateClipContent(bg_, 0, {0, 10000, {cue("a", 0, 5000, "ALPHA"), cue("b", 5000, 10000, "bravo")}}));
  EXPECT_EQ(cuesOf(*ReadTranscript(path("proj"))), with(want, 0, {0, 5000, "ALPHA"}));
  auto before = store->GetSnapshot(bg_).value();
  before.Clips = json::Unmarshal<std::vector<model::Clip>>(journal).value();
  ASSERT_TRUE(atomicWriteJSON(path("proj/.commit.json"), before));
  EXPECT_EQ(cuesOf(*ReadTranscript(path("proj"))), want);

  put("proj/.commit.json", "{");
  EXPECT_EQ(ReadTranscript(path("proj")).error().message().rfind("store: decoding ", 0), 0u);
}

}  // namespace
}  // namespace tavrel::store
