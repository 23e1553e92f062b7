// The services the page calls (StoreService, PreviewService, SystemService,
// AppService), the event adapter between the store and the bridge, the one
// restore of the last project, and the two read-only views of the open
// project that the services and the media route share.
//
// Every service holds references only: the objects they reach (store,
// preference manager, application) outlive them and do their own locking,
// so every method may run on any bridge worker thread at once.
#pragma once

#include <condition_variable>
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
#include "prefs/prefs.hpp"
#include "render/render.hpp"
#include "bridge/bridge.hpp"
#include "bridge/media.hpp"
#include "store/store.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::app {

// The open project's output folder, "" when no project is open.
using RootFunc = bridge::RootFunc;
// The OutputPath of every clip that has one, in clip order.
using OutputsFunc = bridge::OutputsFunc;

RootFunc makeRoot(store::ProjectStore& store);
OutputsFunc makeOutputs(store::ProjectStore& store);

// The store's event sink. Events go to the bridge once one is attached;
// before that (and after Detach) they are dropped, as no page can listen.
class shellEmitter final : public Emitter {
 public:
  void Attach(std::shared_ptr<Emitter> target);
  void Detach();
  void Emit(std::string_view topic, std::string payloadJson) override;

 private:
  std::mutex mu_;  // guards target_ only; never held while emitting
  std::shared_ptr<Emitter> target_;
};

// The one restore of the last project: the first load runs
// ProjectStore::LoadLast, every later call (from any thread) returns the
// recorded outcome.
//
// The program runs it in the background (Start) once the bridge listens,
// so the page can load and show its loading state while a large source is
// hashed. Whatever reads or changes the store meanwhile waits for the
// outcome first (Wait, AfterRestore): no caller ever sees the empty store
// that the restored project would then replace. A failed restore leaves
// the store empty, as it always did.
class projectLoader {
 public:
  explicit projectLoader(store::ProjectStore& store) : store_(store) {}
  // Stops a restore still running.
  ~projectLoader();
  projectLoader(const projectLoader&) = delete;
  projectLoader& operator=(const projectLoader&) = delete;

  Result<bool> load(const Context& ctx);

  // Starts load on a thread of its own, with a context that Stop cancels,
  // and logs its outcome. Once; later calls do nothing.
  void Start();
  // Returns once the restore begun by Start has its outcome (at once when
  // Start was never called), or with the error of `ctx` when it ends first.
  Result<void> Wait(const Context& ctx);
  // Cancels a restore still running and joins its thread; from then on
  // Wait returns at once. Safe to call more than once.
  void Stop();

 private:
  void finish();

  store::ProjectStore& store_;
  std::once_flag once_;
  bool had_ = false;
  std::optional<Error> err_;

  std::mutex mu_;  // guards the fields below; never held while loading
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  bool stopping_ = false;
  CancelFunc cancel_;
  std::thread thread_;
};

// `methods` with each call first waiting for the restore (projectLoader::
// Wait with the call's context).
std::vector<bridge::Method> AfterRestore(projectLoader& loader, std::vector<bridge::Method> methods);
// `root` and `outputs` that first wait for the restore; the media route has
// no call context, and a restore ends (or is stopped) on its own.
RootFunc rootAfterRestore(projectLoader& loader, RootFunc root);
OutputsFunc outputsAfterRestore(projectLoader& loader, OutputsFunc outputs);

std::vector<bridge::Method> StoreService(store::ProjectStore& store);

// Frame(ms, sampleText) -> PreviewFrame, composed through `frames`;
// FrameWith(ms, sampleText, placement) -> PreviewFrame, the same composed
// with the placement's subtitle style and banner instead of the stored ones.
std::vector<bridge::Method> PreviewService(store::ProjectStore& store, std::shared_ptr<render::FrameRenderer> frames);

// Replaces the dialog of the two project dialogs (OpenProjectFile and the
// project folder dialog) when set.
using PickerFunc = std::function<Result<std::string>(const Context& ctx, const bridge::DialogOptions& opts)>;

struct SystemServiceDeps {
  std::shared_ptr<bridge::Application> app;  // null: no dialogs, window operations do nothing
  RootFunc root;
  OutputsFunc outputs;
  std::shared_ptr<prefs::Manager> prefs;  // null: the folder methods report it unavailable
  PickerFunc picker;
  // The store whose stored script ExportScript writes; null: it fails.
  store::ProjectStore* store = nullptr;
  // Runs one reveal command; empty: a child process with the call's context.
  std::function<Result<void>(const Context& ctx, const std::vector<std::string>& args)> run;
};

std::vector<bridge::Method> SystemService(SystemServiceDeps deps);

std::vector<bridge::Method> AppService(projectLoader& loader, RootFunc root);

// Texts of the folder methods without a preference manager.
inline constexpr std::string_view kPrefsUnavailable = "Project folder preferences unavailable";

}  // namespace tavrel::app
