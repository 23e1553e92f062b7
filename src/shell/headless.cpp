// The shell without a window: a GLib main loop that ends on SIGINT,
// SIGTERM or Quit. Dialogs are answered from the picker file when one is
// set, else cancelled; window operations do nothing.
#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "os/signals.hpp"
#include "shell/app.hpp"

namespace tavrel::shell {
namespace {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(AppOptions opts) : opts_(std::move(opts)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
  }
  ~HeadlessShell() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  Result<std::string> OpenDialog(const Context& ctx, const bridge::DialogOptions& d) override {
    return HeadlessDialog(ctx, opts_, d);
  }
  void Minimise() override {}
  void Maximise() override {}
  void Close() override { Quit(); }
  bool Headless() const override { return true; }

  void Quit() override {
    // Set before the callback is queued: g_main_loop_run would forget a quit made before it
    // started, so Run tests this flag.
    quit_ = true;
    // Wakes the loop wherever it waits; harmless before Run.
    g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(p));
      return G_SOURCE_REMOVE;
    }, loop_);
  }

  Result<void> Run(const std::string&, std::function<void()> onShutdown) override {
    g_main_context_push_thread_default(ctx_);
    auto onSignal = [](gpointer p) -> gboolean {
      auto* self = static_cast<HeadlessShell*>(p);
      log::Info("shell: quit signal received");
      self->Quit();
      return G_SOURCE_CONTINUE;
    };
    GSource* term = g_unix_signal_source_new(os::kTerminateSignal);
    GSource* intr = g_unix_signal_source_new(os::kInterruptSignal);
    for (GSource* s : {term, intr}) {
      g_source_set_callback(s, onSignal, this, nullptr);
      g_source_attach(s, ctx_);
    }
    if (opts_.onStarted) {
      GSource* idle = g_idle_source_new();
      g_source_set_callback(idle, [](gpointer p) -> gboolean {
        static_cast<HeadlessShell*>(p)->opts_.onStarted();
        return G_SOURCE_REMOVE;
      }, this, nullptr);
      g_source_attach(idle, ctx_);
      g_source_unref(idle);
    }
    {
      // The program may block the quit signals in every other thread.
      os::QuitSignalsOpen open;
      if (!quit_) g_main_loop_run(loop_);
    }
    for (GSource* s : {term, intr}) {
      g_source_destroy(s);
      g_source_unref(s);
    }
    g_main_context_pop_thread_default(ctx_);
    std::call_once(shutdownOnce_, [&] {
      if (onShutdown) onShutdown();
    });
    return Ok();
  }

 private:
  AppOptions opts_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> quit_{false};
  std::once_flag shutdownOnce_;
};

}  // namespace

std::unique_ptr<Shell> NewHeadlessShell(AppOptions opts) { return std::make_unique<HeadlessShell>(std::move(opts)); }

}  // namespace tavrel::shell
