// Installs against a real HTTPS server on 127.0.0.1 with a test CA made at
// test time. The archives hold tool scripts that pass the real probe.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "support/support.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, certificates and HTTPS server. The server has one route
// for GET requests that counts the request and hands it to `handler`, which serve and serveWith
// exchange while the server runs. releaseFor describes the served body, manager turns that
// description into an installer for the managed folder, and Recorded keeps its progress reports.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testsupport::MakeTestCerts(t.path());
    server = std::make_unique<testsupport::TestServer>(&certs);
    server->server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      requests++;
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        std::lock_guard lock(mu);
        // Copied under the lock and called outside it: a slow response then does not block a test
        // that sets the next handler, and the function stays alive if it is replaced meanwhile.
        h = handler;
      }
      if (h) h(req, res);
      else res.status = 404;
    });
    server->Start();
    http::Options o;
    o.caFile = certs.caFile;
    o.redirects.mode = http::RedirectMode::Follow;
    client = std::make_shared<const http::Client>(o);
    runs = t.file("runs.log");
    managed = t.file("managed");
    // The folder name is made of the version, system and architecture that releaseFor puts in the
    // release, so the two must change together.
    target = fs::join(managed, "9.0.2-linux-x64");
  }

  // An archive of two tool scripts (and a licence text).
  std::string goodArchive(const ToolOptions& opts = {}) {
    return makeZip({{"ffmpeg", toolScriptText("ffmpeg", runs, opts)},
                    {"LICENSE.txt", "GPL"},
                    {"ffprobe", toolScriptText("ffprobe", runs, opts)}});
  }

  // Serves `body` with a stated length at the release URL.
  void serve(std::string body) {
    std::lock_guard lock(mu);
    handler = [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
      // Any other path or Accept header gets a 404, so a wrongly built request fails the install
      // instead of passing unseen. The path is the release's base URL plus version, system and
      // architecture.
      if (req.path != "/dl/9.0.2/ffmpeg-linux-x64.zip" || req.get_header_value("Accept") != "application/octet-stream") {
        res.status = 404;
        return;
      }
      res.set_content(body, "application/zip");
    };
  }
  void serveWith(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }

  Release releaseFor(const std::string& body) const {
    // Digest and size are taken from the body itself, so a test that serves the same body gets
    // past the checksum step unless it alters the release.
    return Release{"9.0.2", "linux", "x64", Sha256Hex(body), int64_t(body.size()), server->url("/dl/")};
  }

  std::shared_ptr<Manager> manager(const Release& rel) {
    // The manager is told "amd64" while the release says "x64": the installed folder carries
    // "x64", the message for a platform without a download "amd64".
    return NewManager({managed, {}, "linux", "amd64", {}, {}, client, rel});
  }

  struct Recorded {
    std::vector<Progress> reports;
    ProgressFunc fn() {
      // The callback points at this object, so it must outlive the install and not be moved. The
      // vector has no lock; tests read it only after Install returned.
      return [this](const Progress& p) { reports.push_back(p); };
    }
  };

  bool noStaging() const {
    for (const auto& n : listDir(managed)) {
      // rfind with position 0 tests for a prefix, while ".old-" may stand anywhere in the name. A
      // managed folder that does not exist gives an empty list and so true.
      if (n.rfind(".staging-", 0) == 0 || n.find(".old-") != std::string::npos) return false;
    }
    return true;
  }

  TempDir t;
  testsupport::TestCerts certs;
  std::unique_ptr<testsupport::TestServer> server;
  std::shared_ptr<const http::Client> client;
  std::mutex mu;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
  std::atomic<int> requests{0};
  std::string runs, managed, target;
};

TEST_F(InstallTest, GoodArchiveInstallsIntoTheManagedFolder) {
  const std::string body = goodArchive();
  serve(body);
  Release rel = releaseFor(body);
  for (auto& c : rel.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case only
  // A stale staging folder and a broken earlier install of the same build.
  ASSERT_TRUE(fs::mkdirAll(fs::join(managed, ".staging-crashed/bin")));
  ASSERT_TRUE(fs::mkdirAll(target));
  // Neither file is a working tool, so discovery cannot accept this pair and Install has to
  // download and replace it.
  writeFile(fs::join(target, "ffmpeg"), "broken");
  writeFile(fs::join(target, "ffprobe"), "");

  auto m = manager(rel);
  Recorded rec;
  LogCapture logs;
  auto st = m->Install({}, rec.fn());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, (model::ToolchainStatus{true, fs::join(target, "ffmpeg"), fs::join(target, "ffprobe"), "9.0.2",
                                         "managed", ""}));
  EXPECT_EQ(listDir(managed), std::vector<std::string>{"9.0.2-linux-x64"});
  EXPECT_EQ(listDir(target), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_TRUE(logs.contains("msg=\"ffmpegsetup: installed managed toolchain\" version=9.0.2 target=linux/x64"));
  EXPECT_TRUE(logs.contains("msg=\"ffmpegsetup: archive verified\""));

  // A fatal check, because size() - 3 below would wrap around on a shorter list.
  ASSERT_GE(rec.reports.size(), 5u);
  EXPECT_EQ(rec.reports.front().Phase, "downloading");
  EXPECT_EQ(rec.reports.front().Pct, 0);
  std::vector<std::string> tail;
  for (size_t i = rec.reports.size() - 3; i < rec.reports.size(); ++i) tail.push_back(rec.reports[i].Phase);
  EXPECT_EQ(tail, (std::vector<std::string>{"downloading", "verifying", "extracting"}));
  EXPECT_EQ(rec.reports[rec.reports.size() - 3].Pct, 1);
  for (const auto& p : rec.reports) {
    EXPECT_FALSE(p.Indeterminate);
    EXPECT_GE(p.Pct, 0);
    EXPECT_LE(p.Pct, 1);
  }

  // Discovery now finds it; a second install returns at once.
  EXPECT_EQ(m->Status({}).Source, "managed");
  // Counted before the second call, so an equal count afterwards proves that it asked the server
  // for nothing.
  const int served = requests;
  Recorded again;
  auto st2 = m->Install({}, again.fn());
  ASSERT_TRUE(st2);
  EXPECT_EQ(*st2, *st);
  EXPECT_TRUE(again.reports.empty());
  EXPECT_EQ(requests, served);
}

TEST_F(InstallTest, RedirectsAreFollowed) {
  const std::string body = goodArchive();
  serveWith([body](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/dl/9.0.2/ffmpeg-linux-x64.zip") {
      // req.path leaves out the query, so the handler below matches "/objects/abc" although the
      // redirect carries "?sig=1".
      res.set_redirect("/objects/abc?sig=1", 302);
    } else if (req.path == "/objects/abc") {
      res.set_content(body, "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  auto st = manager(releaseFor(body))->Install({}, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Ready);
}

TEST_F(InstallTest, UnknownLengthGivesOneIndeterminateReport) {
  const std::string body = goodArchive();
  serveWith([body](const httplib::Request&, httplib::Response& res) {
    // A chunked response has no Content-Length, so the download cannot be reported as a share of
    // it, and done() marks the end.
    res.set_chunked_content_provider("application/zip", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // Pieces of at most 100 bytes spread the archive over many writes, so one report per write
      // would show up in the count below.
      const size_t n = std::min<size_t>(100, body.size() - offset);
      return sink.write(body.data() + offset, n);
    });
  });
  Recorded rec;
  auto st = manager(releaseFor(body))->Install({}, rec.fn());
  ASSERT_TRUE(st) << st.error().message();
  std::vector<Progress> downloading;
  for (const auto& p : rec.reports) {
    if (p.Phase == "downloading") downloading.push_back(p);
  }
  // The step report before the request, then the one indeterminate report.
  ASSERT_EQ(downloading.size(), 2u);
  EXPECT_FALSE(downloading[0].Indeterminate);
  EXPECT_TRUE(downloading[1].Indeterminate);
  EXPECT_EQ(downloading[1].Pct, 0);
}

TEST_F(InstallTest, FailuresLeaveNoStagingAndThePreviousInstallation) {
  ToolOptions noAss;
  noAss.assFilter = false;
  const std::string good = goodArchive();
  const std::string script = toolScriptText("ffmpeg", runs);
  const std::string unsafe = "ffmpegsetup: unsafe or invalid archive";
  struct Case {
    std::string name;
    std::string body;
    std::function<void(Release&)> tweak;
    std::string want;
  };
  // The first two cases alter the release, so the download itself no longer matches. The others
  // leave it computed from their own body, pass the checksum and must be stopped later: by the
  // entry names, the entry type or the sizes, by the archive format, or by the probe of the
  // extracted tools. Two cases lie about sizes: 200LL << 20 declares 209715200 bytes for a short
  // script and is refused by that number, while 120 MiB of zeros declared as 4096 bytes are caught
  // by the limit on what is really unpacked.
  std::vector<Case> cases = {
      {"wrong size", good, [](Release& r) { r.Size += 1; },
       fmt::format("ffmpegsetup: archive checksum mismatch: got {} bytes, expected {}", good.size(), good.size() + 1)},
      {"wrong digest", good, [](Release& r) { r.SHA256 = std::string(64, 'f'); },
       fmt::format("ffmpegsetup: archive checksum mismatch: got {}, expected {}", Sha256Hex(good),
                   std::string(64, 'f'))},
      {"folder part", makeZip({{"bin/ffmpeg", script}, {"ffprobe", script}}), {},
       unsafe + ": unexpected entry \"bin/ffmpeg\""},
      {"dot dot", makeZip({{"..", script}, {"ffmpeg", script}, {"ffprobe", script}}), {},
       unsafe + ": unexpected entry \"..\""},
      {"duplicate", makeZip({{"ffmpeg", script}, {"ffprobe", script}, {"ffmpeg", script}}), {},
       unsafe + ": duplicate entry \"ffmpeg\""},
      {"missing ffprobe", makeZip({{"ffmpeg", script}, {"LICENSE", "x"}}), {}, unsafe + ": missing ffprobe"},
      {"symlink", makeZip({{"ffmpeg", script}, {"ffprobe", "/usr/bin/ffprobe", false, -1, 0120777}}), {},
       unsafe + ": unsupported entry \"ffprobe\""},
      {"declared 200 MiB", makeZip({{"ffmpeg", script, true, 200LL << 20}, {"ffprobe", script}}), {},
       unsafe + ": ffmpeg expands to 209715200 bytes"},
      {"understated", makeZip({{"ffmpeg", std::string(size_t(120) << 20, '\0'), true, 4096}, {"ffprobe", script}}),
       {}, unsafe + ": ffmpeg exceeds size limit"},
      {"not a zip", std::string(4096, 'x'), {}, unsafe + ": opening archive: Unrecognized archive format"},
      {"probe fails", goodArchive(noAss), {},
       "ffmpegsetup: toolchain capability check failed: missing subtitle filter (ass)"},
  };
  // The previous installation: a pair that no longer passes the probe, so
  // every install goes ahead, and an older build beside it.
  ASSERT_TRUE(fs::mkdirAll(target));
  toolScript(target, "ffmpeg", runs, noAss);
  toolScript(target, "ffprobe", runs, noAss);
  ASSERT_TRUE(fs::mkdirAll(fs::join(managed, "8.0-linux-x64")));
  writeFile(fs::join(managed, "8.0-linux-x64/ffmpeg"), "old");
  // Read once before the loop, so each case is compared with the same first state and damage from
  // an earlier case shows as well.
  const std::string before = fs::readFile(fs::join(target, "ffmpeg")).value();
  LogCapture quiet;
  for (auto& c : cases) {
    serve(c.body);
    Release rel = releaseFor(c.body);
    if (c.tweak) c.tweak(rel);
    auto st = manager(rel)->Install({}, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(noStaging()) << c.name;
    EXPECT_EQ(listDir(managed), (std::vector<std::string>{"8.0-linux-x64", "9.0.2-linux-x64"})) << c.name;
    EXPECT_EQ(fs::readFile(fs::join(target, "ffmpeg")).value(), before) << c.name;
    EXPECT_EQ(listDir(target), (std::vector<std::string>{"ffmpeg", "ffprobe"})) << c.name;
  }
}

TEST_F(InstallTest, DownloadFailures) {
  LogCapture quiet;
  const std::string url = server->url("/dl/9.0.2/ffmpeg-linux-x64.zip");
  // A release for the one-byte body "x". The downloads here fail before its digest is compared.
  Release rel = releaseFor("x");

  serveWith([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto st = manager(rel)->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpegsetup: download failed: " + url + " returned 404 Not Found");
  EXPECT_TRUE(errors::Is(st.error(), ErrDownloadFailed));
  EXPECT_TRUE(noStaging());

  // One byte over the cap; the progress stays thinned on the way.
  const size_t over = size_t(MaxArchiveBytes) + 1;
  serveWith([over](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(over, "application/zip", [](size_t offset, size_t length, httplib::DataSink& sink) {
      static const std::string zeros(64 * 1024, '\0');
      (void)offset;
      // A piece is 64 KiB or what is left, whichever is less. The announced 167772161 bytes are
      // 2560 full pieces and one byte, and that byte is what breaks the cap.
      return sink.write(zeros.data(), std::min(length, zeros.size()));
    });
  });
  Recorded rec;
  const auto start = std::chrono::steady_clock::now();
  st = manager(rel)->Install({}, rec.fn());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpegsetup: download failed: archive exceeds 167772160 bytes");
  EXPECT_TRUE(noStaging());
  // Whole tenths of a second that passed, with 3 reports of slack: 1250 ms give 12, so at most 15
  // reports are allowed.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
  EXPECT_LE(int64_t(rec.reports.size()), ticks + 3) << "reports are thinned to one per 100 ms";

  // Nobody listens any more.
  const std::string origin = server->origin();
  server->Stop();
  st = manager(rel)->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("ffmpegsetup: download failed: " + url + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(noStaging());

  // Plain HTTP is refused: the archive is code we will run.
  Release plain = rel;
  plain.BaseURL = "http://127.0.0.1:1/dl/";
  st = manager(plain)->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDownloadFailed)) << st.error().message();
  EXPECT_TRUE(noStaging());

  auto none = NewManager({managed, {}, "linux", "amd64", {}, {}, client, std::nullopt})->Install({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ffmpegsetup: no download for this platform: linux/amd64");
}

TEST_F(InstallTest, ManagedFolderThatIsAFileIsReported) {
  writeFile(managed, "not a folder");
  auto st = manager(releaseFor("x"))->Install({}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpegsetup: creating managed directory: mkdir " + managed + ": not a directory");
  EXPECT_EQ(fs::readFile(managed).value(), "not a folder");
  // The folder is made before the download starts, so this failure never reaches the server.
  EXPECT_EQ(requests, 0);
}

TEST_F(InstallTest, CancelledDownloadReturnsPromptlyAndLeavesNothing) {
  std::atomic<bool> stop{false};
  serveWith([&stop](const httplib::Request&, httplib::Response& res) {
    // Announces 50 MiB but sends 1 KiB each 20 ms, which would take 51200 writes and about 17
    // minutes. A normal end of the download can therefore not explain a return within a second.
    res.set_content_provider(size_t(50) << 20, "application/zip",
                             [&stop](size_t, size_t, httplib::DataSink& sink) {
                               // Returning false ends the response, so the server thread is free
                               // once the test has set stop.
                               if (stop) return false;
                               static const std::string chunk(1024, 'z');
                               std::this_thread::sleep_for(20ms);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  Release rel = releaseFor("x");
  rel.Size = 50 << 20;
  auto m = manager(rel);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> sawBytes{false};
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller;
  auto st = m->Install(ctx, [&](const Progress& p) {
    // Waits for real bytes, so the cancel falls into the running transfer; exchange lets only the
    // first such report start the thread.
    if (p.Phase == "downloading" && p.Pct > 0 && !sawBytes.exchange(true)) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        // Written before cancel() and read after join(), so the plain variable is not raced.
        cancelledAt = std::chrono::steady_clock::now();
        cancel();
      });
    }
  });
  // Taken before join, so that the wait for the thread does not count as Install's delay.
  const auto returned = std::chrono::steady_clock::now();
  stop = true;
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(sawBytes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().message();
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(returned - cancelledAt, 1s);
  EXPECT_TRUE(noStaging());
  EXPECT_EQ(listDir(managed), std::vector<std::string>{});
}

TEST_F(InstallTest, ControllerInstallEndToEnd) {
  const std::string body = goodArchive();
  serve(body);
  auto m = manager(releaseFor(body));
  std::mutex pmu;
  std::condition_variable cv;
  std::vector<model::ToolchainSnapshot> snaps;
  auto c = NewController(ManagerSetup(m), nullptr, [&](const model::ToolchainSnapshot& s) {
    std::lock_guard lock(pmu);
    snaps.push_back(s);
    cv.notify_all();
  });
  auto started = c->Install();
  ASSERT_TRUE(started);
  {
    std::unique_lock lock(pmu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
      // "error" ends the wait too, so a failed install shows its message at once instead of
      // running into the 60 s limit.
      return !snaps.empty() && (snaps.back().Phase == "ready" || snaps.back().Phase == "error");
    }));
  }
  c->Close();
  // Read without pmu, so it relies on Close having ended the callbacks.
  const auto last = snaps.back();
  EXPECT_EQ(last.Phase, "ready") << last.Error;
  EXPECT_EQ(last.Pct, 1);
  EXPECT_EQ(last.InstallID, started->InstallID);
  EXPECT_EQ(last.Status.Source, "managed");
  EXPECT_TRUE(last.Status.Ready);
  // Leaves out the last snapshot, checked above. i + 1 is the expected revision: the first is 1
  // and none is skipped or repeated.
  for (size_t i = 0; i + 1 < snaps.size(); ++i) {
    EXPECT_FALSE(snaps[i].Status.Ready) << snaps[i].Phase;
    EXPECT_EQ(snaps[i].Status, model::ToolchainStatus{});
    EXPECT_EQ(snaps[i].Revision, i + 1);
  }
  auto pair = c->provider()->Acquire();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->FFmpegPath(), fs::join(target, "ffmpeg"));
}

}  // namespace
}  // namespace tavrel::toolchain
