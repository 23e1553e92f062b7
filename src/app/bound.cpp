#include "app/bound.hpp"

namespace tavrel::app {

std::vector<bridge::Method> BoundServices(const BoundServiceParts& p) {
  std::vector<bridge::Method> methods;
  auto add = [&methods](std::vector<bridge::Method> ms) {
    for (auto& m : ms) methods.push_back(std::move(m));
  };
  add(AuthServiceMethods(p.auth));
  add(FFmpegSetupServiceMethods(p.toolchainController));
  add(FFmpegDownloadMethods(p.toolchainManager));
  add(AfterRestore(*p.loader, StoreService(*p.store)));
  add(FFMPEGServiceMethods(p.toolchainProvider));
  add(AfterRestore(*p.loader, PreviewService(*p.store, p.frames)));
  {
    auto system = SystemService(p.system);
    for (auto& m : system) {
      if (m.name == "ExportScript") m = AfterRestore(*p.loader, {m}).front();
    }
    add(std::move(system));
  }
  add(AppService(*p.loader, p.root));
  add(UpdaterMethods(p.updater));
  return methods;
}

}  // namespace tavrel::app
