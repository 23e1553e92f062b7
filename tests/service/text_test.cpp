// Script cleaning and the grouping of recognised words into cues.
#include <gtest/gtest.h>

#include "service/clean.hpp"
#include "service/engine.hpp"
#include "speech/wire.hpp"

namespace tavrel::service {
namespace {

TEST(CleanText, TidiesFillersAndSentenceStartsButKeepsIdentifiersAndTimes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  so   we\twent\n home ", "So we went home"},
      {"um, so we went home, uh.", "So we went home."},
      {"Uh we met at 10:30, um, at the cafe", "We met at 10:30, at the cafe"},
      {"it works. and then? it broke! ok", "It works. And then? It broke! Ok"},
      {"iPhone sales rose. x86 builds fail. snake_case stays. 3.5 percent", "iPhone sales rose. x86 builds fail. snake_case stays. 3.5 percent"},
      {"the file is config.json, UMM. hmm", "The file is config.json."},
      {"umbrella and hummus, mmm", "Umbrella and hummus,"},
      {"um", "Um"},  // a cue of nothing but fillers keeps its text
      {"uh, um.", "Uh, um."},
      {"\"quoted.\" next", "\"quoted.\" Next"},
  };
  for (const auto& c : cases) {
    bool start = true;
    EXPECT_EQ(CleanText(c.in, start), c.want) << c.in;
  }
  // Sentence starts carry from one cue to the next.
  bool start = true;
  EXPECT_EQ(CleanText("one sentence ends here.", start), "One sentence ends here.");
  EXPECT_TRUE(start);
  EXPECT_EQ(CleanText("next begins", start), "Next begins");
  EXPECT_FALSE(start);
  EXPECT_EQ(CleanText("and goes on", start), "and goes on");
}

model::Script sample() {
  model::Script s;
  s.Segments = {{"a", 0, 900, "um hello there"}, {"b", 900, 1500, "  general  kenobi "}};
  s.Language = "en";
  return s;
}

TEST(CleanScript, KeepsIdentitiesAndTimesAndMarksTranslationFallback) {
  auto cleaned = CleanScript(sample(), "");
  ASSERT_EQ(cleaned.Segments.size(), 2u);
  EXPECT_EQ(cleaned.Segments[0], (model::SubtitleSegment{"a", 0, 900, "Hello there"}));
  EXPECT_EQ(cleaned.Segments[1], (model::SubtitleSegment{"b", 900, 1500, "general kenobi"}));
  EXPECT_TRUE(cleaned.Cleaned);
  EXPECT_EQ(cleaned.Language, "en");
  EXPECT_TRUE(cleaned.Warnings.empty());
  EXPECT_TRUE(speech::ValidateScript(cleaned));

  auto translated = CleanScript(sample(), "de");
  EXPECT_EQ(translated.Segments, cleaned.Segments);
  EXPECT_EQ(translated.Language, "unknown");
  ASSERT_EQ(translated.Warnings.size(), 1u);
  const auto& w = translated.Warnings[0];
  EXPECT_EQ(w.Code, "translation_fallback");
  EXPECT_EQ(w.Reason, "provider_failure");
  EXPECT_EQ(w.TargetLanguage, "de");
  EXPECT_EQ(w.StartIndex, 0);
  EXPECT_EQ(w.EndIndex, 2);
  EXPECT_TRUE(w.Valid(2));
  EXPECT_TRUE(speech::ValidateScript(translated));
}

TEST(CleanScript, UnicodeWhiteSpaceSeparatesWordsSoACueNeverTurnsBlank) {
  // The validator trims Unicode white space; the cleaner must split on the
  // same, or "\u3000 um" would come out as the ideographic space alone.
  const std::pair<const char*, const char*> cases[] = {
      {"\u3000 um", "Um"},
      {"\u00a0uh", "Uh"},
      {"uh\u2003so\u00a0we\u3000went", "So we went"},
      {"\u00a0\u3000", ""},  // white space alone holds no word
  };
  for (const auto& [in, want] : cases) {
    bool start = true;
    EXPECT_EQ(CleanText(in, start), want) << in;
  }
  model::Script s;
  s.Segments = {{"a", 0, 900, "\u3000 um"}, {"b", 900, 1500, "\u00a0uh"}};
  s.Language = "en";
  EXPECT_TRUE(speech::ValidateScript(s));
  EXPECT_TRUE(speech::ValidateScript(CleanScript(s, "")));
}

std::vector<Word> wordsAt(std::initializer_list<std::tuple<const char*, int64_t, int64_t>> list) {
  std::vector<Word> out;
  for (auto& [t, s, e] : list) out.push_back({t, s, e});
  return out;
}

TEST(GroupCues, CutsAtPausesLengthAndTextSize) {
  CueRules rules{600, 3000, 20};
  // A pause of 600 ms or more starts a new cue; 590 ms does not.
  auto cues = GroupCues(wordsAt({{"one", 0, 400}, {"two", 990, 1300}, {"three", 1900, 2200}}), rules, 10000);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0], (model::SubtitleSegment{"c1", 0, 1300, "one two"}));
  EXPECT_EQ(cues[1], (model::SubtitleSegment{"c2", 1900, 2200, "three"}));

  // No cue spans more than the maximum length.
  cues = GroupCues(wordsAt({{"a", 0, 1000}, {"b", 1000, 2000}, {"c", 2000, 3000}, {"d", 3000, 4000}}), rules, 10000);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].Text, "a b c");
  EXPECT_EQ(cues[1].StartMs, 3000);

  // Nor more text than allowed.
  cues = GroupCues(wordsAt({{"abcdefghij", 0, 100}, {"klmnopqrs", 100, 200}, {"t", 200, 300}}), rules, 10000);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].Text, "abcdefghij klmnopqrs");
  EXPECT_EQ(cues[1].Text, "t");

  // Times stay inside the audio and never move backwards; a word squeezed
  // to nothing at the end is dropped rather than making an empty cue.
  cues = GroupCues(wordsAt({{"x", 100, 900}, {"y", 800, 1200}, {"late", 5000, 6000}}), rules, 1100);
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_LT(cues[i].StartMs, cues[i].EndMs);
    EXPECT_LE(cues[i].EndMs, 1100);
    if (i) {
      EXPECT_GE(cues[i].StartMs, cues[i - 1].StartMs);
    }
  }
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].Text, "x y");

  EXPECT_TRUE(GroupCues({}, rules, 1000).empty());
}

}  // namespace
}  // namespace tavrel::service
