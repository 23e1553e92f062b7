// The update service: builds the update controller (disabled in dev builds,
// when FRONTEND_DEVSERVER_URL is set, or when set-up fails) and binds its
// methods for the page as "UpdaterService".
//
//   auto setup = app::NewUpdaterService(settings, emitter, &store, quit);
//   if (setup.error) log::Error("updater unavailable; application will continue", {{"error", *setup.error}});
//   methods += app::UpdaterMethods(setup.service);     // registered in every case
//   ... once the application has started: setup.service->Started();
//   ... first step of the shutdown hook:   setup.service->Shutdown();
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/emitter.hpp"
#include "base/error.hpp"
#include "bridge/bridge.hpp"
#include "updates/updates.hpp"

namespace tavrel::store {
class ProjectStore;
}

namespace tavrel::app {

struct UpdaterSettings {
  std::string currentVersion;  // appVersion
  bool devBuild = true;        // updates stay off in dev builds
  // HTTPS, "/update/manifest.json" on the update host; see DefaultManifestURL.
  std::string manifestURL;
  // Extra trusted CA for the update host (tests only; empty in releases).
  std::string caFile;
  // Empty: $XDG_CONFIG_HOME, else ~/.config.
  std::string configDir;
  // Empty: the running executable, links resolved.
  std::string target;
  // Arguments the new version is started with after the swap.
  std::vector<std::string> restartArgs;
  // Empty: the host's ("linux", "amd64").
  std::string platform, arch;
};

struct UpdaterSettings;
struct UpdaterSetup;
class UpdaterService;
UpdaterSetup NewUpdaterService(const UpdaterSettings& settings, Emitter* emitter, store::ProjectStore* store,
                               std::function<void()> quit);

class UpdaterService {
 public:
  ~UpdaterService();
  updates::Controller& controller() { return *controller_; }
  // The update context: cancelled by Shutdown.
  const Context& context() const { return ctx_; }
  // Runs the controller's start-up flow on a background task.
  void Started();
  // Cancels update work and waits for the background task.
  void Shutdown();

 private:
  friend struct UpdaterAccess;
  friend UpdaterSetup NewUpdaterService(const UpdaterSettings&, Emitter*, store::ProjectStore*, std::function<void()>);
  UpdaterService();
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<updates::Controller> controller_;
  std::shared_ptr<updates::Updater> engine_;
  std::mutex mu_;
  std::thread task_;
};

struct UpdaterSetup {
  std::shared_ptr<UpdaterService> service;  // always set
  std::optional<Error> error;               // why updates are off, when set-up failed
};

// `emitter` receives "update:changed"; `store` is saved before a restart
// (may be null); `quit` asks the application to quit after the helper is
// ready.
UpdaterSetup NewUpdaterService(const UpdaterSettings& settings, Emitter* emitter, store::ProjectStore* store,
                               std::function<void()> quit);

// GetSnapshot, Check, Install, Defer, CurrentVersion, State.
std::vector<bridge::Method> UpdaterMethods(std::shared_ptr<UpdaterService> service);

// The build's update manifest URL (TAVREL_UPDATE_MANIFEST_URL).
std::string DefaultManifestURL();

// The host's update platform and architecture names.
std::string HostPlatform();
std::string HostArch();

}  // namespace tavrel::app
