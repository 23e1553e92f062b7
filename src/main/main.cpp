// The program's entry: builds every long-lived object once, in a fixed
// order, serves the page and its services, restores the last project in
// the background as soon as the bridge listens (every call that needs the
// store waits for it), and on quit cancels the running job and saves the
// project.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/adapters.hpp"
#include "app/bound.hpp"
#include "app/runtime.hpp"
#include "app/service_auth.hpp"
#include "app/service_ffmpeg.hpp"
#include "app/service_updater.hpp"
#include "app/services.hpp"
#include "app/speech_adapters.hpp"
#include "base/fs.hpp"
#include "net/http_server.hpp"
#include "os/signals.hpp"
#include "base/log.hpp"
#include "cli/cli.hpp"
#include "os/arguments.hpp"
#include "os/files.hpp"
#include "prefs/prefs.hpp"
#include "render/render.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "bridge/media.hpp"
#include "bridge/bridge.hpp"
#include "shell/instance.hpp"
#include "speech/client.hpp"
#include "speech/credentials.hpp"
#include "store/digests.hpp"
#include "store/repair.hpp"
#include "store/store.hpp"
#include "updates/updates.hpp"

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "0.0.0"
#endif
#ifndef TAVREL_SERVICE_ORIGIN
#define TAVREL_SERVICE_ORIGIN ""
#endif
#ifndef TAVREL_DEV_BUILD
#define TAVREL_DEV_BUILD "false"
#endif

namespace tavrel::app {
namespace {

constexpr const char* appVersion = TAVREL_VERSION;

int run(const std::vector<std::string>& args) {
  // "tavrel batch|render|export …": the windowless commands.
  if (!args.empty() && cli::IsCommand(args[0])) {
    return cli::Main(args, loadSettings(appVersion, TAVREL_SERVICE_ORIGIN, TAVREL_DEV_BUILD));
  }
  // "--version" alone prints the version; beside other arguments it is an
  // ordinary argument and the program starts normally.
  // The bridge sizes its connection caps from the descriptor limit.
  httpd::RaiseDescriptorLimit();
  const CommandLine cl = parseCommandLine(args);
  if (cl.version) {
    std::printf("%s\n", appVersion);
    return 0;
  }
  os::IgnoreBrokenPipe();
  // The locks this program holds say that it is the window, so that a
  // command refused by one of them can tell the user where to go.
  SetLockRole(std::string(store::WindowRole));

  // The process logger is the default one (text lines on stdout, Info and up).
  const Settings settings = loadSettings(appVersion, TAVREL_SERVICE_ORIGIN, TAVREL_DEV_BUILD);
  log::Info("app: starting", {{"version", settings.appVersion}, {"devBuild", settings.devBuild}});

  // One program per user data folder. A second start hands over to the
  // first, whose window comes to the front, and ends; headless (or when
  // the first cannot show a window) it ends with status 2 and says who runs.
  const std::string instanceFolder = shell::InstanceFolder(), dataFolder = shell::UserDataFolder();
  auto instance = shell::SingleInstance::Acquire(instanceFolder, dataFolder);
  if (!instance && errors::Is(instance.error(), ErrLockHeld)) {
    const LockHolder* holder = errors::As<LockHolder>(instance.error());
    const int64_t pid = holder ? holder->pid : 0;
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!cl.headless && display && shell::AskToRaise(instanceFolder, dataFolder, std::chrono::seconds(5))) {
      log::Info("app: already running; its window was raised", {{"pid", pid}});
      return 0;
    }
    std::fprintf(stderr, "tavrel: already running as pid %lld for %s; not starting another\n", static_cast<long long>(pid), dataFolder.c_str());
    return 2;
  }
  // An instance folder that someone else controls could hold a planted
  // lock or socket (and would get the entry URL): no start then.
  if (!instance && errors::Is(instance.error(), shell::ErrInstanceFolder)) {
    std::fprintf(stderr, "tavrel: %s\n", instance.error().message().c_str());
    return 1;
  }
  if (!instance) log::Warn("app: instance lock unavailable; starting anyway", {{"err", instance.error()}});

  // The speech-and-script service client; a bad origin ends the program.
  speech::HTTPSettings httpSettings;
  httpSettings.caFile = settings.caFile;
  auto newClient = speech::Client::New(settings.serviceOrigin, httpSettings, settings.devBuild,
                                       std::make_shared<speech::Keyring>(settings.serviceOrigin));
  if (!newClient) {
    log::Error("invalid server configuration", {{"error", newClient.error()}});
    return 1;
  }
  std::shared_ptr<speech::Client> client = *newClient;
  // Without a configuration folder there is no old file to remove either.
  if (auto dir = speech::UserConfigDir()) {
    if (auto r = speech::RemoveLegacyCredentials(*dir); !r) {
      log::Error("could not remove legacy plaintext credentials", {{"error", r.error()}});
      return 1;
    }
  }
  auto auth = std::make_shared<AuthService>(client->sessions());

  // The application: the window where a display exists (and --headless is
  // not given), else the windowless shell; both answer dialogs from a dev
  // build's picker file.
  shell::AppOptions appOptions;
  appOptions.pickerFile = settings.pickerFile;
  appOptions.webDataDir = shell::DefaultWebDataDir();
  // Set once the update service exists; the shell calls it when the
  // application has started.
  auto onStarted = std::make_shared<std::function<void()>>();
  appOptions.onStarted = [onStarted] {
    if (*onStarted) (*onStarted)();
  };
  std::shared_ptr<shell::Shell> application = shell::NewShell(appOptions, cl.headless);
  if (instance) {
    (*instance)->OnRaise([weak = std::weak_ptr<shell::Shell>(application)] {
      auto app = weak.lock();
      return app && app->Raise();
    });
  }

  // Events reach the page once the bridge is up; the toolchain publishes
  // through the same adapter as the store.
  auto emitter = std::make_shared<shellEmitter>();

  // The toolchain: discovery runs in the background from here on.
  Toolchain toolchain = StartToolchain(emitter);
  auto tools = std::make_shared<providerTools>(toolchain.provider);
  auto media = std::make_shared<mediaAdapter>(toolchain.provider);

  // The project folder preference, with every default.
  std::shared_ptr<prefs::Manager> folders = prefs::Manager::New({});

  store::Deps deps;
  deps.Emitter = emitter;
  deps.ProjectRoot = folders;
  deps.Splitter = std::make_shared<splitterAdapter>();
  deps.Prober = media;
  deps.Audio = media;
  deps.Transcriber = std::make_shared<speechTranscriber>(client);
  deps.Cleaner = std::make_shared<speechCleaner>(client);
  deps.Renderer = std::make_shared<rendererAdapter>(toolchain.provider);
  deps.DigestCacheFile = store::defaultDigestFilePath();
  std::unique_ptr<store::ProjectStore> store = store::ProjectStore::New(deps);

  // Session hooks: a sign-out cancels the running job.
  store::ProjectStore* storePtr = store.get();
  auth->SetJobCancel([storePtr] { (void)storePtr->CancelJob(Context::Background()); });
  client->sessions().SetOnChange(SessionChangeHook(auth, emitter));

  // Declared before the services and the bridge that reach it, so it is
  // destroyed after them.
  projectLoader loader(*store);
  const RootFunc root = rootAfterRestore(loader, makeRoot(*store));
  const OutputsFunc outputs = outputsAfterRestore(loader, makeOutputs(*store));

  // The update service: off in dev builds; a set-up failure leaves it
  // disabled and the program runs on.
  UpdaterSettings updaterSettings;
  updaterSettings.currentVersion = settings.appVersion;
  updaterSettings.devBuild = settings.devBuild;
  updaterSettings.manifestURL = DefaultManifestURL();
  updaterSettings.restartArgs = args;
#ifdef TAVREL_UPDATE_TEST_BUILD
  // The test-only build (tavrel_updatetest) keeps updates on and takes the
  // update host from its environment.
  updaterSettings.devBuild = false;
  if (const char* v = std::getenv("TAVREL_UPDATE_MANIFEST_URL")) updaterSettings.manifestURL = v;
  if (const char* v = std::getenv("TAVREL_UPDATE_CA_FILE")) updaterSettings.caFile = v;
#endif
  UpdaterSetup updater = NewUpdaterService(updaterSettings, emitter.get(), store.get(),
                                           [application] { application->Quit(); });
  if (updater.error) {
    log::Error("updater unavailable; application will continue", {{"error", *updater.error}});
  }
  BoundServiceParts parts;
  parts.auth = auth;
  parts.toolchainController = toolchain.controller;
  parts.toolchainManager = toolchain.manager;
  parts.toolchainProvider = toolchain.provider;
  parts.store = store.get();
  parts.loader = &loader;
  parts.frames = tools;
  parts.system.app = application;
  parts.system.root = root;
  parts.system.outputs = outputs;
  parts.system.prefs = folders;
  parts.system.store = storePtr;
  parts.root = root;
  parts.updater = updater.service;
  std::vector<bridge::Method> methods = BoundServices(parts);

  bridge::ServerOptions opts;
  opts.assets = shell::EmbeddedAssets();
  opts.media = bridge::Handler{root, outputs}.Route();
  // The window's page keeps its stored data under its origin: the same
  // port as last time, when it is free.
  const uint16_t lastPort = application->Headless() ? 0 : shell::ReadLastPort(appOptions.webDataDir);
  opts.preferredPort = lastPort;
  auto server = bridge::Server::Start(std::move(opts), std::move(methods));
  if (!server) {
    log::Error("application exited with error", {{"error", server.error()}});
    toolchain.Stop();
    return 1;
  }
  std::shared_ptr<bridge::Server> bridge = std::move(*server);
  emitter->Attach(bridge);
  // The last project, in the background from here on, before the entry URL
  // lets any page in: its events reach the page, and every call that needs
  // the store waits for it.
  loader.Start();
  if (!application->Headless() && bridge->Port() != lastPort) {
    if (auto r = shell::SaveLastPort(appOptions.webDataDir, bridge->Port()); !r) {
      log::Warn("shell: could not keep the bridge port for the next start", {{"err", r.error()}});
    }
  }

  // Without a window the entry URL goes to a private file; the log says
  // where. With a window it goes there only when --url-file asks for it
  // (tools and tests that drive the window's page).
  std::string urlFile;
  if (application->Headless() || !cl.urlFile.empty()) {
    urlFile = cl.urlFile.empty() ? shell::DefaultEntryURLFile() : cl.urlFile;
    if (auto w = shell::WriteEntryURLFile(urlFile, bridge->EntryURL()); !w) {
      log::Error("application exited with error", {{"error", w.error()}});
      loader.Stop();
      bridge->Stop();
      toolchain.Stop();
      return 1;
    }
    log::Info("shell: entry URL written", {{"path", urlFile}, {"port", bridge->Port()}, {"headless", application->Headless()}});
  }

  // Run once by the shell when the application quits, after its loop has
  // stopped. A restore still running is stopped first (it leaves the last
  // project for the next start), so that no call waits on it; then the
  // bridge stops taking page calls.
  auto shutdown = [&] {
    updater.service->Shutdown();
    loader.Stop();
    bridge->Stop();
    emitter->Detach();
    const Context bg = Context::Background();
    toolchain.Stop();
    if (auto r = store->CancelJob(bg); !r && !errors::Is(r.error(), store::ErrNoJob)) {
      log::Warn("shutdown: cancel job failed", {{"error", r.error()}});
    }
    // The cancelled job's last commit lands before the final save.
    store->WaitIdle();
    if (auto r = store->SaveAll(bg); !r && !errors::Is(r.error(), store::ErrNoProject)) {
      log::Warn("shutdown: SaveAll failed", {{"error", r.error()}});
    }
    // A late session change must not reach the store while it is torn down.
    auth->SetJobCancel(nullptr);
    if (!urlFile.empty()) os::Remove(urlFile);
  };

  // The update start-up flow runs beside the application once it has started.
  // The shell keeps its options as long as it lives: a weak reference
  // leaves the service's lifetime to this function.
  *onStarted = [weak = std::weak_ptr<UpdaterService>(updater.service)] {
    if (auto svc = weak.lock()) svc->Started();
  };
  auto ran = application->Run(bridge->EntryURL(), shutdown);
  if (!ran) {
    log::Error("application exited with error", {{"error", ran.error()}});
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavrel::app

int main(int argc, char** argv) {
  // A process started by a pending update only to swap the executable does
  // that and ends here.
  // UTF-8 on every platform (Windows would hand `argv` in its ANSI page).
  const std::vector<std::string> all = tavrel::os::ProgramArguments(argc, argv);
  if (auto rc = tavrel::updates::RunSwapMode(all)) return *rc;
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  return tavrel::app::run(args);
}
