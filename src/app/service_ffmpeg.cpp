#include "app/service_ffmpeg.hpp"

#include <mutex>

#include "base/crypto.hpp"
#include "base/log.hpp"

namespace tavrel::app {

toolchain::EmitFunc ToolchainEmitHook(std::shared_ptr<Emitter> emitter) {
  return [emitter = std::move(emitter)](const model::ToolchainSnapshot& snap) {
    if (emitter) EmitRecord(*emitter, TopicToolFFmpeg, snap);
  };
}

void Toolchain::Stop() {
  // Both members are tested because a default-constructed Toolchain has neither. Cancelling first
  // lets the work that Close waits for end early.
  if (cancel) cancel();
  if (controller) controller->Close();
}

Toolchain StartToolchain(std::shared_ptr<Emitter> emitter, std::optional<toolchain::ManagerOptions> options) {
  Toolchain t;
  t.provider = toolchain::NewProvider();
  toolchain::ManagerOptions opts;
  // Given options replace the whole set: bundledDirs() is not consulted then, so a caller that
  // wants those folders must list them itself.
  if (options) opts = std::move(*options);
  else opts.bundledDirs = toolchain::bundledDirs();
  t.manager = toolchain::NewManager(std::move(opts));
  // Derived from the background context and not from a page call, so discovery goes on when a
  // request ends; Stop ends it through t.cancel.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  t.cancel = cancel;
  t.controller =
      toolchain::NewController(toolchain::ManagerSetup(t.manager), t.provider, ToolchainEmitHook(std::move(emitter)));
  t.controller->Start(ctx);
  return t;
}

std::vector<bridge::Method> FFMPEGServiceMethods(std::shared_ptr<toolchain::Provider> provider) {
  std::vector<bridge::Method> m;
  m.push_back(bridge::BindTyped<model::MediaInfo, std::string>(
      "FFMPEGService", "Probe", [provider](const Context& ctx, std::string path) -> Result<model::MediaInfo> {
        return provider->Probe(ctx, path);
      }));
  m.push_back(bridge::BindTyped<std::string, std::string, int64_t>(
      "FFMPEGService", "GrabFrame",
      [provider](const Context& ctx, std::string path, int64_t ms) -> Result<std::string> {
        std::string jpeg = TRY(provider->GrabFrame(ctx, path, ms));
        return Base64Encode(jpeg);
      }));
  return m;
}

std::vector<bridge::Method> FFmpegSetupServiceMethods(std::shared_ptr<toolchain::Controller> controller) {
  auto mu = std::make_shared<std::mutex>();
  std::vector<bridge::Method> m;
  m.push_back(bridge::BindTyped<model::ToolchainSnapshot>(
      "FFmpegSetupService", "GetSnapshot",
      [controller](const Context&) -> Result<model::ToolchainSnapshot> { return controller->Snapshot(); }));
  m.push_back(bridge::BindTyped<model::ToolchainSnapshot>(
      "FFmpegSetupService", "Install", [controller, mu](const Context&) -> Result<model::ToolchainSnapshot> {
        std::lock_guard lock(*mu);
        auto snap = controller->Install();
        if (!snap) {
          log::Error("service: InstallFFmpeg failed to start", {{"err", snap.error()}});
          return Fail(snap.error());
        }
        log::Info("service: InstallFFmpeg accepted", {{"install", snap->InstallID}, {"phase", snap->Phase}});
        return *snap;
      }));
  m.push_back(bridge::BindTyped<void>("FFmpegSetupService", "Cancel", [controller, mu](const Context&) -> Result<void> {
    std::lock_guard lock(*mu);
    if (auto r = controller->Cancel(); !r) {
      log::Warn("service: cancel FFmpeg installation", {{"err", r.error()}});
      return r;
    }
    log::Info("service: cancel FFmpeg installation requested");
    return {};
  }));
  // "Check again": discovery runs anew, so tools installed after start
  // (with the system's package manager, say) are found without a restart.
  m.push_back(bridge::BindTyped<model::ToolchainSnapshot>(
      "FFmpegSetupService", "Rescan", [controller](const Context&) -> Result<model::ToolchainSnapshot> {
        log::Info("service: FFmpeg rescan requested");
        auto snap = controller->Rescan();
        if (snap) log::Info("service: FFmpeg rescan done", {{"phase", snap->Phase}, {"ready", snap->Status.Ready}});
        return snap;
      }));
  return m;
}

std::vector<bridge::Method> FFmpegDownloadMethods(std::shared_ptr<toolchain::Manager> manager) {
  std::vector<bridge::Method> m;
  m.push_back(bridge::BindTyped<bool>("FFmpegSetupService", "CanDownload", [manager](const Context&) -> Result<bool> {
    return manager && manager->GetRelease().has_value();
  }));
  return m;
}

}  // namespace tavrel::app
