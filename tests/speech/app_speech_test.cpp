// The store's speech roles and the authentication service over the client,
// against the local peer. This binary sees no Secret Service at all: its
// session bus address points nowhere.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/adapters.hpp"
#include "app/service_auth.hpp"
#include "app/speech_adapters.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "media/fixture.hpp"
#include "speech/helpers.hpp"
#include "speech/peer.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/recorder.hpp"

namespace tavrel::app {
namespace {

using namespace speech::testing;

// The value only carries the side effect: the lambda runs during static initialisation, so the
// environment is already changed before any test builds a keyring or a client. The final argument
// 1 makes setenv replace a bus address inherited from the desktop session.
const bool noBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-test-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

using Recorder = testsupport::RecordingEmitter;

using Root = store::testing::FixedRoot;

TEST(NoSecretService, KeyringActsEmptyAndLoginWarns) {
  speech::Keyring k("https://api.example.test");
  EXPECT_EQ(k.Load().value(), speech::Login{});
  EXPECT_TRUE(k.Clear());
  EXPECT_FALSE(k.Save({"ann", "pw"}));

  FakeService peer(peerCerts());
  auto client = newClient({peer.origin(), peerCA()}, std::make_shared<speech::Keyring>(peer.origin()));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->sessions().RestoreSession(Context::Background()).error().message(), "Login required");
  auto info = client->sessions().Login(Context::Background(), "ann", "pw");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Warning, speech::SaveWarning);
  EXPECT_TRUE(client->sessions().Logout(Context::Background()));
}

TEST(AuthServiceMethods, BoundToTheSessions) {
  FakeService peer(peerCerts());
  auto client = newClient({peer.origin(), peerCA()}, std::make_shared<MemoryCredentials>());
  ASSERT_TRUE(client);
  auto auth = std::make_shared<AuthService>(client->sessions());
  std::vector<std::string> order;
  std::mutex mu;
  auth->SetJobCancel([&] {
    std::lock_guard lock(mu);
    order.push_back("cancel job");
  });
  auto events = std::make_shared<Recorder>();
  client->sessions().SetOnChange(SessionChangeHook(auth, events));

  auto methods = AuthServiceMethods(auth);
  std::map<std::string, bridge::Method> byName;
  for (auto& m : methods) byName[m.name] = m;
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["Login"].argc, 2u);
  EXPECT_EQ(byName["Login"].qualified(), "main.AuthService.Login");
  for (const char* name : {"RestoreSession", "GetSession", "CancelLogin", "Logout"}) EXPECT_EQ(byName[name].argc, 0u);

  const Context bg;
  auto restored = byName["RestoreSession"].call(bg, {});
  EXPECT_EQ(restored.error().message(), "Login required");
  // Its change comes right after the call returns.
  for (int i = 0; i < 1000 && events->all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(events->all().size(), 1u);
  auto login = byName["Login"].call(bg, {json::Value(" ann "), json::Value("pw")});
  ASSERT_TRUE(login) << login.error().message();
  auto info = json::Unmarshal<speech::SessionInfo>(*login).value();
  EXPECT_EQ(info.Username, "ann");
  EXPECT_EQ(byName["GetSession"].call(bg, {}).value(), json::Marshal(info).value());
  EXPECT_EQ(byName["CancelLogin"].call(bg, {}).value(), "null");

  EXPECT_EQ(byName["Logout"].call(bg, {}).value(), "null");
  // Logout cancels the job first; the empty session cancels it again.
  EXPECT_EQ(order, (std::vector<std::string>{"cancel job", "cancel job", "cancel job"}));
  auto ev = events->all();
  ASSERT_EQ(ev.size(), 3u);  // restore (signed out), login, logout
  for (const auto& [topic, _] : ev) EXPECT_EQ(topic, "auth:changed");
  EXPECT_EQ(json::Unmarshal<speech::SessionInfo>(ev[1].second)->Username, "ann");
  EXPECT_EQ(json::Unmarshal<speech::SessionInfo>(ev[2].second)->Username, "");
  EXPECT_FALSE(byName["Login"].call(bg, {json::Value(1), json::Value("pw")}));
}

// The extraction stage of the store with the real media tools and these
// adapters: extract -> script, fix -> script with warnings.
TEST(StoreStages, ExtractionThroughTheService) {
  media::testing::TempDir dir;
  const std::string source = media::testing::makeSource(dir, "talk.mp4", 4, 320, 240, true);
  auto ffmpeg = process::LookPath("ffmpeg");
  auto ffprobe = process::LookPath("ffprobe");
  ASSERT_TRUE(ffmpeg && ffprobe);
  auto provider = toolchain::NewProvider();
  provider->Activate(media::NewForPaths(*ffmpeg, *ffprobe), {true, *ffmpeg, *ffprobe, "", "path", ""});
  auto tools = std::make_shared<mediaAdapter>(provider);

  FakeService peer(peerCerts());
  peer.setFixer([](const speech::ScriptRequest& rq) {
    model::Script s = rq.Script;
    s.Cleaned = true;
    s.Language = rq.TargetLanguage.empty() ? "en" : "unknown";
    if (!rq.TargetLanguage.empty()) s.Warnings = {warning(rq.TargetLanguage, 1, 2)};
    return s;
  });
  auto client = newClient({peer.origin(), peerCA()}, std::make_shared<MemoryCredentials>());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sessions().Login(Context::Background(), "ann", "pw"));

  std::string lastOutput;
  for (const std::string target : {"", "de"}) {
    store::Deps deps;
    deps.Emitter = std::make_shared<Recorder>();
    deps.ProjectRoot = std::make_shared<Root>(dir.file("projects-" + target));
    deps.Prober = tools;
    deps.Audio = tools;
    deps.Transcriber = std::make_shared<speechTranscriber>(client);
    deps.Cleaner = std::make_shared<speechCleaner>(client);
    deps.ConfigDir = dir.file("config");
    auto s = store::ProjectStore::New(deps);
    const Context bg;
    ASSERT_TRUE(fs::mkdirAll(dir.file("projects-" + target)));
    ASSERT_TRUE(s->NewProject(bg));
    auto project = s->GetProject(bg).value();
    project.Name = "Talk";
    project.VideoPath = source;
    project.TargetTimeSec = 3;
    project.Aspect = {16, 9};
    project.TranslateTo = target;
    ASSERT_TRUE(s->SetProject(bg, project));
    auto run = s->StartPipeline(bg);
    ASSERT_TRUE(run) << run.error().message();
    s->WaitIdle();
    auto w = s->GetWorkflow(bg).value();
    EXPECT_EQ(w.Phase, "presenting") << w.Error;
    auto script = s->GetScript(bg).value();
    ASSERT_EQ(script.Segments.size(), 2u) << target;
    EXPECT_TRUE(script.Cleaned);
    EXPECT_EQ(script.Segments[0].Text, "hello");
    if (target.empty()) {
      EXPECT_TRUE(script.Warnings.empty());
    } else {
      ASSERT_EQ(script.Warnings.size(), 1u);
      EXPECT_EQ(script.Warnings[0].TargetLanguage, "de");
    }
    lastOutput = project.OutputDir;
  }
  // The peer got the extracted WAV whole, twice.
  const auto ups = peer.uploads();
  ASSERT_EQ(ups.size(), 2u);
  auto wavHash = Sha256File(fs::join(lastOutput, "audio.wav"));
  ASSERT_TRUE(wavHash);
  EXPECT_EQ(ups[1].sha256, *wavHash);
  EXPECT_GT(ups[1].bytes, 4u * 32000 * 9 / 10);
}

}  // namespace
}  // namespace tavrel::app
