// Every service the page calls, bound in one place: the program registers
// these with the bridge, and the page contract's generator reads their
// descriptions from the same list.
//
// A null part binds its service's methods with nothing behind them; the
// generator does that (binding only captures what a call would reach, and
// it calls nothing). The store and the loader are always needed.
#pragma once

#include <memory>
#include <vector>

#include "app/service_auth.hpp"
#include "app/service_ffmpeg.hpp"
#include "app/service_updater.hpp"
#include "app/services.hpp"
#include "bridge/bridge.hpp"

namespace tavrel::app {

struct BoundServiceParts {
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<toolchain::Controller> toolchainController;
  std::shared_ptr<toolchain::Manager> toolchainManager;
  std::shared_ptr<toolchain::Provider> toolchainProvider;
  store::ProjectStore* store = nullptr;
  projectLoader* loader = nullptr;
  std::shared_ptr<render::FrameRenderer> frames;
  SystemServiceDeps system;
  RootFunc root;
  std::shared_ptr<UpdaterService> updater;
};

// The methods of every service, in registration order. The store's and
// the preview's methods, and the system's export, wait for the project
// restore; the others answer while it runs.
std::vector<bridge::Method> BoundServices(const BoundServiceParts& parts);

}  // namespace tavrel::app
