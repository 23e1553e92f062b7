/*
 * Checks the plain-data layer of the speech client by exact values: times, trimmed text, JSON
 * records, error messages and script validation. Time comes first because the session tests build
 * on it, using Parse for expiry values and Format to read them back. JSON is compared as whole
 * strings, so key order, omitted fields and escaping all count as part of the wire format. The
 * validation tests start from small valid scripts and move one value across a limit, then compare
 * the exact error text.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "speech/helpers.hpp"
#include "speech/wire.hpp"

namespace tavrel::speech {
namespace {

using testing::script;
using testing::seg;
using testing::warning;

// Each accepted input goes through Parse and Format and has to come out in one normal form: UTC, a
// capital Z and no trailing zeros in the fraction.
TEST(Time, FormatsAndParsesRFC3339) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // An offset is subtracted to reach UTC: 07:40 at +02:00 becomes 05:40Z, and 00:30 at -01:00
  // becomes 01:30Z. The fraction .500 shortens to .5, .000 disappears, and a tenth digit is
  // dropped. Calendar rules apply as well, so February 29 passes in 2024 but not in 2023, and
  // second 60 is refused.
  const Case cases[] = {
      {"2026-12-20T05:40:00Z", "2026-12-20T05:40:00Z"},
      {"2026-12-20T05:40:00.123456789Z", "2026-12-20T05:40:00.123456789Z"},
      {"2026-12-20T05:40:00.500Z", "2026-12-20T05:40:00.5Z"},
      {"2026-12-20T05:40:00.000Z", "2026-12-20T05:40:00Z"},
      {"2026-12-20T07:40:00+02:00", "2026-12-20T05:40:00Z"},
      {"2026-01-01T00:30:00-01:00", "2026-01-01T01:30:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-12-20T24:00:00Z", nullptr},
      {"2026-12-20T05:40:60Z", nullptr},
      {"2026-12-20t05:40:00Z", nullptr},
      {"2026-12-20T05:40:00", nullptr},
      {"2026-12-20T05:40:00z", nullptr},
      {"2026-12-20T05:40:00.Z", nullptr},
      {"2026-12-20T05:40:00.1234567891Z", "2026-12-20T05:40:00.123456789Z"},
      {"2026-12-20T05:40:00+0200", nullptr},
      {"2026-12-20 05:40:00Z", nullptr},
      {"2026-12-20T05:40:00Z ", nullptr},
      {"", nullptr},
      // The offset applied, the time must still lie in years 0 to 9999.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-00:01", nullptr},
      {"9999-12-31T23:00:00-01:00", nullptr},
      {"0000-01-01T00:59:00+01:00", nullptr},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read the parsed value, which does not
    // exist after a failure.
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Format(), c.out) << c.in;
    // The normal form loses nothing: parsing it again gives an equal Time, down to the nanosecond.
    EXPECT_EQ(Time::Parse(t->Format()).value(), *t) << c.in;
  }
  // A default Time is the first instant of year 1, not the Unix epoch, so FromUnix(0) is an
  // ordinary time in 1970.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time::FromUnix(0).Format(), "1970-01-01T00:00:00Z");
  EXPECT_LT(Time::Parse("2026-12-20T05:40:00Z").value(), Time::Parse("2026-12-20T05:40:00.000000001Z").value());
}

// Trimming goes by Unicode white space at both ends, including characters of several UTF-8 bytes,
// and leaves the space inside "ann b" alone. Text made up of nothing else becomes empty.
TEST(WireRecords, TrimSpace) {
  EXPECT_EQ(TrimSpace("  ann\t\n"), "ann");
  EXPECT_EQ(TrimSpace("\u00a0\u3000ann b\u2003\u0085"), "ann b");
  EXPECT_EQ(TrimSpace("\u00a0"), "");
  EXPECT_EQ(TrimSpace("\u00e9t\u00e9"), "\u00e9t\u00e9");  // é is no space
  EXPECT_EQ(TrimSpace("a\u200b"), "a\u200b");               // zero width space is not white space
  EXPECT_EQ(TrimSpace(""), "");
}

// An empty warning is left out of the JSON, while an empty user name, a zero time and revision 0
// are still written.
TEST(WireRecords, SessionInfoJSON) {
  SessionInfo info{"ann", Time::Parse("2026-12-20T06:00:00.25Z").value(), 3, ""};
  EXPECT_EQ(json::Marshal(info).value(),
            R"({"username":"ann","expiresAt":"2026-12-20T06:00:00.25Z","revision":3})");
  info.Warning = "w";
  EXPECT_EQ(json::Marshal(info).value(),
            R"({"username":"ann","expiresAt":"2026-12-20T06:00:00.25Z","revision":3,"warning":"w"})");
  EXPECT_EQ(json::Marshal(SessionInfo{}).value(),
            R"({"username":"","expiresAt":"0001-01-01T00:00:00Z","revision":0})");
  EXPECT_EQ(json::Unmarshal<SessionInfo>(json::Marshal(info).value()).value(), info);
}

// Unknown keys such as "x" are ignored. The +01:00 offset moves the expiry back across the year
// boundary, from midnight on January 1, 2030 to 23:00Z on December 31, 2029.
TEST(WireRecords, SessionDecoding) {
  auto s = json::Unmarshal<Session>(R"({"token":"t","username":"u","expiresAt":"2030-01-01T00:00:00+01:00","x":1})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token, "t");
  EXPECT_EQ(s->ExpiresAt.Format(), "2029-12-31T23:00:00Z");
  EXPECT_TRUE(s->Valid(Time::Parse("2029-12-31T22:59:59Z").value()));
  // The expiry instant itself is already too late; one second earlier the session still counts as
  // valid.
  EXPECT_FALSE(s->Valid(s->ExpiresAt));

  // A null expiry decodes without error to the zero time, and such a session is not valid.
  auto missing = json::Unmarshal<Session>(R"({"token":"t","username":"u","expiresAt":null})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->ExpiresAt.IsZero());
  EXPECT_FALSE(missing->Valid());

  // A wrong JSON type or an unreadable time fails the whole decode instead of leaving the field at
  // its default.
  for (const char* bad : {R"({"expiresAt":5})", R"({"expiresAt":"tomorrow"})", R"({"token":1})"})
    EXPECT_FALSE(json::Unmarshal<Session>(bad)) << bad;

  EXPECT_EQ(json::Marshal(Login{"u", "p\"w"}).value(), R"({"username":"u","password":"p\"w"})");
  // The script has no warnings, and the expected JSON has no key for them, whereas "cleaned" is
  // written even when false.
  EXPECT_EQ(json::Marshal(ScriptRequest{script(1), "de"}).value(),
            R"({"script":{"segments":[{"id":"s1","startMs":0,"endMs":90,"text":"cue 1"}],"language":"en",)"
            R"("cleaned":false},"targetLanguage":"de"})");
}

// Follows one error from its message through wrapping to decoding; the wait hint appears once
// RetryAfter is set.
TEST(WireRecords, APIErrorMessage) {
  APIError e;
  e.Detail = {"rate_limited", "Too much traffic"};
  e.Status = 429;
  EXPECT_EQ(e.Message(), "Too much traffic");
  e.RetryAfter = 30;
  EXPECT_EQ(e.Message(), "Too much traffic (retry in 30 seconds)");
  // The %w verb keeps the APIError inside the wrapped error, so callers can still find its status
  // and code behind the added text.
  Error err = errors::Wrapf(e.ToError(), "store: transcribing: %w");
  const APIError* back = errors::As<APIError>(err);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Status, 429);
  EXPECT_EQ(back->Detail.Code, "rate_limited");
  // Code and message sit under "error" in the JSON, but the request ID sits beside it at the top
  // level.
  auto decoded = json::Unmarshal<APIError>(R"({"error":{"code":"c","message":"m"},"requestId":"r1"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Detail.Message, "m");
  EXPECT_EQ(decoded->RequestID, "r1");
}

TEST(ValidateScript, Structure) {
  struct Case {
    const char* name;
    model::Script script;
    const char* err;  // nullptr: accepted
  };
  auto with = [](std::vector<model::SubtitleSegment> segs) {
    model::Script s;
    s.Segments = std::move(segs);
    return s;
  };
  // Both limits are inclusive: 10 000 segments and an end at 3 600 000 ms pass, one more of either
  // fails. Starts and ends are each compared with the previous cue and may stay equal but not go
  // back. Overlap is therefore allowed, while 10-40 followed by 20-30 is refused because the end
  // drops from 40 to 30.
  const Case cases[] = {
      {"one segment", script(1), nullptr},
      {"10000 segments", script(10000), nullptr},
      {"no segments", script(0), "invalid segment count"},
      {"10001 segments", script(10001), "invalid segment count"},
      {"ends at one hour", with({seg("a", 0, 3'600'000, "x")}), nullptr},
      {"ends past one hour", with({seg("a", 0, 3'600'001, "x")}), "invalid script timing or text"},
      {"blank text", with({seg("a", 0, 10, " \t ")}), "invalid script timing or text"},
      {"no-break spaces only", with({seg("a", 0, 10, "\u00a0\u3000")}), "invalid script timing or text"},
      {"empty text", with({seg("a", 0, 10, "")}), "invalid script timing or text"},
      {"same starts", with({seg("a", 0, 10, "x"), seg("b", 0, 20, "y")}), nullptr},
      {"overlap moving forward", with({seg("a", 0, 100, "x"), seg("b", 50, 150, "y")}), nullptr},
      {"negative start", with({seg("a", -1, 10, "x")}), "invalid script timing or text"},
      {"empty range", with({seg("a", 10, 10, "x")}), "invalid script timing or text"},
      {"start moves back", with({seg("a", 10, 20, "x"), seg("b", 5, 30, "y")}), "invalid script timing or text"},
      {"end moves back", with({seg("a", 10, 40, "x"), seg("b", 20, 30, "y")}), "invalid script timing or text"},
  };
  for (const auto& c : cases) {
    auto r = ValidateScript(c.script);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(ValidateScript, Warnings) {
  model::Script s = script(3, "unknown");
  // With three segments an EndIndex of 3 is accepted, so it may equal the segment count; 4 is
  // refused below.
  s.Warnings = {warning("de", 0, 1), warning("de", 1, 3)};
  EXPECT_TRUE(ValidateScript(s));
  s.Language = "";
  EXPECT_TRUE(ValidateScript(s));
  // A script with warnings may have the language "unknown" or an empty one, but not a real code
  // such as "en".
  s.Language = "en";
  EXPECT_EQ(ValidateScript(s).error().message(), "warned script must not claim a target language");

  s.Language = "unknown";
  s.Warnings[1].EndIndex = 4;  // past the last segment
  // The number in the message is the zero-based position of the bad warning, here the second one.
  EXPECT_EQ(ValidateWarnings(s).error().message(), "invalid translation warning 1");
  // Language codes are case-sensitive: "EN" is refused, while "de" built the same way passes
  // below.
  s.Warnings[1] = warning("EN");
  EXPECT_EQ(ValidateWarnings(s).error().message(), "invalid translation warning 1");

  s.Warnings.assign(10'001, warning("de"));
  EXPECT_EQ(ValidateWarnings(s).error().message(), "invalid warning count");
  // Dropping one leaves exactly 10 000, the largest count accepted. The entries are identical, so
  // repeated warnings are no error.
  s.Warnings.pop_back();
  EXPECT_TRUE(ValidateWarnings(s));
  EXPECT_TRUE(ValidateWarnings(script(2, "en")));
}

}  // namespace
}  // namespace tavrel::speech
