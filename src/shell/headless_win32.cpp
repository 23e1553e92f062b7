// The shell without a window, on Windows: the main thread waits until Quit
// or a console control event (Ctrl+C, Ctrl+Break, closing the console).
// Dialogs are answered from the picker file when one is set, else
// cancelled; window operations do nothing.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/log.hpp"
#include "os/signals.hpp"
#include "shell/app.hpp"

namespace tavrel::shell {
namespace {

class HeadlessShell;
// The shell the control events quit: one runs at a time.
std::atomic<HeadlessShell*> running{nullptr};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(AppOptions opts) : opts_(std::move(opts)) {}

  Result<std::string> OpenDialog(const Context& ctx, const bridge::DialogOptions& d) override {
    return HeadlessDialog(ctx, opts_, d);
  }
  void Minimise() override {}
  void Maximise() override {}
  void Close() override { Quit(); }
  bool Headless() const override { return true; }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  Result<void> Run(const std::string&, std::function<void()> onShutdown) override {
    running = this;
    // The control handler runs on a thread of its own, where Quit is safe.
    os::OnQuitSignals([](int) {
      if (HeadlessShell* self = running.load()) {
        log::Info("shell: quit signal received");
        self->Quit();
      }
    });
    if (opts_.onStarted) opts_.onStarted();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    running = nullptr;
    std::call_once(shutdownOnce_, [&] {
      if (onShutdown) onShutdown();
    });
    return Ok();
  }

 private:
  AppOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::once_flag shutdownOnce_;
};

}  // namespace

std::unique_ptr<Shell> NewHeadlessShell(AppOptions opts) { return std::make_unique<HeadlessShell>(std::move(opts)); }

}  // namespace tavrel::shell
