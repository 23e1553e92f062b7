#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "base/crypto.hpp"
#include "fixture.hpp"
#include "store/digests.hpp"
#include "store/identity.hpp"

namespace tavrel::store {
namespace {

using namespace testing;

class Identity : public TempDirTest {};

stdfs::file_time_type wholeSecond(stdfs::file_time_type t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}
#ifdef _WIN32
constexpr auto kSmallestTimeStep = std::chrono::seconds(1);
#else
constexpr auto kSmallestTimeStep = std::chrono::microseconds(1);
#endif

TEST_F(Identity, FileIdentityCases) {
  auto s = ProjectStore::New({});
  put("a.bin", "hello");
  EXPECT_EQ(s->fileIdentity("").value(), "");
  EXPECT_EQ(s->fileIdentity(path("nope.mp4")).value(), "missing:" + path("nope.mp4"));
  EXPECT_EQ(s->fileIdentity(path("a.bin")).value(), Sha256Hex("hello"));
  // Exists but cannot be read as a file (works as root too).
  stdfs::create_directories(dir_ / "adir");
  EXPECT_FALSE(s->fileIdentity(path("adir")).has_value());
}

TEST_F(Identity, CacheTrustsSizeAndModificationTime) {
  auto s = ProjectStore::New({});
  put("v.mp4", "aaaa");
  const std::string p = path("v.mp4");
  // A whole second: the C runtime of Windows sets times in seconds only.
  const auto modified = wholeSecond(stdfs::last_write_time(p));
  stdfs::last_write_time(p, modified);
  ASSERT_EQ(s->fileIdentity(p).value(), Sha256Hex("aaaa"));

  // Same size, modification time put back: the cached identity stays.
  put("v.mp4", "bbbb");
  stdfs::last_write_time(p, modified);
  EXPECT_EQ(s->fileIdentity(p).value(), Sha256Hex("aaaa"));
  // A fresh store has its own cache.
  EXPECT_EQ(ProjectStore::New({})->fileIdentity(p).value(), Sha256Hex("bbbb"));

  // Touching the modification time forces a rehash.
  stdfs::last_write_time(p, modified + kSmallestTimeStep);
  EXPECT_EQ(s->fileIdentity(p).value(), Sha256Hex("bbbb"));
}

// Digests remembered across runs: a store of a later run takes the digest
// from the cache file while stat says the same of the file, and hashes
// again when anything of it changed.
TEST_F(Identity, DigestsOfEarlierRunsAreTrustedOnlyForTheSameFile) {
  const std::string cache = path("cache/identities.json");
  Deps deps;
  deps.DigestCacheFile = cache;
  put("v.mp4", "aaaa");
  const std::string p = path("v.mp4");
  stdfs::last_write_time(p, wholeSecond(stdfs::last_write_time(p)));
  ASSERT_EQ(ProjectStore::New(deps)->fileIdentity(p).value(), Sha256Hex("aaaa"));
  ASSERT_TRUE(stdfs::exists(cache));
#ifndef _WIN32  // permission bits
  EXPECT_EQ(stdfs::status(path("cache")).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif

  // A digest planted in the file is what a later run reports: it did not
  // read the video.
  const std::string planted(64, 'e');
  auto text = fs::readFile(cache).value();
  const size_t at = text.find(Sha256Hex("aaaa"));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 64, planted);
  put("cache/identities.json", text);
  EXPECT_EQ(ProjectStore::New(deps)->fileIdentity(p).value(), planted);
  EXPECT_EQ(ProjectStore::New({})->fileIdentity(p).value(), Sha256Hex("aaaa"));  // no cache file: hashed

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"same size, modification time put back", [&] {
         const auto modified = stdfs::last_write_time(p);
         put("v.mp4", "bbbb");
         stdfs::last_write_time(p, modified);  // the change time still moves
       }, Sha256Hex("bbbb")},
      {"other size", [&] { put("v.mp4", "ccccc"); }, Sha256Hex("ccccc")},
      {"replaced by another file", [&] {
         put("w.mp4", "dddd");
         ASSERT_EQ(os::Rename(path("w.mp4"), p), 0);
       }, Sha256Hex("dddd")},
      {"damaged cache file", [&] { put("cache/identities.json", "[{\"path\": 7"); }, Sha256Hex("dddd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(ProjectStore::New(deps)->fileIdentity(p).value(), c.want);
    EXPECT_EQ(ProjectStore::New(deps)->fileIdentity(p).value(), c.want);  // and now from the cache
  }

  // The file stays bounded, the least recently used going first.
  DigestFile many(cache);
  os::FileInfo st;
  ASSERT_EQ(os::Stat(p, &st), 0);
  const FileStamp stamp = FileStamp::Of(st);
  for (size_t i = 0; i < DigestFile::kMaxEntries + 40; ++i) many.Put(path("f" + std::to_string(i)), stamp, planted);
  DigestFile reread(cache);
  EXPECT_FALSE(reread.Find(path("f0"), stamp));
  EXPECT_EQ(reread.Find(path("f" + std::to_string(DigestFile::kMaxEntries + 39)), stamp), planted);
  EXPECT_LE(json::Parse(fs::readFile(cache).value()).value().asArray().size(), DigestFile::kMaxEntries);
}

// The digests below were computed from the JSON text shown, with
// sha256sum, not with this code: an encoder change cannot pass unnoticed.
TEST(Digest, IsByteStable) {
  model::Script script;
  script.Segments = {{"s1", 0, 1500, "Hi <you> & me"}};
  script.Language = "en";
  script.Cleaned = true;
  EXPECT_EQ(json::Marshal(script).value(),
            R"({"segments":[{"id":"s1","startMs":0,"endMs":1500,"text":"Hi \u003cyou\u003e \u0026 me"}],)"
            R"("language":"en","cleaned":true})");
  EXPECT_EQ(digest(script), "3ec5e395b8d7660d23a934b91982e735800050fca7985d91fff11bdb000d057b");

  model::ProjectData p = model::DefaultProject("/out");
  p.Subtitle.YPct = 12.5;
  p.Aspect = {1080, 1920};
  model::Clip c = testing::clip(7, 1000, 2500);
  // {"Version":"render-v2","Source":"abc","Banner":"","Destination":"/out","Start":1000,"End":2500,
  //  "Segments":null,"Style":{"fontFamily":"Inter","fontSizePx":48,"colorHex":"#ffffff",
  //  "outlineHex":"#000000","xPct":50,"yPct":12.5},"BannerConfig":{"imagePath":"","widthPct":100,
  //  "xPct":50,"yPct":50},"Aspect":{"width":1080,"height":1920}}
  EXPECT_EQ(renderIdentityWith("abc", "", c, p), "0cca5a55ec67c760fe3737fef3ac7827a37563e3acd077adec674d779f7ce3e7");
  EXPECT_EQ(ProjectStore::New({})->renderIdentity("abc", c, p), renderIdentityWith("abc", "", c, p));
}

TEST(Digest, CueIdentity) {
  // sha256('{"id":"","startMs":0,"endMs":1000,"text":"a"}') = cb91a8427121…
  std::vector<model::SubtitleSegment> segs(5, model::SubtitleSegment{"", 0, 1000, "a"});
  segs[1].ID = "keep-me";
  assignSegmentIDs(segs);
  EXPECT_EQ(segs[3].ID, "cue-3-cb91a8427121");
  EXPECT_EQ(segs[4].ID, "cue-4-cb91a8427121");
  EXPECT_EQ(segs[0].ID, "cue-0-cb91a8427121");
  EXPECT_EQ(segs[1].ID, "keep-me");
}

TEST(Digest, SplitIdentityFollowsScriptAndTarget) {
  model::Script s;
  s.Segments = {{"a", 0, 1000, "x"}};
  EXPECT_EQ(splitIdentity(s, 30), splitIdentity(s, 30));
  EXPECT_NE(splitIdentity(s, 30), splitIdentity(s, 31));
  model::Script t = s;
  t.Segments[0].Text = "y";
  EXPECT_NE(splitIdentity(s, 30), splitIdentity(t, 30));
}

TEST_F(Identity, RenderIdentityEqualAndDifferentCases) {
  auto s = ProjectStore::New({});
  put("banner.png", "one");
  put("out2/.keep", "");
  model::ProjectData base = model::DefaultProject(path("out"));
  base.Banner.ImagePath = path("banner.png");
  model::Clip c = testing::clip(0, 0, 5000, {testing::cue("c1", 0, 1000)});
  const std::string ref = s->renderIdentity("src", c, base);

  struct Case {
    const char* name;
    std::function<void(model::Clip&, model::ProjectData&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"status", [](auto& c, auto&) { c.Status = "done"; }, true},
      {"output path", [](auto& c, auto&) { c.OutputPath = "/x.mp4"; }, true},
      {"index and version", [](auto& c, auto&) { c.Index = 9, c.OutputVersion = 4; }, true},
      {"subtitle colour", [](auto&, auto& p) { p.Subtitle.ColorHex = "#ff0000"; }, false},
      {"output folder", [&](auto&, auto& p) { p.OutputDir = path("out2"); }, false},
      {"aspect", [](auto&, auto& p) { p.Aspect = {1, 1}; }, false},
      {"range", [](auto& c, auto&) { c.EndMs = 5001; }, false},
      {"cue text", [](auto& c, auto&) { c.Segments[0].Text = "other"; }, false},
      {"banner placement", [](auto&, auto& p) { p.Banner.XPct = 10; }, false},
  };
  for (const auto& tc : cases) {
    model::Clip c2 = c;
    model::ProjectData p2 = base;
    tc.change(c2, p2);
    EXPECT_EQ(s->renderIdentity("src", c2, p2) == ref, tc.equal) << tc.name;
  }
  EXPECT_NE(s->renderIdentity("other-src", c, base), ref);
  // Banner content (different size, so the cache sees it) changes it.
  put("banner.png", "two!");
  EXPECT_NE(s->renderIdentity("src", c, base), ref);
}

TEST(Digest, NewIDIsTwentyFourHexDigits) {
  const std::regex hex("^[0-9a-f]{24}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newID();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tavrel::store
