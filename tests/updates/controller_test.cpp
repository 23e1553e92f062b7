// The controller with the real engine, cache and manifest reader against a
// real local HTTPS update server. Only the final restart is recorded
// instead of performed (the swap itself has its own test).
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fixture.hpp"

namespace tavrel::updates {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The real engine, with Restart recorded.
class RecordingEngine final : public Engine {
 public:
  // The other calls go straight to the real updater, so checking, downloading and staging are not
  // simulated.
  explicit RecordingEngine(std::shared_ptr<Updater> u) : inner_(std::move(u)) {}
  Result<std::optional<UpdateRelease>> Check(const Context& ctx) override { return inner_->Check(ctx); }
  Result<void> DownloadAndInstall(const Context& ctx) override { return inner_->DownloadAndInstall(ctx); }
  Result<std::string> DownloadedPath() override { return inner_->DownloadedPath(); }
  // Counts the request and reports success without touching the staged file. The test process
  // therefore goes on running after an install, and the cache can still be examined.
  Result<void> Restart(const Context&) override {
    restarts++;
    return Ok();
  }
  std::atomic<int> restarts{0};

 private:
  std::shared_ptr<Updater> inner_;
};

// One launch of the program: the objects the update wiring builds.
struct Launch {
  // The callbacks capture `this`, so a Launch must stay at one address, which is why tests hold it
  // through a unique_ptr. The controller is built last because it needs the engine and the cache.
  Launch(const std::string& manifestURL, const std::string& caFile, const std::string& configDir,
         const std::string& target, const std::string& version = "1.3.0", int64_t maxDownload = 0) {
    req = CheckRequest{version, "linux", "amd64"};
    // The client gets the test certificate authority, as the local server's certificate is not one
    // the system would know.
    auto reader = std::make_shared<ManifestReader>(manifestURL, "stable", NewUpdateClient(manifestURL, caFile));
    dir = CacheDir(configDir, target);
    cache = std::make_shared<CachedProvider>(reader, dir, target, manifestURL);
    UpdaterOptions uo;
    uo.request = req;
    // The updater sees the cache as its one provider, with the manifest reader behind it. Progress
    // and errors therefore carry the name "tavrel-cache" even when the bytes come from the server.
    uo.providers = {cache};
    uo.stagingRoot = dir + "-staging";
    uo.target = target;
    // Zero means that the default ceiling of UpdaterOptions stays in force.
    if (maxDownload > 0) uo.maxDownloadBytes = maxDownload;
    uo.onProgress = [this](const DownloadProgress& p) {
      EXPECT_EQ(p.provider, "tavrel-cache");
      // The pointer is empty until the last statement of the constructor, hence the test before
      // use.
      if (ctl) ctl->Progress(p.written, p.total);
    };
    engine = std::make_shared<RecordingEngine>(std::make_shared<Updater>(uo));
    Config cfg;
    cfg.Enabled = true;
    cfg.Request = req;
    cfg.engine = engine;
    cfg.cache = cache;
    cfg.Target = target;
    // Snapshots can arrive on a worker thread while the test reads them, so the list is guarded on
    // both sides.
    cfg.Emit = [this](const Snapshot& s) {
      std::lock_guard l(mu);
      events.push_back(s);
    };
    cfg.BeforeRestart = [this](const Context&) -> Result<void> {
      saves++;
      // The error is looked up at the time of the call, so a test can set or clear it between two
      // installs. The counter above it includes refused saves.
      if (saveError) return Fail(*saveError);
      return Ok();
    };
    ctl = std::make_unique<Controller>(cfg);
  }
  std::vector<Snapshot> snapshots() {
    std::lock_guard l(mu);
    return events;
  }
  // Runs of the same status are folded into one: checking, downloading, downloading, ready becomes
  // checking, downloading, ready. Tests can so compare the sequence without knowing how many
  // progress events there were.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& s : snapshots())
      if (out.empty() || out.back() != s.Status) out.push_back(s.Status);
    return out;
  }

  CheckRequest req;
  std::string dir;
  std::shared_ptr<CachedProvider> cache;
  std::shared_ptr<RecordingEngine> engine;
  std::unique_ptr<Controller> ctl;
  std::mutex mu;
  std::vector<Snapshot> events;
  std::atomic<int> saves{0};
  std::optional<Error> saveError;
};

class ControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = &testsupport::SharedTestCerts(); }
  void SetUp() override {
    server_ = std::make_unique<UpdateServer>(*certs_);
    config_ = tmp_.file("config");
    target_ = tmp_.file("install/tavrel");
    // The five extra bytes keep the length from being a multiple of a usual block size, so the
    // last block is a partial one.
    body_ = std::string(2 * 1024 * 1024 + 5, '\0');
    // The values repeat every 251 bytes, which does not divide any power of two. A block that was
    // lost, repeated or swapped would therefore shift the pattern and show up in the comparison.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i % 251);
    server_->setFile("/update/files/tavrel-1.4.0", body_);
    serveManifest(artifactEntry("files/tavrel-1.4.0", body_));
  }
  void serveManifest(json::Object artifact, json::Object top = {}, const std::string& version = "1.4.0") {
    server_->setManifest(makeManifest(version, std::move(artifact), std::move(top)));
  }
  std::unique_ptr<Launch> launch(const std::string& version = "1.3.0", int64_t maxDownload = 0) {
    return std::make_unique<Launch>(server_->manifestURL(), certs_->caFile, config_, target_, version, maxDownload);
  }
  // The staging folders beside the cache.
  std::vector<std::string> stagingCopies() {
    std::vector<std::string> out;
    // With the error code a missing staging folder yields an empty list instead of an exception,
    // and tests use that to mean "nothing staged".
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(StagingRoot(CacheDir(config_, target_)), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  static const testsupport::TestCerts* certs_;
  testsupport::TempDir tmp_{"controller-test"};
  std::unique_ptr<UpdateServer> server_;
  std::string config_, target_, body_;
};
const testsupport::TestCerts* ControllerTest::certs_ = nullptr;

TEST_F(ControllerTest, NewerReleaseIsDownloadedVerifiedAndStaged) {
  auto app = launch();
  EXPECT_EQ(app->ctl->GetSnapshot().Status, "idle");
  auto snap = app->ctl->Check(Context::Background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Status, "ready");
  EXPECT_TRUE(snap->Ready);
  EXPECT_FALSE(snap->Deferred);
  EXPECT_EQ(snap->Version, "1.4.0");
  EXPECT_EQ(snap->CurrentVersion, "1.3.0");
  EXPECT_EQ(snap->Written, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(snap->Total, static_cast<int64_t>(body_.size()));
  // "idle" is missing because it is the initial state and no event announces it.
  EXPECT_EQ(app->statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));

  auto events = app->snapshots();
  uint64_t rev = 0;
  // Starting at -1 lets a first event with 0 bytes count as growth. Two counted events mean two
  // different amounts, for example 0 and then 65536, so a single jump to the end is not enough.
  int64_t written = -1;
  int downloading = 0;
  for (const auto& e : events) {
    EXPECT_GT(e.Revision, rev);
    rev = e.Revision;
    if (e.Status == "downloading") {
      EXPECT_GE(e.Written, written);
      if (e.Written > written) downloading++;
      written = e.Written;
    }
  }
  EXPECT_GE(downloading, 2) << "written should be seen growing";
  // What Check returns is the state last published, so the caller and the listener end on the same
  // revision.
  EXPECT_EQ(events.back().Revision, snap->Revision);

  // Staged, recorded and kept in the cache.
  EXPECT_EQ(fs::readFile(fs::join(app->dir, "artifact.bin")).value(), body_);
  auto rec = app->cache->Pending(app->req);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->release.provider, "tavrel-cache");
  // The staged program is read through the engine and is separate from the check of artifact.bin
  // above: one is what gets installed, the other is what later launches restore from.
  auto staged = app->engine->DownloadedPath();
  ASSERT_TRUE(staged);
  EXPECT_EQ(fs::readFile(*staged).value(), body_);

  // A later check changes nothing and asks no one.
  const int manifestHits = server_->hits("manifest");
  auto again = app->ctl->Check(Context::Background());
  ASSERT_TRUE(again);
  // An unchanged revision shows that no "checking" state was published either: with a release
  // already staged, the controller answers from what it has.
  EXPECT_EQ(again->Revision, snap->Revision);
  EXPECT_EQ(server_->hits("manifest"), manifestHits);

  // Progress after the download is over changes nothing.
  app->ctl->Progress(1, 2);
  EXPECT_EQ(app->ctl->GetSnapshot().Revision, snap->Revision);
}

TEST_F(ControllerTest, NothingNewerIsUpToDate) {
  struct C {
    std::string what;
    std::function<void()> serve;
  };
  // The three cases reach the same end in different ways: no manifest at all, a channel other than
  // the "stable" the reader was built with, and a version equal to the running 1.3.0.
  std::vector<C> cases = {
      {"404", [&] { server_->setManifest("", 404); }},
      {"other channel", [&] { serveManifest(artifactEntry("files/tavrel-1.4.0", body_), {{"channel", json::Value("beta")}}); }},
      {"same version", [&] { serveManifest(artifactEntry("files/tavrel-1.4.0", body_), {}, "1.3.0"); }},
  };
  for (auto& c : cases) {
    c.serve();
    auto app = launch();
    auto snap = app->ctl->Check(Context::Background());
    ASSERT_TRUE(snap) << c.what;
    EXPECT_EQ(snap->Status, "up-to-date") << c.what;
    EXPECT_FALSE(snap->Ready);
    EXPECT_EQ(app->statuses(), (std::vector<std::string>{"checking", "up-to-date"})) << c.what;
  }
  // The count covers all three rounds, since they share one server: an unsuitable manifest never
  // leads to a request for the artifact.
  EXPECT_EQ(server_->fileHits(), 0);
}

TEST_F(ControllerTest, UnsafeOrUnverifiableReleasesAreRefusedBeforeDownload) {
  const std::string noDigest = "update artifact requires a SHA-256 digest";
  const std::string badURL = "update artifact must use HTTPS on the configured /update/ origin";
  // The real port is needed so that the "http" and "other host" addresses differ from an
  // acceptable one in scheme or host alone and are not refused merely for their port.
  const std::string port = std::to_string(http::ParseURL(server_->origin()).value().port.empty()
                                              ? 0
                                              : std::stoi(http::ParseURL(server_->origin()).value().port));
  struct C {
    std::string what;
    std::function<void(json::Object&)> edit;
    std::string want;
  };
  // The escaped forms matter because %2e%2e decodes to ".." and %5c to a backslash: checking the
  // text as written would miss that the path leaves /update/. Even localhost is refused, as the
  // host name has to match and not just the machine it leads to.
  std::vector<C> cases = {
      {"no digest", [](json::Object& a) { eraseKey(a, "digest"); }, noDigest},
      {"no algorithm", [](json::Object& a) { eraseKey(a, "digestAlgo"); }, noDigest},
      {"md5", [](json::Object& a) { set(a, "digestAlgo", json::Value("md5")); }, noDigest},
      {"short digest", [](json::Object& a) { set(a, "digest", json::Value(Base64Encode("short"))); }, noDigest},
      {"http", [&](json::Object& a) { set(a, "url", json::Value("http://127.0.0.1:" + port + "/update/files/tavrel-1.4.0")); }, badURL},
      {"other host", [&](json::Object& a) { set(a, "url", json::Value("https://localhost:" + port + "/update/files/tavrel-1.4.0")); }, badURL},
      {"outside /update/", [](json::Object& a) { set(a, "url", json::Value("/other/tavrel-1.4.0")); }, badURL},
      {"dot dot", [](json::Object& a) { set(a, "url", json::Value("/update/../other/tavrel-1.4.0")); }, badURL},
      {"backslash", [](json::Object& a) { set(a, "url", json::Value("/update/files\\tavrel-1.4.0")); }, badURL},
      {"escaped dot dot", [](json::Object& a) { set(a, "url", json::Value("/update/%2e%2e/other/tavrel-1.4.0")); }, badURL},
      {"escaped backslash", [](json::Object& a) { set(a, "url", json::Value("/update/x%5c..%5cother/tavrel-1.4.0")); }, badURL},
  };
  for (auto& c : cases) {
    // The entry is built anew in each round, so one edit does not carry over into the next case.
    auto art = artifactEntry("files/tavrel-1.4.0", body_);
    c.edit(art);
    serveManifest(art);
    auto app = launch();
    auto snap = app->ctl->Check(Context::Background());
    ASSERT_FALSE(snap) << c.what;
    EXPECT_NE(snap.error().message().find(c.want), std::string::npos) << c.what << ": " << snap.error().message();
    auto s = app->ctl->GetSnapshot();
    EXPECT_EQ(s.Status, "error") << c.what;
    // The stored error is word for word the one returned, so the page and the caller show the same
    // message.
    EXPECT_EQ(s.Error, snap.error().message());
    EXPECT_NE(s.Error.find("tavrel-cache"), std::string::npos) << s.Error;
    EXPECT_FALSE(s.Ready);
    EXPECT_FALSE(fs::exists(app->dir)) << c.what;
  }
  // No case got as far as asking for the file, so the refusal comes from the manifest data alone.
  EXPECT_EQ(server_->fileHits(), 0);
}

TEST_F(ControllerTest, RedirectsStayInsideTheUpdateOrigin) {
  // The file really exists outside /update/. If the redirect were followed, the download would
  // succeed, so the failure below can be put down to the redirect rule and not to a missing file.
  server_->setFile("/other/tavrel-1.4.0", body_);
  server_->setRedirect("out", "/other/tavrel-1.4.0");
  server_->setRedirect("in", "/update/files/tavrel-1.4.0");
  // The address in the manifest is itself inside /update/ and passes validation. It is the next
  // hop that leaves, so the check has to be repeated for redirects.
  serveManifest(artifactEntry("redirect/out", body_));
  auto app = launch();
  auto snap = app->ctl->Check(Context::Background());
  ASSERT_FALSE(snap);
  EXPECT_NE(snap.error().message().find("update redirect outside trusted origin: " + server_->url("/other/tavrel-1.4.0")),
            std::string::npos)
      << snap.error().message();
  EXPECT_EQ(server_->fileHits(), 0);
  EXPECT_FALSE(fs::exists(app->dir));

  // An escaped ".." in the redirect is read as the server reads it.
  server_->setRedirect("escaped", "/update/%2E%2E/other/tavrel-1.4.0");
  serveManifest(artifactEntry("redirect/escaped", body_));
  // The temporary Launch lives until the end of this statement, and the result is a value of its
  // own, so it can be examined afterwards.
  auto escaped = launch()->ctl->Check(Context::Background());
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().message().find("update redirect outside trusted origin: "), std::string::npos)
      << escaped.error().message();
  EXPECT_EQ(server_->fileHits(), 0);

  serveManifest(artifactEntry("redirect/in", body_));
  auto ok = launch()->ctl->Check(Context::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, "ready");
}

TEST_F(ControllerTest, FailedVerificationLeavesErrorAndNoCache) {
  // The entry describes a body eight bytes longer than the one the server sends, so the download
  // itself completes and the comparison of digests has to catch it.
  serveManifest(artifactEntry("files/tavrel-1.4.0", body_ + "tampered"));
  auto app = launch();
  auto snap = app->ctl->Check(Context::Background());
  ASSERT_FALSE(snap);
  EXPECT_NE(snap.error().message().find("checksum mismatch"), std::string::npos) << snap.error().message();
  EXPECT_EQ(app->ctl->GetSnapshot().Status, "error");
  EXPECT_FALSE(app->ctl->GetSnapshot().Ready);
  EXPECT_FALSE(fs::exists(app->dir));
  // No staging left behind either.
  if (fs::exists(app->dir + "-staging")) {
    EXPECT_TRUE(std::filesystem::is_empty(app->dir + "-staging"));
  }
  // The next check downloads again.
  serveManifest(artifactEntry("files/tavrel-1.4.0", body_));
  auto again = app->ctl->Check(Context::Background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, "ready");
  // One request per check: the bytes of the failed attempt were not reused.
  EXPECT_EQ(server_->hits("/update/files/tavrel-1.4.0"), 2);
}

TEST_F(ControllerTest, AcrossLaunches) {
  {
    // Each block is one run of the program. Leaving it destroys the Launch, so the next one can
    // know just what is on disk.
    auto first = launch();
    first->ctl->Start(Context::Background());
    // The status is read directly after Start, which therefore has to finish the check and the
    // download before it returns.
    ASSERT_EQ(first->ctl->GetSnapshot().Status, "ready");
  }
  // Restored from the cache with the server gone.
  server_->Stop();
  {
    auto second = launch();
    second->ctl->Start(Context::Background());
    second->ctl->Start(Context::Background());  // runs once
    auto s = second->ctl->GetSnapshot();
    EXPECT_EQ(s.Status, "ready") << s.Error;
    EXPECT_TRUE(s.Ready);
    // "downloading" appears although the server is stopped: restoring takes the same path through
    // the updater, with the cache as the source of the bytes.
    EXPECT_EQ(second->statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
    auto d = second->ctl->Defer();
    ASSERT_TRUE(d) << d.error().message();
    // Deferring records a wish for the next start. The release stays ready, and nothing is
    // restarted in this run.
    EXPECT_TRUE(d->Deferred);
    EXPECT_EQ(d->Status, "ready");
    EXPECT_EQ(second->engine->restarts.load(), 0);
  }
  // A deferred release is installed right after start.
  {
    auto third = launch();
    third->ctl->Start(Context::Background());
    EXPECT_EQ(third->statuses(), (std::vector<std::string>{"checking", "downloading", "ready", "installing"}));
    EXPECT_EQ(third->engine->restarts.load(), 1);
    // The work is saved once before the restart, in an automatic install just as in a requested
    // one.
    EXPECT_EQ(third->saves.load(), 1);
    // The flag is cleared as part of the install. If it stayed set, a restart that did not lead to
    // the new version would be tried again at every start.
    EXPECT_FALSE(third->cache->Pending(third->req)->deferred);
  }
  // The new version runs: its cache is obsolete and goes.
  {
    // The running version now equals the cached 1.4.0, which is no longer newer, so the record is
    // discarded for that reason even though its files are intact.
    auto fourth = launch("1.4.0");
    std::vector<std::string> lines;
    // The sink is set for Start alone and removed before `lines` goes out of scope.
    log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
    fourth->ctl->Start(Context::Background());
    log::SetOutput(nullptr);
    EXPECT_FALSE(fs::exists(fourth->dir));
    bool seen = false;
    for (const auto& l : lines) seen = seen || l.find("cached version is not newer") != std::string::npos;
    EXPECT_TRUE(seen);
  }
}

// Every launch while a release waits stages it again from the cache; the
// copies of earlier launches go at start, so they do not pile up.
TEST_F(ControllerTest, LaunchesWithAStagedReleaseLeaveOneStagingCopy) {
  // The Launch of each round ends with the round, so the next start finds a copy whose owner is
  // gone and may remove it.
  for (int n = 1; n <= 3; ++n) {
    auto app = launch();
    app->ctl->Start(Context::Background());
    ASSERT_EQ(app->ctl->GetSnapshot().Status, "ready") << "launch " << n;
    const auto copies = stagingCopies();
    // Without the removal at start the count would rise to 2 and 3 in the later rounds.
    ASSERT_EQ(copies.size(), 1u) << "launch " << n;
    EXPECT_TRUE(copies[0].starts_with(".staging-"));
    EXPECT_TRUE(app->engine->DownloadedPath()) << "launch " << n;
  }
  EXPECT_EQ(server_->fileHits(), 1);  // the later launches restored it from the cache

  // Two instances running at once: the second keeps the first's copy, which
  // the first can still install.
  auto first = launch();
  first->ctl->Start(Context::Background());
  auto second = launch();
  second->ctl->Start(Context::Background());
  // The first launch is still alive here, so its copy has to survive the start of the second.
  // Reading it back below shows that it is complete and not merely listed.
  EXPECT_EQ(stagingCopies().size(), 2u);
  auto staged = first->engine->DownloadedPath();
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(fs::readFile(*staged).value(), body_);
  // Both launches must have ended before the cache is discarded, because the copy of a running one
  // is kept.
  second.reset();
  first.reset();

  // Discarding the cache takes the copies of ended launches with it.
  CachedProvider cache(nullptr, CacheDir(config_, target_), target_, server_->manifestURL());
  ASSERT_TRUE(cache.Discard());
  EXPECT_TRUE(stagingCopies().empty());
  EXPECT_FALSE(fs::exists(CacheDir(config_, target_)));
}

// A download may not run past the size the manifest gives, nor, without
// one, past a fixed ceiling; nothing of it stays.
TEST_F(ControllerTest, DownloadsStopAtTheManifestSizeOrTheCeiling) {
  struct C {
    std::string what;
    int64_t size;         // in the manifest; 0: none given
    int64_t maxDownload;  // the ceiling; 0: the default
    std::string want;
  };
  // The body has 2097157 bytes and both limits are 1 << 20, or 1048576, so each download goes over
  // about half way through. The messages differ, which shows which of the two limits stopped it.
  const std::vector<C> cases = {
      {"longer than the manifest says", 1 << 20, 0, "larger than 1048576 bytes"},
      {"no size, over the ceiling", 0, 1 << 20, "update: download exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto art = artifactEntry("files/tavrel-1.4.0", body_);
    // A size of 0 in the table removes the key instead of writing a zero, so the case tests a
    // manifest that is silent about the size.
    if (c.size > 0) set(art, "size", json::Value(c.size));
    else eraseKey(art, "size");
    serveManifest(art);
    auto app = launch("1.3.0", c.maxDownload);
    auto r = app->ctl->Check(Context::Background());
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_EQ(app->ctl->GetSnapshot().Status, "error");
    EXPECT_FALSE(fs::exists(app->dir)) << c.what;
    EXPECT_TRUE(stagingCopies().empty()) << c.what;
  }
  // Under the ceiling and without a size, the same body is staged.
  auto art = artifactEntry("files/tavrel-1.4.0", body_);
  eraseKey(art, "size");
  serveManifest(art);
  // The ceiling equals the body length exactly, which must pass: the limit is the largest size
  // allowed and not the first one refused.
  auto ok = launch("1.3.0", static_cast<int64_t>(body_.size()))->ctl->Check(Context::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, "ready");
}

TEST_F(ControllerTest, DamagedCacheIsDownloadedAgain) {
  for (const std::string damage : {"pending", "artifact", "foreign"}) {
    {
      auto app = launch();
      ASSERT_TRUE(app->ctl->Check(Context::Background()));
      if (damage == "pending") {
        // The text breaks off after the colon, so the record cannot be parsed.
        std::ofstream(fs::join(app->dir, "pending.json"), std::ios::trunc) << "{\"schema\":";
      } else if (damage == "artifact") {
        // Cutting the file to 1000 bytes leaves a valid record whose size no longer matches the
        // artifact.
        ASSERT_EQ(::truncate(fs::join(app->dir, "artifact.bin").c_str(), 1000), 0);
      } else {
        // The record stays well formed and describes the same release, but it now names another
        // installation as its target.
        CachedProvider other(nullptr, app->dir, "/somewhere/else", server_->manifestURL());
        ASSERT_TRUE(other.Commit(app->cache->Pending(app->req)->release, false));
      }
    }
    // Hits add up over all rounds, so the number is taken here and compared as a difference:
    // exactly one new download, neither zero from trusting the damaged cache nor a repeated one.
    const int before = server_->hits("/update/files/tavrel-1.4.0");
    auto next = launch();
    next->ctl->Start(Context::Background());
    EXPECT_EQ(next->ctl->GetSnapshot().Status, "ready") << damage;
    EXPECT_EQ(server_->hits("/update/files/tavrel-1.4.0"), before + 1) << damage;
    EXPECT_EQ(fs::readFile(fs::join(next->dir, "artifact.bin")).value(), body_);
    // Emptying the cache makes the first launch of the next round download and stage from the
    // start.
    ASSERT_TRUE(next->cache->Discard());
  }
}

TEST_F(ControllerTest, OneOperationAtATime) {
  auto app = launch();
  // Nothing staged: defer and install refuse and publish nothing.
  EXPECT_EQ(app->ctl->Defer().error().message(), "no prepared update");
  EXPECT_EQ(app->ctl->Install(Context::Background()).error().message(), "no prepared update");
  // A refused call leaves no trace: no event, and the revision is still 0.
  EXPECT_TRUE(app->snapshots().empty());
  EXPECT_EQ(app->ctl->GetSnapshot().Revision, 0u);

  // With the gate closed the server holds back its answer, so the download started below stays
  // unfinished for as long as the test needs it.
  server_->gate.close();
  std::thread bg([&] { app->ctl->Start(Context::Background()); });
  // Waits up to 2000 times 5 ms, about ten seconds, for the request to reach the gate. From then
  // on the operation is certainly in progress, and the calls below cannot slip in before it.
  for (int i = 0; i < 2000 && server_->gate.waiting.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->gate.waiting.load(), 1);
  EXPECT_EQ(app->ctl->GetSnapshot().Status, "downloading");
  // A second call is turned away at once rather than queued. If it waited, the test would stall
  // here, since the gate is opened further down.
  auto busy = app->ctl->Check(Context::Background());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "update operation is already running");
  EXPECT_EQ(app->ctl->Defer().error().message(), "update operation is already running");
  EXPECT_EQ(app->ctl->Install(Context::Background()).error().message(), "update operation is already running");
  // The gate has to open before the join, as the worker cannot finish while its download is held.
  server_->gate.open();
  bg.join();
  EXPECT_EQ(app->ctl->GetSnapshot().Status, "ready");
}

TEST_F(ControllerTest, CancellingTheUpdateContextStopsADownload) {
  auto app = launch();
  server_->gate.close();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Result<Snapshot>> res;
  // The init-capture gives the thread its own copy of the context. `res` is written on that thread
  // and read after the join, so it needs no lock.
  std::thread bg([&, ctx = ctx] { res = app->ctl->Check(ctx); });
  for (int i = 0; i < 2000 && server_->gate.waiting.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The server is still holding its answer at this point, and the gate opens after the join. The
  // worker can therefore end just by giving up the wait, not by receiving the rest of the file.
  cancel();
  bg.join();
  server_->gate.open();
  ASSERT_TRUE(res && !*res);
  EXPECT_TRUE(errors::Is(res->error(), ErrCanceled)) << res->error().message();
  EXPECT_EQ(app->ctl->GetSnapshot().Status, "error");
  EXPECT_FALSE(fs::exists(app->dir));
}

TEST_F(ControllerTest, FailingSaveBeforeRestartKeepsTheStagedRelease) {
  auto app = launch();
  ASSERT_TRUE(app->ctl->Check(Context::Background()));
  // The hook reads this value when Install runs, so setting it after a successful check is early
  // enough.
  app->saveError = errors::New("disk full");
  auto r = app->ctl->Install(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save before update: disk full");
  auto s = app->ctl->GetSnapshot();
  EXPECT_EQ(s.Status, "error");
  // Status and Ready are independent: the attempt failed, but the staged release is still usable,
  // and the second Install below works without another check.
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Error, "save before update: disk full");
  // The save comes first and its failure ends the install, so the program is not restarted with
  // unsaved work.
  EXPECT_EQ(app->engine->restarts.load(), 0);
  app->saveError.reset();
  auto ok = app->ctl->Install(Context::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, "installing");
  EXPECT_EQ(app->engine->restarts.load(), 1);
}

// Builds a .tar.gz from files under a fresh folder.
std::string makeTarGz(const testsupport::TempDir& tmp, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string root = tmp.file(name + ".d");
  std::filesystem::create_directories(root);
  std::string list;
  std::set<std::string> tops;  // each once: tar stores a repeated one as links
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    std::ofstream(root + "/" + path, std::ios::binary) << content;
    if (tops.insert(path.substr(0, path.find('/'))).second) list += " '" + path.substr(0, path.find('/')) + "'";
  }
  const std::string out = tmp.file(name);
  const std::string cmd = "tar -C '" + root + "' -czf '" + out + "'" + list;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return fs::readFile(out).value_or("");
}

// An archive of files made of zero bytes (".tar.gz" or ".zip" by `name`),
// written with libarchive: a few kilobytes that expand to `size` bytes each.
std::string packZeros(const testsupport::TempDir& tmp, const std::string& name,
                      const std::vector<std::pair<std::string, int64_t>>& files) {
  const std::string out = tmp.file(name);
  struct archive* a = archive_write_new();
  // The ending of the name picks the format. A tar archive needs two settings, gzip as a filter
  // and tar as the format inside it, while zip compresses its entries itself.
  if (name.ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  EXPECT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  // One block of 1 MiB is written over and over, so a large entry costs no more memory than that.
  const std::string zeros(1 << 20, '\0');
  for (const auto& [path, size] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The size is stored in the header, so it has to be set before the header is written, and the
    // loop below must then deliver exactly that many bytes.
    archive_entry_set_size(e, size);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << path;
    for (int64_t left = size; left > 0;) {
      // The last round is cut to what remains: a size of 1048577 takes two rounds, of 1048576
      // bytes and of 1.
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
      EXPECT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
      left -= static_cast<int64_t>(n);
    }
    archive_entry_free(e);
  }
  // Closing writes out what is still buffered and the end of the archive, so it has to come before
  // the file is read back.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return fs::readFile(out).value_or("");
}

// A small archive that expands past the extraction limit is refused before
// or while it is written, and neither its files nor the cache stay.
TEST_F(ControllerTest, ArchivesThatExpandPastTheLimitAreRefusedWithNothingLeft) {
  // `over` is one byte past the limit by itself. Two files of `half` add up to at least one byte
  // past it, also when the limit is odd and the division rounds down, so the limit has to be
  // applied to the sum.
  const int64_t over = kMinExtractBytes + 1, half = kMinExtractBytes / 2 + 1;
  struct C {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> files;
  };
  const std::vector<C> cases = {
      {"bomb.tar.gz", {{"tavrel", over}}},
      {"bomb.zip", {{"tavrel", over}}},
      // Each file is under the limit; together they are not.
      {"bundle.tar.gz", {{"tavrel.app/a", half}, {"tavrel.app/b", half}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = packZeros(tmp_, c.name, c.files);
    ASSERT_FALSE(archive.empty());
    // The archive itself is small, which rules out the download limits as the cause of the
    // refusal.
    ASSERT_LT(archive.size(), 1u << 20);  // a small download
    server_->setFile("/update/files/" + c.name, archive);
    serveManifest(artifactEntry("files/" + c.name, archive));
    auto app = launch();
    auto r = app->ctl->Check(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("extraction limit of " + std::to_string(kMinExtractBytes) + " bytes"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(app->ctl->GetSnapshot().Status, "error");
    EXPECT_FALSE(fs::exists(app->dir));
    EXPECT_TRUE(stagingCopies().empty());
  }
  // The three values show the rule: the limit is four times the archive size, so 100 MiB allows
  // 400 MiB. It is raised to the minimum for 1000 bytes and held at the maximum for 600 MiB, where
  // four times would be 2400 MiB.
  EXPECT_EQ(ExtractLimit(1000), kMinExtractBytes);
  EXPECT_EQ(ExtractLimit(100 << 20), int64_t{400} << 20);
  EXPECT_EQ(ExtractLimit(int64_t{600} << 20), kMaxExtractBytes);
}

// A plain tar of the given headers, each with no data behind it: what a
// header declares is all that is read before the refusal.
std::string tarOfHeaders(const std::vector<std::pair<std::string, int64_t>>& entries) {
  std::string out;
  for (const auto& [name, size] : entries) {
    std::string h(512, '\0');
    std::snprintf(h.data(), 100, "%s", name.c_str());
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    out += h;
  }
  out.append(1024, '\0');
  return out;
}

// Refusals name what the archive said, and an archive of many small entries
// is refused at the entry cap with nothing left behind.
TEST_F(ControllerTest, UnpackingRefusesHugeDeclarationsAndTooManyEntries) {
  struct C {
    std::string what;
    std::string tar;
    std::string want;
  };
  std::vector<std::pair<std::string, int64_t>> many;
  for (int i = 0; i <= kMaxArchiveEntries; ++i) many.emplace_back("tavrel.app/f" + std::to_string(i), 0);
  const std::vector<C> cases = {
      {"4 GiB declared", tarOfHeaders({{"tavrel", int64_t{4} << 30}}),
       "declares 4294967296 bytes, over the extraction limit of 67108864 bytes"},
      {"one entry past the cap", tarOfHeaders(many), "more than 10000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = tmp_.file("headers.tar.gz");
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << c.tar;
    const std::string dir = tmp_.file("unpacked");
    auto r = UnpackSingle(archive, dir, kMinExtractBytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(dir));
  }
  // At the cap itself the archive is unpacked.
  many.pop_back();
  const std::string archive = tmp_.file("at-cap.tar.gz");
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << tarOfHeaders(many);
  auto ok = UnpackSingle(archive, tmp_.file("at-cap"), kMinExtractBytes);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, tmp_.file("at-cap") + "/tavrel.app");
}

// An archive holds one executable, or the program folder: the executable
// in bin/ and its modules in lib/tavrel/.
TEST_F(ControllerTest, ArchivesMustHoldOneExecutableOrTheProgramFolder) {
  struct C {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // "" = ready
  };
  std::vector<C> cases = {
      {"one file", {{"tavrel", "#!/bin/sh\n"}}, ""},
      {"the program folder", {{"tavrel-1.4.0/bin/tavrel", "#!/bin/sh\n"}, {"tavrel-1.4.0/lib/tavrel/tavrel-window.so", "w"}}, ""},
      {"two entries", {{"tavrel", "a"}, {"README", "b"}}, "exactly one top-level entry"},
      {"a folder", {{"tavrel-1.4.0/tavrel", "a"}}, "update must contain one replacement executable"},
      {"a program folder without modules", {{"tavrel-1.4.0/bin/tavrel", "a"}},
       "or the program folder (bin/tavrel, lib/tavrel/)"},
      {"modules without the program", {{"tavrel-1.4.0/lib/tavrel/tavrel-window.so", "w"}},
       "or the program folder (bin/tavrel, lib/tavrel/)"},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string name = "pkg" + std::to_string(n++) + ".tar.gz";
    std::string archive = makeTarGz(tmp_, name, c.files);
    server_->setFile("/update/files/" + name, archive);
    serveManifest(artifactEntry("files/" + name, archive));
    auto app = launch();
    auto r = app->ctl->Check(Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      auto staged = app->engine->DownloadedPath().value();
      const bool folder = c.files.size() > 1;
      EXPECT_EQ(fs::baseName(staged), folder ? "tavrel-1.4.0" : "tavrel");
      EXPECT_EQ(fs::readFile(folder ? staged + "/bin/tavrel" : staged).value(), "#!/bin/sh\n");
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.what << ": " << r.error().message();
      EXPECT_FALSE(fs::exists(app->dir));
    }
    (void)app->cache->Discard();
  }
}

}  // namespace
}  // namespace tavrel::updates

namespace tavrel::updates {
namespace {

// A restart whose helper never becomes ready fails, and the application
// keeps running with the release still staged.
TEST_F(ControllerTest, RestartFailsWhenTheHelperIsNotReady) {
  // An empty `helperScript` means that no helper file is written at all.
  struct C {
    std::string what;
    std::string helperScript;
    std::string want;
  };
  const std::vector<C> cases = {
      {"helper exits", "#!/bin/sh\nexit 7\n", "helper ended before it was ready (status 7)"},
      {"helper hangs", "#!/bin/sh\nexec sleep 30\n", "helper did not report ready"},
      {"helper missing", "", "open "},
  };
  for (const auto& c : cases) {
    // All rounds use the same path, so the file of the previous round is removed first. Otherwise
    // the "helper missing" case would find the script that hangs.
    const std::string helper = tmp_.file("helper.sh");
    ::unlink(helper.c_str());
    if (!c.helperScript.empty()) {
      // The stream is a temporary and closes at the end of the statement. The script is therefore
      // complete, and no longer open for writing, when it is run.
      std::ofstream(helper) << c.helperScript;
      ::chmod(helper.c_str(), 0755);
    }
    const std::string dir = CacheDir(config_, target_);
    // The objects are wired by hand because Launch records restarts instead of performing them,
    // and here the real restart of the updater is under test.
    auto reader = std::make_shared<ManifestReader>(server_->manifestURL(), "stable",
                                                   NewUpdateClient(server_->manifestURL(), certs_->caFile));
    auto cache = std::make_shared<CachedProvider>(reader, dir, target_, server_->manifestURL());
    UpdaterOptions uo;
    uo.request = {"1.3.0", "linux", "amd64"};
    uo.providers = {cache};
    uo.stagingRoot = dir + "-staging";
    uo.target = target_;
    uo.executable = helper;
    // A short wait keeps the hanging case quick. The script sleeps for 30 seconds and the test
    // allows 10 for the install, so waiting for the helper to end would be noticed.
    uo.readyTimeout = 500ms;
    bool quit = false;
    // The updater uses this callback to ask the program to end. It must not be called while the
    // helper is not ready, or the application would stop with nothing to take over.
    uo.quit = [&] { quit = true; };
    auto engine = std::make_shared<Updater>(uo);
    Config cfg;
    cfg.Enabled = true;
    cfg.Request = uo.request;
    cfg.engine = engine;
    cfg.cache = cache;
    cfg.Target = target_;
    Controller ctl(cfg);
    ASSERT_TRUE(ctl.Check(Context::Background())) << c.what;
    const auto started = std::chrono::steady_clock::now();
    auto r = ctl.Install(Context::Background());
    ASSERT_FALSE(r) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    EXPECT_TRUE(r.error().message().starts_with("restart update: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_FALSE(quit) << c.what;
    auto s = ctl.GetSnapshot();
    EXPECT_EQ(s.Status, "error");
    // As with a failed save, the error does not cost the staged release: it stays ready and its
    // file can still be reached through the engine.
    EXPECT_TRUE(s.Ready);
    EXPECT_TRUE(engine->DownloadedPath()) << c.what;
    // Empties the cache so that the next case begins with its own download.
    ASSERT_TRUE(cache->Discard());
  }
}

}  // namespace
}  // namespace tavrel::updates
