// Versions, the update URL rule, the cache folder name and the release
// record's JSON form.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {
namespace {

// ParseStrict wants a complete version, while ParseLoose also takes shortened or prefixed ones.
// Comparisons go through ParseLoose, so full and short forms can be mixed in one table.
TEST(SemVer, StrictLooseAndPrecedence) {
  for (const char* ok : {"1.3.0", "0.0.1", "1.3.1-rc.1", "1.3.1+build.5", "10.20.30-alpha-1.beta+x"})
    EXPECT_TRUE(ParseStrict(ok)) << ok;
  // Each entry breaks one rule: nothing at all, too few or too many numbers, a leading v, a
  // leading zero in a number ("01") or in a numeric pre-release part ("-01"), an empty number, a
  // letter as a number, or a "-" or "+" with nothing after it.
  for (const char* bad : {"", "1.3", "v1.3.0", "1.3.0.1", "01.3.0", "1.3.0-", "1.3.0-01", "1..0", "1.3.x", "1.3.0+"})
    EXPECT_FALSE(ParseStrict(bad)) << bad;
  // The loose form allows v or V in front and may leave out the minor and patch numbers, so "V2"
  // parses.
  for (const char* ok : {"v1.4", "V2", "1.4", "v1.3.1-beta"}) EXPECT_TRUE(ParseLoose(ok)) << ok;

  struct C {
    const char *a, *b;
    int want;
  };
  // Numbers compare as numbers: 1.10.0 beats 1.9.9 although its text sorts lower, and beta.2 comes
  // before beta.11. A pre-release ranks below its release, a shorter list below the longer one it
  // begins, and a numeric part below a word. Build data after "+" does not count, so +a equals +b.
  for (const C& c : {C{"1.3.0", "1.3.0", 0}, C{"1.3.1", "1.3.0", 1}, C{"1.10.0", "1.9.9", 1},
                     C{"1.3.0-rc.1", "1.3.0", -1}, C{"1.3.0-alpha", "1.3.0-alpha.1", -1},
                     C{"1.3.0-alpha.1", "1.3.0-alpha.beta", -1}, C{"1.3.0-beta.2", "1.3.0-beta.11", -1},
                     C{"1.3.0+a", "1.3.0+b", 0}, C{"v1.4", "1.3.0", 1}, C{"2", "1.99.99", 1}}) {
    int got = Compare(ParseLoose(c.a).value(), ParseLoose(c.b).value());
    // Only the sign of Compare matters here; the subtraction turns any positive result into 1 and
    // any negative one into -1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
}

TEST(AllowedURL, OnlyHTTPSUnderUpdateOnTheOriginHost) {
  // The port is part of the origin, so the same host without :8443 is refused below.
  const std::string origin = "https://updates.example:8443/update/manifest.json";
  struct C {
    const char* url;
    bool ok;
  };
  // The path is judged after decoding: %75 is "u", so /%75pdate/ passes, and %2e%2e is "..", so it
  // fails like the plain form. An encoded slash or backslash is refused even without dots, as in
  // a%2Fb, and so are broken escapes such as %zz or a cut-off %2.
  for (const C& c : {C{"https://updates.example:8443/update/app.bin", true},
                     C{"https://updates.example:8443/update/a/b?x=1", true},
                     C{"http://updates.example:8443/update/app.bin", false},
                     C{"https://updates.example/update/app.bin", false},
                     C{"https://other.example:8443/update/app.bin", false},
                     C{"https://user@updates.example:8443/update/app.bin", false},
                     C{"https://updates.example:8443/downloads/app.bin", false},
                     C{"https://updates.example:8443/update", false},
                     C{"https://updates.example:8443/update/../secret", false},
                     C{"https://updates.example:8443/update/a\\b", false},
                     // Escapes are read as the server reads them.
                     C{"https://updates.example:8443/update/my%20app.bin", true},
                     C{"https://updates.example:8443/%75pdate/app.bin", true},
                     C{"https://updates.example:8443/update/%2e%2e/secret", false},
                     C{"https://updates.example:8443/update/%2E%2E/secret", false},
                     C{"https://updates.example:8443/update/.%2e/secret", false},
                     C{"https://updates.example:8443/update/a/%2e%2e", false},
                     C{"https://updates.example:8443/update/..", false},
                     C{"https://updates.example:8443/update/x%5c..%5csecret", false},
                     C{"https://updates.example:8443/update/x%5C..%5Csecret", false},
                     C{"https://updates.example:8443/update/..%2fsecret", false},
                     C{"https://updates.example:8443/update/a%2Fb", false},
                     C{"https://updates.example:8443/update/a%zz", false},
                     C{"https://updates.example:8443/update/a%2", false},
                     C{"", false}}) {
    EXPECT_EQ(AllowedURL(origin, c.url), c.ok) << c.url;
  }
  // An empty origin permits nothing, even a URL that would pass with the origin above.
  EXPECT_FALSE(AllowedURL("", "https://updates.example:8443/update/x"));
}

TEST(CacheDir, DerivesFromTheExecutablePath) {
  const std::string a = CacheDir("/home/u/.config", "/opt/tavrel/tavrel");
  EXPECT_EQ(a, fs::join(fs::join(fs::join("/home/u/.config", "Tavrel"), "updates"),
                        Sha256Hex("/opt/tavrel/tavrel").substr(0, 24)));
  EXPECT_NE(a, CacheDir("/home/u/.config", "/opt/tavrel2/tavrel"));
}

TEST(UpdateRelease, JsonFormOmitsEmptyFields) {
  UpdateRelease r;
  r.version = "1.4.0";
  r.artifact.filename = "tavrel";
  r.metadata[std::string(kArtifactURLKey)] = json::Value("https://h/update/tavrel");
  // The whole text is compared, so key order counts too. An unset publishedAt is still written, as
  // the year 1 time, while the zero size, provider and verification are left out.
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"version":"1.4.0","publishedAt":"0001-01-01T00:00:00Z","artifact":{"filename":"tavrel"},)"
            R"("metadata":{"endpoint.artifact.url":"https://h/update/tavrel"}})");
  r.verification = Verification{"sha256", "AAAA", "", ""};
  r.provider = "tavrel-cache";
  r.artifact.size = 5;
  auto text = json::Marshal(r).value();
  auto back = json::Unmarshal<UpdateRelease>(text).value();
  // Writing the parsed record again must give the same text, which catches a field lost or changed
  // on the way in or out.
  EXPECT_EQ(json::Marshal(back).value(), text);
  EXPECT_NE(text.find(R"("verification":{"digestAlgo":"sha256","digest":"AAAA"})"), std::string::npos);
}

TEST(ValidTime, RFC3339) {
  // Up to nine fractional digits and a numeric offset are accepted, as is the year 1 time that an
  // unset publishedAt produces.
  for (const char* ok : {"2026-12-20T05:40:00Z", "2026-12-20T05:40:00.123456789+01:00", "0001-01-01T00:00:00Z"})
    EXPECT_TRUE(ValidTime(ok)) << ok;
  // A date alone, month 13 and a time without an offset all fail.
  for (const char* bad : {"", "2026-12-20", "2026-13-01T00:00:00Z", "2026-12-20T05:40:00", "yesterday"})
    EXPECT_FALSE(ValidTime(bad)) << bad;
}

}  // namespace
}  // namespace tavrel::updates
