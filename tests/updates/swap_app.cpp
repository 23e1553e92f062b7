// A stand-in for the program's entry in the swap test: it gives the swap
// mode the first word, exactly as main does, then wires the update service
// against a local update server, stages the newer release and installs it.
//
//   update_swap_app MANIFEST_URL CA_FILE CONFIG_DIR
#include <cstdio>
#include <string>

#include "app/service_updater.hpp"
#include "updates/updates.hpp"

using namespace tavrel;

int main(int argc, char** argv) {
  if (auto rc = updates::RunSwapMode(argc, argv)) return *rc;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL CA_FILE CONFIG_DIR\n", argv[0]);
    return 2;
  }
  app::UpdaterSettings s;
  s.currentVersion = "1.3.0";
  s.devBuild = false;
  s.manifestURL = argv[1];
  s.caFile = argv[2];
  s.configDir = argv[3];
  s.restartArgs = {"--after-update", "two words", "-x"};
  bool quit = false;
  auto setup = app::NewUpdaterService(s, nullptr, nullptr, [&] { quit = true; });
  if (setup.error) {
    std::fprintf(stderr, "setup: %s\n", setup.error->message().c_str());
    return 3;
  }
  auto& c = setup.service->controller();
  auto checked = c.Check(setup.service->context());
  if (!checked || checked->Status != "ready") {
    std::fprintf(stderr, "check: %s\n", checked ? checked->Status.c_str() : checked.error().message().c_str());
    return 4;
  }
  auto installed = c.Install(setup.service->context());
  if (!installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().message().c_str());
    return 5;
  }
  setup.service->Shutdown();
  return quit ? 0 : 6;
}
