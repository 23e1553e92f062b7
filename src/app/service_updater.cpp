#include "app/service_updater.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/system.hpp"
#include "store/store.hpp"

namespace tavrel::app {

// The constructor of UpdaterService is private, which std::make_shared cannot reach, so this
// friend calls new itself.
struct UpdaterAccess {
  static std::shared_ptr<UpdaterService> make() { return std::shared_ptr<UpdaterService>(new UpdaterService()); }
};

namespace {

std::string userConfigDir() { return os::ConfigFolder(); }

Result<std::string> runningExecutable() {
  std::string path;
  if (os::ExecutablePath(&path) != 0) return Fail(fs::osError("resolve", os::SelfExecutableFile(), errno));
  return path;
}

}  // namespace

std::string DefaultManifestURL() { return TAVREL_UPDATE_MANIFEST_URL; }

std::string HostPlatform() { return std::string(os::PlatformName()); }

std::string HostArch() {
  const std::string m = os::MachineName();
  if (m.empty()) return "amd64";
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  return m;
}

UpdaterService::UpdaterService() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

UpdaterService::~UpdaterService() { Shutdown(); }

void UpdaterService::Started() {
  std::lock_guard lock(mu_);
  // A joinable task was started and not yet taken by Shutdown, so a repeated call starts no second
  // thread.
  if (task_.joinable()) return;
  // The thread gets its own copies and never touches the service object, which may be destroyed
  // while a detached thread still runs.
  auto c = controller_;
  Context ctx = ctx_;
  task_ = std::thread([c, ctx] { c->Start(ctx); });
}

void UpdaterService::Shutdown() {
  cancel_();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock so that only one of several callers gets the thread. A later call,
    // such as the destructor's after an explicit Shutdown, finds an empty one and returns.
    t = std::move(task_);
  }
  // The task may be the one quitting the application (a deferred install).
  if (t.joinable()) {
    // A thread cannot join itself: std::thread::join would throw, so it is let go instead.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

UpdaterSetup NewUpdaterService(const UpdaterSettings& s, Emitter* emitter, store::ProjectStore* store,
                               std::function<void()> quit) {
  UpdaterSetup out;
  out.service = UpdaterAccess::make();
  updates::CheckRequest req;
  req.currentVersion = s.currentVersion;
  req.platform = s.platform.empty() ? HostPlatform() : s.platform;
  req.arch = s.arch.empty() ? HostArch() : s.arch;
  updates::Config disabled;
  disabled.Request = req;
  out.service->controller_ = std::make_shared<updates::Controller>(disabled);

  const char* devServer = std::getenv("FRONTEND_DEVSERVER_URL");
  // Updates are off on purpose here, so error stays empty, unlike the returns through `failed`
  // below.
  if (s.devBuild || (devServer && *devServer)) return out;

  auto failed = [&](Error e) {
    out.error = std::move(e);
    return out;
  };
  std::string target = s.target;
  if (target.empty()) {
    auto t = runningExecutable();
    if (!t) return failed(t.error());
    target = *t;
  }
  const std::string configDir = s.configDir.empty() ? userConfigDir() : s.configDir;
  if (configDir.empty()) return failed(errors::New("update: no user configuration folder"));
  auto manifest = http::ParseURL(s.manifestURL);
  if (!manifest) return failed(manifest.error());
  // The path must match exactly: "/v2/update/manifest.json" is refused just as plain HTTP or an
  // empty host is.
  if (manifest->scheme != "https" || manifest->host.empty() || manifest->path != "/update/manifest.json")
    return failed(errors::Errorf("update: invalid manifest URL {:?}", s.manifestURL));

  http::Client client = updates::NewUpdateClient(s.manifestURL, s.caFile);
  auto reader = std::make_shared<updates::ManifestReader>(s.manifestURL, "stable", client);
  const std::string cacheDir = updates::CacheDir(configDir, target);
  auto cache = std::make_shared<updates::CachedProvider>(reader, cacheDir, target, s.manifestURL);

  // The service holds the engine, and the engine is given the progress callback. A shared pointer
  // in it could close a cycle that keeps the service from being destroyed.
  std::weak_ptr<UpdaterService> weak = out.service;
  updates::UpdaterOptions uo;
  uo.request = req;
  uo.providers = {cache};
  uo.stagingRoot = updates::StagingRoot(cacheDir);
  uo.target = target;
  uo.restartArgs = s.restartArgs;
  uo.quit = std::move(quit);
  uo.onProgress = [weak](const updates::DownloadProgress& p) {
    if (auto svc = weak.lock()) svc->controller().Progress(p.written, p.total);
  };
  auto engine = std::make_shared<updates::Updater>(uo);

  updates::Config cfg;
  cfg.Enabled = true;
  cfg.Request = req;
  cfg.engine = engine;
  cfg.cache = cache;
  cfg.Target = target;
  // The emitter here and the store below are captured as plain pointers, so both must outlive the
  // controller's use of them.
  cfg.Emit = [emitter](const updates::Snapshot& snap) {
    if (emitter) EmitRecord(*emitter, "update:changed", snap);
  };
  // ErrNoJob and ErrNoProject count as success, since there is nothing to stop or save. Any other
  // error is returned at once, so a failed cancel means that no save is tried.
  cfg.BeforeRestart = [store](const Context& ctx) -> Result<void> {
    if (!store) return Ok();
    if (auto r = store->CancelJob(ctx); !r && !errors::Is(r.error(), store::ErrNoJob)) return r;
    // The cancelled job's last commit lands before the save.
    store->WaitIdle();
    if (auto r = store->SaveAll(ctx); !r && !errors::Is(r.error(), store::ErrNoProject)) return r;
    return Ok();
  };
  out.service->engine_ = engine;
  out.service->controller_ = std::make_shared<updates::Controller>(cfg);
  return out;
}

std::vector<bridge::Method> UpdaterMethods(std::shared_ptr<UpdaterService> svc) {
  const std::string name = "UpdaterService";
  std::vector<bridge::Method> m;
  m.push_back(bridge::BindTyped<updates::Snapshot>(name, "GetSnapshot", [svc](const Context&) -> Result<updates::Snapshot> {
    return svc->controller().GetSnapshot();
  }));
  // Check and Install run under the update context, not the caller's: a
  // page reload must not cancel a download, and shutdown must.
  m.push_back(bridge::BindTyped<updates::Snapshot>(name, "Check", [svc](const Context&) {
    return svc->controller().Check(svc->context());
  }));
  m.push_back(bridge::BindTyped<updates::Snapshot>(name, "Install", [svc](const Context&) {
    return svc->controller().Install(svc->context());
  }));
  m.push_back(bridge::BindTyped<updates::Snapshot>(name, "Defer", [svc](const Context&) {
    return svc->controller().Defer();
  }));
  m.push_back(bridge::BindTyped<std::string>(name, "CurrentVersion", [svc](const Context&) -> Result<std::string> {
    return svc->controller().GetSnapshot().CurrentVersion;
  }));
  m.push_back(bridge::BindTyped<std::string>(name, "State", [svc](const Context&) -> Result<std::string> {
    return svc->controller().GetSnapshot().Status;
  }));
  return m;
}

}  // namespace tavrel::app
