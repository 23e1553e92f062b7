#include <gtest/gtest.h>

#include "fixture.hpp"
#include "store/identity.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

using namespace testing;

const char* kRange = "store: clip must satisfy 0 ≤ start < end ≤ source duration";
const char* kInvalid = "store: subtitle has invalid text or source times";

class Edit : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    emitter_ = std::make_shared<RecordingEmitter>();
    put("video.mp4", "v");
  }
  // Script cues every 5 s over 0–40 s; clip 0 = 10–20 s with cues s2, s3.
  void open(std::shared_ptr<Prober> prober, int64_t durationMs) {
    auto d = deps(emitter_, path("config"));
    d.Prober = prober;
    store_ = ProjectStore::New(d);
    auto p = model::DefaultProject(path("proj"));
    p.VideoPath = path("video.mp4");
    ASSERT_TRUE(store_->SetProject(bg_, p));
    model::Script s;
    // Cue number i starts at i * 5000 ms, so s4 is 20000–25000 and the last one, s7, ends at
    // 40000.
    for (int i = 0; i < 8; ++i) s.Segments.push_back(cue("s" + std::to_string(i), i * 5000, i * 5000 + 5000));
    ASSERT_TRUE(store_->SetScript(bg_, s));
    ASSERT_TRUE(store_->SetClips(bg_, {clip(0, 10000, 20000, {s.Segments[2], s.Segments[3]})}));
    // With 0 the workflow keeps no duration, so the first edit has to get one from the prober.
    if (durationMs > 0) {
      // The duration arrives with extraction's probe; a folder reload is the
      // public way to seed it here.
      auto w = json::Unmarshal<model::WorkflowState>(get("proj/workflow.json")).value();
      w.SourceDurationMs = durationMs;
      ASSERT_TRUE(atomicWriteJSON(path("proj/workflow.json"), w));
      ASSERT_TRUE(store_->LoadProject(bg_, path("proj")));
    }
    // Drops the setup's events, so that a test sees only what its own edit emits.
    emitter_->clear();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto clips = store_->GetClips(bg_).value();
    for (const auto& c : clips.at(0).Segments) out.push_back(c.ID);
    return out;
  }

  Context bg_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::unique_ptr<ProjectStore> store_;
};

TEST_F(Edit, Validation) {
  struct Case {
    const char* name;
    model::ClipEdit edit;
    std::string error;  // "" = accepted
  };
  const auto s2 = cue("s2", 10000, 15000), s3 = cue("s3", 15000, 20000);
  // The stored clip is 10000–20000. A blank cue outside it gets the invalid-text error, so content
  // is checked before position. A cue over 20000–21000 shares no time with the clip and is
  // refused, yet one at 30000 is accepted when the edit moves the end to 19000, because the range
  // then differs from the stored one.
  const std::vector<Case> cases = {
      {"whole source", {0, 40000, {cue("s2", 10000, 15000)}}, ""},
      {"end beyond source", {0, 40001, {s2}}, kRange},
      {"start equals end", {10000, 10000, {}}, kRange},
      {"negative start", {-1, 20000, {s2}}, kRange},
      {"blank cue outside clip", {10000, 20000, {s2, cue("x", 30000, 31000, "  \t")}}, kInvalid},
      {"no-break space only", {10000, 20000, {cue("s2", 10000, 12000, "\u00a0")}}, kInvalid},
      {"em and ideographic spaces", {10000, 20000, {cue("s2", 10000, 12000, " \u2003\u3000\n")}}, kInvalid},
      {"cue beyond source", {10000, 20000, {s2, cue("x", 39000, 40001)}}, kInvalid},
      {"cue start not before end", {10000, 20000, {cue("s2", 12000, 12000)}}, kInvalid},
      {"cue outside unchanged range", {10000, 20000, {s2, cue("far", 30000, 31000)}},
       "store: subtitle must intersect its clip"},
      {"cue touching clip end counts as outside", {10000, 20000, {s2, cue("t", 20000, 21000)}},
       "store: subtitle must intersect its clip"},
      {"cue outside after range change is dropped", {10000, 19000, {s2, cue("far", 30000, 31000)}}, ""},
      {"duplicate identity", {10000, 20000, {s2, cue("s2", 15000, 20000)}}, "store: duplicate subtitle identity"},
      {"missing identity", {10000, 20000, {s2, cue("", 15000, 20000)}}, "store: subtitle identity is required"},
      {"cue reaching beyond clip kept", {12000, 20000, {s2, s3}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An accepted edit changes clip 0, so each case starts from a newly seeded store.
    open(nullptr, 40000);
    const auto before = store_->GetSnapshot(bg_).value();
    auto r = store_->UpdateClipContent(bg_, 0, tc.edit);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(emitter_->topics(), (std::vector<std::string>{"clips:updated", "workflow:updated"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(store_->GetSnapshot(bg_).value(), before);
      EXPECT_TRUE(emitter_->events().empty());
    }
  }
  open(nullptr, 40000);
  // The range itself is valid, so the unknown index 9 is what makes this fail.
  EXPECT_TRUE(errors::Is(store_->UpdateClipContent(bg_, 9, {0, 1000, {}}).error(), ErrClipNotFound));
}

TEST_F(Edit, SourceDurationComesFromTheProber) {
  open(nullptr, 0);
  auto r = store_->UpdateClipContent(bg_, 0, {10000, 20000, {cue("s2", 10000, 15000)}});
  EXPECT_EQ(r.error().message(), "store: source duration unavailable; reselect a readable video");

  auto prober = std::make_shared<FixedProber>(40000);
  open(prober, 0);
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, {10000, 20000, {cue("s2", 10000, 15000)}}));
  EXPECT_EQ(store_->GetWorkflow(bg_)->SourceDurationMs, 40000);
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, {10000, 20000, {cue("s2", 10000, 15000)}}));
  EXPECT_EQ(prober->calls, 1);  // stored, so probed once
  // Read from disk, since the getter would also show a value held only in memory.
  EXPECT_EQ(json::Unmarshal<model::WorkflowState>(get("proj/workflow.json"))->SourceDurationMs, 40000);
}

TEST_F(Edit, WideningPullsInNewlyCoveredCuesOnly) {
  open(nullptr, 40000);
  // The user removed s3 (inside the old range) and widened 10–20 s to 10–25 s.
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, {10000, 25000, {cue("s2", 10000, 15000, "edited")}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s4"}));
  auto c = store_->GetClips(bg_)->at(0);
  EXPECT_EQ(c.Segments[0].Text, "edited");
  EXPECT_EQ(c.StartMs, 10000);
  EXPECT_EQ(c.EndMs, 25000);
  // Edited and newly covered cues alike, stored in time order.
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, {0, 30000, {cue("s4", 20000, 25000), cue("s2", 10000, 15000)}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s0", "s1", "s2", "s4", "s5"}));
}

// However the cues arrive, the clip stores, saves and announces them in
// time order; equal starts keep the order they were given in.
TEST_F(Edit, CuesAreStoredInTimeOrder) {
  struct Case {
    const char* name;
    model::ClipEdit edit;
    std::vector<std::string> want;
  };
  const auto s2 = cue("s2", 10000, 15000), s3 = cue("s3", 15000, 20000);
  const std::vector<Case> cases = {
      {"start moved earlier pulls cues in before the edited ones", {0, 20000, {s2, s3}}, {"s0", "s1", "s2", "s3"}},
      {"start earlier and end later", {3000, 27000, {s2, s3}}, {"s0", "s1", "s2", "s3", "s4", "s5"}},
      {"edited times put a cue before another", {10000, 20000, {s2, cue("s3", 10500, 11000)}}, {"s2", "s3"}},
      {"edited cues given out of order", {10000, 20000, {s3, s2}}, {"s2", "s3"}},
      {"equal starts keep the given order", {10000, 20000, {cue("b", 12000, 14000), cue("a", 12000, 13000)}}, {"b", "a"}},
      {"equal starts the other way", {10000, 20000, {cue("a", 12000, 13000), cue("b", 12000, 14000)}}, {"a", "b"}},
      {"pulled-in cue with the start of an edited one comes after it",
       {10000, 25000, {s2, cue("x", 20000, 21000)}}, {"s2", "x", "s4"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    open(nullptr, 40000);
    ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, tc.edit));
    EXPECT_EQ(ids(), tc.want);
    auto saved = json::Unmarshal<std::vector<model::Clip>>(get("proj/clips.json")).value();
    std::vector<std::string> savedIDs, eventIDs;
    for (const auto& c : saved.at(0).Segments) savedIDs.push_back(c.ID);
    EXPECT_EQ(savedIDs, tc.want);
    auto ev = emitter_->last<model::StateEvent<std::vector<model::Clip>>>("clips:updated");
    for (const auto& c : ev.Data.at(0).Segments) eventIDs.push_back(c.ID);
    EXPECT_EQ(eventIDs, tc.want);
  }
}

// Whole lists and a render's status update are ordered too, and the render
// identity is that of the stored (ordered) clip.
TEST_F(Edit, EveryWayInStoresTimeOrder) {
  open(nullptr, 40000);
  put("out.mp4", "x");
  ASSERT_TRUE(store_->SetClips(bg_, {clip(0, 0, 20000, {cue("s2", 10000, 15000), cue("s0", 0, 5000)})}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s0", "s2"}));
  auto c = store_->GetClips(bg_)->at(0);
  std::swap(c.Segments[0], c.Segments[1]);
  c.Status = "done";
  c.OutputPath = path("out.mp4");
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s0", "s2"}));
  EXPECT_FALSE(store_->GetSnapshot(bg_)->Clips.at(0).NeedsRender);
}

// A project saved before clips were kept in order: an out-of-order clip is
// ordered on load and renders again; an ordered one (every other project)
// keeps its render identity, and its stored bytes until the next change.
TEST_F(Edit, LoadOrdersOldClipsAndKeepsOrderedOnesCurrent) {
  open(nullptr, 40000);
  put("out0.mp4", "x");
  put("out1.mp4", "x");
  auto project = store_->GetProject(bg_).value();
  auto w = store_->GetWorkflow(bg_).value();
  auto rendered = [&](model::Clip c, const std::string& out) {
    c.Status = "done";
    c.OutputPath = path(out);
    c.RenderedFingerprint = renderIdentityWith(w.SourceIdentity, "", c, project);
    return c;
  };
  const std::vector<model::Clip> old = {
      rendered(clip(0, 0, 20000, {cue("s2", 10000, 15000), cue("s3", 15000, 20000), cue("s0", 0, 5000), cue("s1", 5000, 10000)}),
               "out0.mp4"),
      rendered(clip(1, 20000, 30000, {cue("s4", 20000, 25000), cue("s5", 25000, 30000)}), "out1.mp4")};
  store_.reset();
  ASSERT_TRUE(atomicWriteJSON(path("proj/clips.json"), old));
  const std::string bytes = get("proj/clips.json");
  store_ = ProjectStore::New(deps(emitter_, path("config")));
  ASSERT_TRUE(store_->LoadProject(bg_, path("proj")));

  const auto snap = store_->GetSnapshot(bg_).value();
  std::vector<std::string> first;
  for (const auto& c : snap.Clips.at(0).Segments) first.push_back(c.ID);
  EXPECT_EQ(first, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
  EXPECT_TRUE(snap.Clips.at(0).NeedsRender);
  EXPECT_EQ(snap.Clips.at(1).Segments, old[1].Segments);
  EXPECT_FALSE(snap.Clips.at(1).NeedsRender);
  EXPECT_EQ(renderIdentityWith(snap.Workflow.SourceIdentity, "", snap.Clips.at(1), snap.Project), old[1].RenderedFingerprint);
  EXPECT_EQ(get("proj/clips.json"), bytes) << "a load writes nothing";
}

TEST_F(Edit, EditOfRenderedClipNeedsRender) {
  open(nullptr, 40000);
  // The output has to exist, because a done clip whose file is gone also reports NeedsRender.
  put("out.mp4", "x");
  auto c = store_->GetClips(bg_)->at(0);
  c.Status = "done";
  c.OutputPath = path("out.mp4");
  ASSERT_TRUE(store_->UpdateClip(bg_, c));
  // Confirms that the flag starts out false, so the true seen below comes from the edit.
  ASSERT_FALSE(store_->GetSnapshot(bg_)->Clips[0].NeedsRender);
  emitter_->clear();
  ASSERT_TRUE(store_->UpdateClipContent(bg_, 0, {10000, 20000, {cue("s2", 10000, 15000, "changed")}}));
  auto ev = emitter_->last<model::StateEvent<std::vector<model::Clip>>>("clips:updated");
  EXPECT_EQ(ev.Data[0].Status, "done");
  EXPECT_TRUE(ev.Data[0].NeedsRender);
  EXPECT_EQ(ev.Data[0].OutputVersion, 1u);
}

}  // namespace
}  // namespace tavrel::store
