// What the single-instance guard is the same in on every platform: its
// folders, its key, and the answer to "raise".
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "os/system.hpp"
#include "shell/instance.hpp"

namespace tavrel::shell {

std::string UserDataFolder() {
  if (std::string config = os::ConfigFolder(); !config.empty()) return config + "/tavrel";
  return fmt::format("{}/tavrel-{}", os::TempFolder(), os::EffectiveUserId());
}

std::string InstanceFolder() {
  if (std::string runtime = os::RuntimeFolder(); !runtime.empty()) return runtime + "/tavrel";
  return UserDataFolder();
}

std::string InstanceKey(const std::string& dataDir) { return Sha256Hex(dataDir).substr(0, 16); }

void SingleInstance::OnRaise(std::function<bool()> raise) {
  std::lock_guard lock(mu_);
  raise_ = std::move(raise);
}

std::string SingleInstance::answerRaise() {
  std::function<bool()> raise;
  {
    std::lock_guard lock(mu_);
    raise = raise_;
  }
  const bool raised = raise && raise();
  log::Info("shell: another start asked for the window", {{"raised", raised}});
  return raised ? "raised\n" : "no-window\n";
}

}  // namespace tavrel::shell
