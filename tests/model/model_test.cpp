#include "model/model.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <cmath>
#include <climits>

namespace tavrel::model {
namespace {

// Unwraps the marshalled result so that tests can compare plain text; use it for values that are
// expected to marshal.
std::string enc(const auto& v) { return json::Marshal(v).value(); }

// Seconds become whole milliseconds with halves moving away from zero: 0.0005 s is 0.5 ms and
// gives 1, -0.0005 gives -1, and 0.0004 s is 0.4 ms and gives 0. Out-of-range values stop at the
// int64 limits and NaN gives 0, because converting such a double directly to an integer is
// undefined in C++.
TEST(Model, TargetTimeMsRoundsHalfAwayFromZero) {
  struct Case {
    double sec;
    int64_t ms;
  } cases[] = {{2.5, 2500}, {0.0005, 1}, {-0.0005, -1}, {-2.5, -2500}, {0.0004, 0}, {60, 60000},
               // Values a project file may hold: held in range, never undefined.
               {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), INT64_MAX}};
  for (const auto& c : cases) {
    ProjectData p;
    p.TargetTimeSec = c.sec;
    EXPECT_EQ(p.TargetTimeMs(), c.ms) << c.sec;
  }
}

// The indexes form a half-open range checked against the segment count passed to Valid: 0 <= start
// < end <= count. With a count of 3, the range 1 to 3 passes, 1 to 4 runs past the end, and 3 to 3
// is empty and fails. Attempts of 4 pass while 0 and 5 fail, and the language code must match in
// lower case.
TEST(Model, ScriptWarningValid) {
  const ScriptWarning ok{"translation_fallback", "language_rejected", "de", 1, 3, 2};
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so a case can change only
    // the warning it is handed.
    void (*mutate)(ScriptWarning&);
    bool want;
  } cases[] = {
      {"as is", [](ScriptWarning&) {}, true},
      {"end equals count", [](ScriptWarning& w) { w.EndIndex = 3; }, true},
      {"end past count", [](ScriptWarning& w) { w.EndIndex = 4; }, false},
      {"start equals end", [](ScriptWarning& w) { w.StartIndex = w.EndIndex; }, false},
      {"negative start", [](ScriptWarning& w) { w.StartIndex = -1; }, false},
      {"attempts 0", [](ScriptWarning& w) { w.Attempts = 0; }, false},
      {"attempts 4", [](ScriptWarning& w) { w.Attempts = 4; }, true},
      {"attempts 5", [](ScriptWarning& w) { w.Attempts = 5; }, false},
      {"capital language", [](ScriptWarning& w) { w.TargetLanguage = "DE"; }, false},
      {"empty language", [](ScriptWarning& w) { w.TargetLanguage = ""; }, false},
      {"unknown language", [](ScriptWarning& w) { w.TargetLanguage = "xx"; }, false},
      {"other code", [](ScriptWarning& w) { w.Code = "other"; }, false},
      {"other reason", [](ScriptWarning& w) { w.Reason = "timeout"; }, false},
      {"every reason", [](ScriptWarning& w) { w.Reason = "malformed_candidate"; }, true},
  };
  for (const auto& c : cases) {
    // Copied for each case, so every mutation starts from the same valid warning.
    ScriptWarning w = ok;
    c.mutate(w);
    EXPECT_EQ(w.Valid(3), c.want) << c.name;
  }
}

TEST(Model, FallbackSegmentsCountsEachCoveredSegmentOnce) {
  Script script;
  script.Segments.resize(6);
  auto fallback = [](int64_t start, int64_t end) {
    return ScriptWarning{"translation_fallback", "provider_failure", "de", start, end, 1};
  };
  struct Case {
    const char* name;
    std::vector<ScriptWarning> warnings;
    int64_t want;
  } cases[] = {
      {"none", {}, 0},
      {"one range", {fallback(1, 3)}, 2},
      {"overlapping", {fallback(0, 3), fallback(2, 4), fallback(1, 2)}, 4},
      {"touching", {fallback(0, 2), fallback(2, 4)}, 4},
      {"disjoint", {fallback(0, 1), fallback(5, 6)}, 2},
      {"invalid ones ignored", {fallback(4, 7), fallback(3, 3), ScriptWarning{"other", "provider_failure", "de", 0, 6, 1}}, 0},
      {"all", {fallback(3, 6), fallback(0, 4)}, 6},
  };
  for (const auto& c : cases) {
    script.Warnings = c.warnings;
    EXPECT_EQ(FallbackSegments(script), c.want) << c.name;
    EXPECT_EQ(AllSegmentsFellBack(script), c.want == 6) << c.name;
  }
  script.Segments.clear();
  script.Warnings.clear();
  EXPECT_FALSE(AllSegmentsFellBack(script)) << "an empty script";
}

// A position of exactly (0, 0) marks a placement still described by its anchor, which is turned
// into percentages: left or top gives 10, right or bottom gives 90, and an unnamed axis gives 50.
// So "left" becomes (10, 50), and an empty anchor becomes (50, 50). One non-zero coordinate is
// enough to keep the stored position, as (30, 0) shows.
TEST(Model, MigratePlacement) {
  struct Case {
    double x, y;
    std::string anchor;
    double wantX, wantY;
  } cases[] = {
      {0, 0, "bottom-right", 90, 90}, {0, 0, "", 50, 50}, {30, 0, "top", 30, 0},
      {0, 0, "top-left", 10, 10},     {0, 0, "middle", 50, 50}, {0, 0, "left", 10, 50},
  };
  for (const auto& c : cases) {
    ProjectData p = DefaultProject("/p");
    p.Banner.XPct = c.x;
    p.Banner.YPct = c.y;
    p.Banner.Anchor = c.anchor;
    // The margin has no influence on the migrated position: "bottom-right" still lands on 90, 90.
    p.Banner.MarginPx = 12;
    p.Subtitle.Anchor = "top";
    p.Subtitle.MarginPx = 3;
    MigratePlacement(&p);
    EXPECT_EQ(p.Banner.XPct, c.wantX) << c.anchor;
    EXPECT_EQ(p.Banner.YPct, c.wantY) << c.anchor;
    EXPECT_EQ(p.Subtitle.XPct, 50);  // (50, 50) is not (0, 0): kept
    // Anchor and margin must be cleared even when the position was kept, in both the banner and
    // the subtitle; searching the whole project text covers the two at once.
    std::string text = enc(p);
    EXPECT_EQ(text.find("anchor"), std::string::npos) << text;
    EXPECT_EQ(text.find("marginPx"), std::string::npos) << text;
  }
  // A null project is accepted; the call only has to return.
  MigratePlacement(nullptr);
}

// The folder goes into outputDir, while the name stays empty and is not taken from the last path
// element. Anchor and margin are absent here because their unset values are omitted.
TEST(Model, DefaultProjectJsonIsExact) {
  EXPECT_EQ(enc(DefaultProject("/home/u/Project-1")),
            R"({"name":"","targetTimeSec":60,"translateTo":"","videoPath":"","outputDir":"/home/u/Project-1",)"
            R"("banner":{"imagePath":"","widthPct":100,"xPct":50,"yPct":50},)"
            R"("subtitle":{"fontFamily":"Inter","fontSizePx":48,"colorHex":"#ffffff","outlineHex":"#000000","xPct":50,"yPct":50},)"
            R"("aspect":{"width":9,"height":16}})");
  // With an anchor and a margin set, both keys are written, so a legacy placement is not lost when
  // it is saved before migration.
  BannerConfig legacy{"/b.png", 40, 0, 0, "top", 8};
  EXPECT_EQ(enc(legacy), R"({"imagePath":"/b.png","widthPct":40,"xPct":0,"yPct":0,"anchor":"top","marginPx":8})");
}

TEST(Model, RecordsJsonIsExact) {
  SubtitleSegment seg{"cue-0-abc", 0, 1500, "Hi <there> & you"};
  Script script{{seg}, "en", true, {}};
  EXPECT_EQ(enc(script),
            R"({"segments":[{"id":"cue-0-abc","startMs":0,"endMs":1500,"text":"Hi \u003cthere\u003e \u0026 you"}],"language":"en","cleaned":true})");
  script.Warnings = {{"translation_fallback", "provider_failure", "de", 0, 1, 4}};
  // Cuts the text from the warnings key to the end, which also shows that the key comes last. If
  // the key were missing, substr would throw instead of comparing something unrelated.
  EXPECT_EQ(enc(script).substr(enc(script).find("\"warnings\"")),
            R"("warnings":[{"code":"translation_fallback","reason":"provider_failure","targetLanguage":"de","startIndex":0,"endIndex":1,"attempts":4}]})");

  Clip clip{3, "fp", true, 2, 1000, 61000, {seg}, "/p/rendered/clip_003.mp4", "done", ""};
  EXPECT_EQ(enc(clip),
            R"({"outputVersion":3,"renderedFingerprint":"fp","needsRender":true,"index":2,"startMs":1000,"endMs":61000,)"
            R"("segments":[{"id":"cue-0-abc","startMs":0,"endMs":1500,"text":"Hi \u003cthere\u003e \u0026 you"}],)"
            R"("outputPath":"/p/rendered/clip_003.mp4","status":"done","error":""})");

  // Idle uses -1 for "no clip", since 0 is a valid index, and writes a missing draft as null
  // rather than dropping the key.
  EXPECT_EQ(enc(IdleWorkflow()),
            R"({"automatic":false,"revision":0,"runID":"","jobID":"","mode":"idle","phase":"idle","stage":"","error":"",)"
            R"("clipIndex":-1,"extraction":{"reached":false,"hasResult":false,"stale":false},)"
            R"("splitting":{"reached":false,"hasResult":false,"stale":false},)"
            R"("rendering":{"reached":false,"hasResult":false,"stale":false},)"
            R"("sourceIdentity":"","extractionInput":"","splitInput":"","sourceDurationMs":0,"draftScript":null})");

  // An empty list is written as null, not as [], so readers of this JSON must accept null for a
  // list.
  EXPECT_EQ(enc(StateEvent<std::vector<Clip>>{7, {}}), R"({"revision":7,"data":null})");
  // The last field is left out of the initialiser to pin its default: renderedClip is -1 until a
  // clip is named.
  EXPECT_EQ(enc(JobProgress{"j", "r", 0.25, "rendering", 0.5, "rendering clips", 1}),
            R"({"jobID":"j","runID":"r","clipPct":0.25,"stage":"rendering","pct":0.5,"message":"rendering clips","clipIndex":1,"renderedClip":-1})");
  EXPECT_EQ(enc(JobTerminal{"splitting", "j", ""}), R"({"stage":"splitting","jobID":"j","runID":""})");
  EXPECT_EQ(enc(MediaInfo{12500, 1920, 1080, 29.97, true}),
            R"({"durationMs":12500,"width":1920,"height":1080,"fps":29.97,"hasAudio":true})");
  EXPECT_EQ(enc(PreviewFrame{"data:image/jpeg;base64,AA==", {720, 1280, {}, true}}),
            R"({"dataURL":"data:image/jpeg;base64,AA==","geometry":{"width":720,"height":1280,)"
            R"("subtitle":{"fontFamily":"","fontSizePx":0,"colorHex":"","outlineHex":"","xPct":0,"yPct":0},"fontFallback":true}})");
  EXPECT_EQ(enc(ToolchainSnapshot{4, "i", "downloading", 0.5, false, {true, "/f", "/p", "6.1", "path", ""}, ""}),
            R"({"revision":4,"installID":"i","phase":"downloading","pct":0.5,"indeterminate":false,)"
            R"("status":{"ready":true,"ffmpegPath":"/f","ffprobePath":"/p","version":"6.1","source":"path","reason":""},"error":""})");
  EXPECT_EQ(enc(ClipEdit{1, 2, {}}), R"({"startMs":1,"endMs":2,"segments":null})");
}

// Full and sparse input are both covered: a populated snapshot must compare equal after a round
// trip, and null or absent keys must load as empty values instead of failing.
TEST(Model, SnapshotRoundTripAndNullLists) {
  StateSnapshot s;
  s.Project = DefaultProject("/p");
  s.HasProject = true;
  s.Script = {{{"a", 0, 10, "x"}}, "en", false, {}};
  s.Clips = {Clip{0, "", false, 0, 0, 10, {{"a", 0, 10, "x"}}, "", "pending", ""}};
  s.Workflow = IdleWorkflow();
  s.Workflow.DraftScript = s.Script;
  auto back = json::Unmarshal<StateSnapshot>(enc(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);

  // Null stands for an empty list here, the reverse of what marshalling produces, and a null draft
  // becomes an empty optional. Keys that are absent, such as the project, are no error.
  auto nulls = json::Unmarshal<StateSnapshot>(R"({"script":{"segments":null,"warnings":null},"clips":null,"workflow":{"draftScript":null}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->Script.Segments.empty());
  EXPECT_TRUE(nulls->Clips.empty());
  EXPECT_FALSE(nulls->Workflow.DraftScript.has_value());
}

// Order matters as well as content, since entries are checked by position. Labels may use the
// language's own script, and lookup takes only listed codes: "nb" is a target, the related code
// "no" is not.
TEST(Model, TranslationTargetTable) {
  const auto& t = TranslateTargets();
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(enc(t.front()), R"({"code":"en","name":"English","label":"English"})");
  EXPECT_EQ(t[1].Label, "Русский");
  EXPECT_EQ(t.back().Code, "ar");
  EXPECT_TRUE(IsTranslateTarget("nb"));
  EXPECT_FALSE(IsTranslateTarget("no"));
}

}  // namespace
}  // namespace tavrel::model
