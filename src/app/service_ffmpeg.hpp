// The toolchain's side of the program: the start-up and shutdown of the
// toolchain objects, and the bound methods of FFMPEGService and
// FFmpegSetupService.
//
//   auto tools = app::StartToolchain(emitter);         // provider, manager, controller; discovery runs
//   methods += app::FFmpegSetupServiceMethods(tools.controller);
//   methods += app::FFMPEGServiceMethods(tools.provider);
//   deps.Prober = deps.Audio = std::make_shared<app::mediaAdapter>(tools.provider);
//   ...
//   tools.Stop();                                       // at shutdown
//
// Thread safety: the methods may be called from any thread at once.
#pragma once

#include <memory>
#include <vector>

#include "base/emitter.hpp"
#include "bridge/bridge.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::app {

inline constexpr std::string_view TopicToolFFmpeg = "tool:ffmpeg";

// The controller's publish hook: each snapshot as a "tool:ffmpeg" event.
toolchain::EmitFunc ToolchainEmitHook(std::shared_ptr<Emitter> emitter);

// The long-lived toolchain objects of the program.
struct Toolchain {
  std::shared_ptr<toolchain::Provider> provider;
  std::shared_ptr<toolchain::Manager> manager;
  std::shared_ptr<toolchain::Controller> controller;
  CancelFunc cancel;  // ends toolchain work (discovery, a running install)

  // Shutdown: cancels the toolchain context, then closes the controller,
  // which waits for discovery and a running install to end.
  void Stop();
};

// FFmpegSetupService.CanDownload: whether this build has a download row
// (with its digest) for the platform and architecture it runs on, so that
// the setup screen offers "Install FFmpeg" only where an install can work.
std::vector<bridge::Method> FFmpegDownloadMethods(std::shared_ptr<toolchain::Manager> manager);

// Creates the provider, the manager over bundledDirs() with defaults for
// the rest, a cancellable context and the controller (publishing through
// `emitter`), and starts background discovery. `options` replaces the
// manager's defaults (tests).
Toolchain StartToolchain(std::shared_ptr<Emitter> emitter, std::optional<toolchain::ManagerOptions> options = {});

// FFMPEGService: Probe(path) -> MediaInfo; GrabFrame(path, ms) -> the
// frame's JPEG bytes as standard Base64 text. Both through the provider.
std::vector<bridge::Method> FFMPEGServiceMethods(std::shared_ptr<toolchain::Provider> provider);

// FFmpegSetupService: GetSnapshot() -> ToolchainSnapshot; Install() ->
// ToolchainSnapshot; Cancel(); Rescan() -> ToolchainSnapshot (discovery
// again, see Controller::Rescan). Install and Cancel share one mutex so
// that a cancel never interleaves with the start of an install.
std::vector<bridge::Method> FFmpegSetupServiceMethods(std::shared_ptr<toolchain::Controller> controller);

}  // namespace tavrel::app
