// The cache folder and its pending record: validation, discarding, and
// downloads that are kept while they stream.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fixture.hpp"

namespace tavrel::updates {
namespace {

using namespace testing;

// An unreadable file turns into a visible marker, so it is not mistaken for an empty one.
std::string readAll(const std::string& p) { return fs::readFile(p).value_or("<missing>"); }

// Replaces the whole file and writes the bytes unchanged. The stream closes on return, so the
// content is on disk for the next reader.
void writeText(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = "https://127.0.0.1:4443/update/manifest.json";
    dir_ = CacheDir(tmp_.file("config"), target_);
    // There is no remote provider behind this cache, so whatever it answers in these tests must
    // come from the folder.
    cache_ = std::make_shared<CachedProvider>(nullptr, dir_, target_, origin_);
  }
  UpdateRelease release(const std::string& body, const std::string& version = "1.4.0") const {
    UpdateRelease r;
    r.version = version;
    r.artifact.filename = "tavrel";
    r.artifact.size = static_cast<int64_t>(body.size());
    r.artifact.platform = "linux";
    r.artifact.arch = "amd64";
    // The digest is computed from the same body whose length is the size above, so a release is
    // consistent until a test edits it. The URL below shares host, port and /update/ prefix with
    // origin_ for the same reason.
    r.verification = Verification{"sha256", digestB64(body), "", ""};
    r.metadata[std::string(kArtifactURLKey)] = json::Value("https://127.0.0.1:4443/update/files/tavrel");
    return r;
  }
  // Leaves the folder as a finished download would: the artifact and the record that Commit
  // writes. A failing ASSERT in here returns from stage alone, so the calling test goes on with
  // its next line.
  void stage(const UpdateRelease& r, const std::string& body, bool deferred = false) {
    ASSERT_TRUE(fs::mkdirAll(dir_, 0700));
    writeText(fs::join(dir_, "artifact.bin"), body);
    ASSERT_TRUE(cache_->Commit(r, deferred));
  }
  testsupport::TempDir tmp_{"cache-test"};
  std::string target_ = "/opt/tavrel/tavrel";
  std::string origin_, dir_;
  std::shared_ptr<CachedProvider> cache_;
  const CheckRequest req_{"1.3.0", "linux", "amd64"};
};

TEST_F(CacheTest, CommittedRecordIsPendingAndDeferrable) {
  const std::string body = "new program";
  EXPECT_FALSE(cache_->Pending(req_));  // nothing there: silently none
  EXPECT_FALSE(fs::exists(dir_));
  stage(release(body), body);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  auto rec = cache_->Pending(req_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->schema, 1);
  EXPECT_EQ(rec->target, target_);
  EXPECT_FALSE(rec->deferred);
  EXPECT_EQ(rec->release.version, "1.4.0");
  ASSERT_TRUE(cache_->SetDeferred(req_, true));
  // The flag is read through a new Pending call, which shows that SetDeferred changed the stored
  // record and not just a value in hand.
  EXPECT_TRUE(cache_->Pending(req_)->deferred);
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    entries++;
  }
  // The two entries are artifact.bin and pending.json. A temporary file from either of the two
  // record writes would make it three.
  EXPECT_EQ(entries, 2);
  ASSERT_TRUE(cache_->Discard());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(cache_->SetDeferred(req_, true).error().message(), "verified pending update is unavailable");
}

TEST_F(CacheTest, InvalidRecordsAreDiscardedWithTheirReason) {
  const std::string body = "new program";
  struct C {
    std::string what;
    std::function<void()> damage;
    CheckRequest req;
    std::string reason;
  };
  const CheckRequest req = req_;
  std::vector<C> cases = {
      {"foreign installation",
       [&] {
         CachedProvider other(nullptr, dir_, "/elsewhere/tavrel", origin_);
         ASSERT_TRUE(other.Commit(release(body), false));
       },
       req, "cache belongs to a different installation or schema"},
      {"new version running", [] {}, CheckRequest{"1.4.0", "linux", "amd64"}, "cached version is not newer"},
      {"two-part version", [&] { ASSERT_TRUE(cache_->Commit(release(body, "1.4"), false)); }, req,
       "cached version is not newer"},
      {"other platform", [] {}, CheckRequest{"1.3.0", "windows", "amd64"},
       "cached artifact has a different platform/architecture"},
      {"short artifact", [&] { writeText(fs::join(dir_, "artifact.bin"), "new"); }, req,
       "cached archive is missing, incomplete or not a regular file"},
      {"artifact is a folder",
       [&] {
         std::filesystem::remove(fs::join(dir_, "artifact.bin"));
         std::filesystem::create_directory(fs::join(dir_, "artifact.bin"));
       },
       req, "cached archive is missing, incomplete or not a regular file"},
      {"no digest",
       [&] {
         auto r = release(body);
         r.verification.reset();
         ASSERT_TRUE(cache_->Commit(r, false));
       },
       req, "update artifact requires a SHA-256 digest"},
      {"other host",
       [&] {
         auto r = release(body);
         r.metadata[std::string(kArtifactURLKey)] = json::Value("https://evil.example/update/x");
         ASSERT_TRUE(cache_->Commit(r, false));
       },
       req, "update artifact must use HTTPS on the configured /update/ origin"},
      {"damaged json", [&] { writeText(fs::join(dir_, "pending.json"), "{\"schema\": 1, \"target\""); }, req,
       "parse"},
      {"schema 2",
       [&] {
         auto text = readAll(fs::join(dir_, "pending.json"));
         writeText(fs::join(dir_, "pending.json"), "{\"schema\":2" + text.substr(text.find(',')));
       },
       req, "cache belongs to a different installation or schema"},
  };
  for (auto& c : cases) {
    stage(release(body), body);
    c.damage();
    std::vector<std::string> lines;
    log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
    auto rec = cache_->Pending(c.req);
    log::SetOutput(nullptr);
    EXPECT_FALSE(rec) << c.what;
    EXPECT_FALSE(fs::exists(dir_)) << c.what;
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_NE(lines[0].find("update: discard invalid or obsolete cache"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
  }
}

#ifndef _WIN32
// (Windows has no FIFOs in its file system.)
TEST_F(CacheTest, SpecialFilesInTheCacheAreDiscardedWithoutBlocking) {
  const std::string body = "new program";
  for (const std::string name : {"pending.json", "artifact.bin"}) {
    stage(release(body), body);
    ::unlink(fs::join(dir_, name).c_str());
    ASSERT_EQ(::mkfifo(fs::join(dir_, name).c_str(), 0600), 0);
    EXPECT_FALSE(cache_->Pending(req_)) << name;
    EXPECT_FALSE(fs::exists(dir_)) << name;
  }
}
#endif

TEST_F(CacheTest, ReleaseValidationRules) {
  const std::string body = "x";
  struct C {
    std::string what;
    std::function<void(UpdateRelease&)> edit;
    std::string want;  // "" = valid
  };
  const std::string noDigest = "update artifact requires a SHA-256 digest";
  const std::string badURL = "update artifact must use HTTPS on the configured /update/ origin";
  // The inner lambda keeps the bare pointer, which is fine for the string literals passed below
  // because they live as long as the program.
  auto url = [](const char* u) {
    return [u](UpdateRelease& r) { r.metadata[std::string(kArtifactURLKey)] = json::Value(u); };
  };
  // Base64 of "0123456789" decodes to 10 bytes where SHA-256 needs 32. The "dot dot" path does
  // begin with /update/ but resolves to /t, so a plain prefix comparison would let it through.
  std::vector<C> cases = {
      {"good", [](UpdateRelease&) {}, ""},
      {"no verification", [](UpdateRelease& r) { r.verification.reset(); }, noDigest},
      {"md5", [](UpdateRelease& r) { r.verification->digestAlgo = "md5"; }, noDigest},
      {"short digest", [](UpdateRelease& r) { r.verification->digest = Base64Encode("0123456789"); }, noDigest},
      {"http", url("http://127.0.0.1:4443/update/files/t"), badURL},
      {"other port", url("https://127.0.0.1:4444/update/files/t"), badURL},
      {"outside update", url("https://127.0.0.1:4443/files/t"), badURL},
      {"dot dot", url("https://127.0.0.1:4443/update/../t"), badURL},
      {"backslash", url("https://127.0.0.1:4443/update/a\\t"), badURL},
      {"missing", [](UpdateRelease& r) { r.metadata.clear(); }, badURL},
      {"not text", [](UpdateRelease& r) { r.metadata[std::string(kArtifactURLKey)] = json::Value(3); }, badURL},
  };
  for (auto& c : cases) {
    auto r = release(body);
    c.edit(r);
    // The check works on the release alone: nothing is staged in this test.
    auto v = cache_->validateRelease(r);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.what << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error().message(), c.want) << c.what;
    }
  }
}

TEST_F(CacheTest, CachedCopyStopsWhenCancelled) {
  // 3 MiB is 48 blocks of 64 KiB, so plenty is left to copy when the second download is cancelled
  // after its first block.
  const std::string body(3 * 1024 * 1024, 'z');
  stage(release(body), body);
  auto rel = cache_->Check(Context::Background(), req_);  // answered from the cache, no remote needed
  ASSERT_TRUE(rel && rel->has_value());
  std::string got;
  auto all = cache_->Download(Context::Background(), **rel, [&](std::string_view b) -> Result<void> {
    got += b;
    return Ok();
  }, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(got, body);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  size_t copied = 0;
  auto stopped = cache_->Download(ctx, **rel, [&](std::string_view b) -> Result<void> {
    copied += b.size();
    // Cancelling from within the sink fixes the moment exactly. The sink still returns success, so
    // the copy has to notice the context by itself before it delivers another block.
    cancel();
    return Ok();
  }, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), ErrCanceled));
  EXPECT_EQ(copied, 64u * 1024u);
}

}  // namespace
}  // namespace tavrel::updates
