// The update service's wiring and bound methods.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "app/service_updater.hpp"
#include "base/fs.hpp"
#include "fixture.hpp"
#include "support/methods.hpp"
#include "support/recorder.hpp"

namespace tavrel::app {
namespace {

using namespace updates::testing;
using namespace std::chrono_literals;

using Recorder = testsupport::RecordingEmitter;

using testsupport::findMethod;

std::string call(const std::vector<bridge::Method>& ms, const std::string& name) {
  auto r = findMethod(ms, name).call(Context::Background(), json::Array{});
  return r ? *r : "error: " + r.error().message();
}

// Gives each test its own HTTPS update server offering 1.4.0 to an installed 1.3.0. A test copies
// or uses settings_ as it stands, which describes an enabled service.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates come first because the server is built from them and caFile below points
    // the client at the same set.
    certs_ = testsupport::MakeTestCerts(tmp_.path());
    server_ = std::make_unique<UpdateServer>(certs_);
    body_ = "#!/bin/sh\necho new\n";
    server_->setFile("/update/files/tavrel-1.4.0", body_);
    // The entry is computed from the same body_ that the server hands out, so the manifest and the
    // download agree.
    server_->setManifest(makeManifest("1.4.0", artifactEntry("files/tavrel-1.4.0", body_)));
    settings_.currentVersion = "1.3.0";
    settings_.devBuild = false;
    settings_.manifestURL = server_->manifestURL();
    settings_.caFile = certs_.caFile;
    settings_.configDir = tmp_.file("config");
    settings_.target = tmp_.file("install/tavrel");
  }
  // Declared first so that it is destroyed last, after the server that uses the certificates made
  // in it.
  testsupport::TempDir tmp_{"updater-service"};
  testsupport::TestCerts certs_;
  std::unique_ptr<UpdateServer> server_;
  std::string body_;
  UpdaterSettings settings_;
};

TEST_F(ServiceTest, DisabledServiceTouchesNothing) {
  struct C {
    std::string what;
    bool dev;
    const char* devServer;
    std::string manifest;
    // A dev build or a page dev server turns updates off quietly; an unacceptable manifest URL
    // also reports an error. The service exists in all four cases, so the page can still call it.
    bool wantError;
  };
  const std::vector<C> cases = {
      {"dev build", true, nullptr, "", false},
      {"page dev server", false, "http://127.0.0.1:5173", "", false},
      {"bad manifest URL", false, nullptr, "http://127.0.0.1/update/manifest.json", true},
      {"manifest elsewhere", false, nullptr, "https://127.0.0.1/manifest.json", true},
  };
  for (const auto& c : cases) {
    // The variable is set only around construction and cleared straight after, so it cannot leak
    // into the next case.
    if (c.devServer) ::setenv("FRONTEND_DEVSERVER_URL", c.devServer, 1);
    auto s = settings_;
    s.devBuild = c.dev;
    if (!c.manifest.empty()) s.manifestURL = c.manifest;
    Recorder rec;
    auto setup = NewUpdaterService(s, &rec, nullptr, [] {});
    ::unsetenv("FRONTEND_DEVSERVER_URL");
    ASSERT_TRUE(setup.service) << c.what;
    EXPECT_EQ(setup.error.has_value(), c.wantError) << c.what;
    auto ms = UpdaterMethods(setup.service);
    EXPECT_EQ(call(ms, "State"), "\"disabled\"") << c.what;
    // A disabled Check answers with a normal snapshot instead of failing, and revision 0 shows
    // that no change was published.
    EXPECT_EQ(call(ms, "Check"),
              R"({"revision":0,"currentVersion":"1.3.0","version":"","status":"disabled","written":0,"total":0,)"
              R"("ready":false,"deferred":false,"error":""})")
        << c.what;
    EXPECT_EQ(call(ms, "Defer"), "error: no prepared update");
    EXPECT_EQ(call(ms, "Install"), "error: no prepared update");
    // Starting and stopping must also be harmless when disabled: no event reaches the recorder.
    setup.service->Started();
    setup.service->Shutdown();
    EXPECT_TRUE(rec.all().empty()) << c.what;
  }
  EXPECT_EQ(server_->hits("manifest"), 0);
  // SetUp only names the config folder and never creates it, so its absence shows that no case
  // wrote to disk.
  EXPECT_FALSE(fs::exists(settings_.configDir));
}

TEST_F(ServiceTest, EnabledServiceStagesAtStartAndAnswersThePage) {
  // Declared before setup because the service is given a pointer to it.
  Recorder rec;
  auto setup = NewUpdaterService(settings_, &rec, nullptr, [] {});
  ASSERT_FALSE(setup.error) << setup.error->message();
  auto ms = UpdaterMethods(setup.service);
  std::vector<std::string> names;
  for (const auto& m : ms) {
    names.push_back(m.name);
    EXPECT_EQ(m.service, "UpdaterService");
    EXPECT_EQ(m.argc, 0u);
  }
  // The comparison covers the order as well as the names, so adding or moving a bound method means
  // changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"GetSnapshot", "Check", "Install", "Defer", "CurrentVersion", "State"}));
  EXPECT_EQ(call(ms, "State"), "\"idle\"");
  EXPECT_EQ(call(ms, "CurrentVersion"), "\"1.3.0\"");

  setup.service->Started();
  // Staging goes on after Started returns, so the test polls for up to about 10 seconds (1000
  // waits of 10 ms). On a timeout the loop just ends and the State check below fails.
  for (int i = 0; i < 1000 && setup.service->controller().GetSnapshot().Status != "ready"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call(ms, "State"), "\"ready\"");
  auto snap = json::Unmarshal<updates::Snapshot>(call(ms, "GetSnapshot")).value();
  EXPECT_TRUE(snap.Ready);
  EXPECT_EQ(snap.Version, "1.4.0");

  auto events = rec.all();
  ASSERT_GE(events.size(), 3u);
  // Starting from 0 with a strict comparison, the first event needs revision 1 or more and each
  // later one must be higher than the last; a repeated revision fails.
  uint64_t rev = 0;
  for (const auto& [topic, payload] : events) {
    EXPECT_EQ(topic, "update:changed");
    auto s = json::Unmarshal<updates::Snapshot>(payload).value();
    EXPECT_GT(s.Revision, rev);
    rev = s.Revision;
  }
  EXPECT_EQ(json::Unmarshal<updates::Snapshot>(events.back().second).value().Status, "ready");
  // With a release ready, Defer returns a snapshot, unlike the disabled case, where it answers "no
  // prepared update".
  auto deferred = json::Unmarshal<updates::Snapshot>(call(ms, "Defer")).value();
  EXPECT_TRUE(deferred.Deferred);
  setup.service->Shutdown();
}

}  // namespace
}  // namespace tavrel::app
