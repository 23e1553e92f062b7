// The setup controller: background discovery, one install at a time, and
// the revisioned snapshot it publishes.
#include "base/log.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {

namespace {

// Adapts a Manager to the Setup interface, so the controller depends on that interface alone. It
// shares ownership of the manager.
class managerSetup final : public Setup {
 public:
  explicit managerSetup(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  model::ToolchainStatus Status(const Context& ctx) override { return m_->Status(ctx); }
  Result<model::ToolchainStatus> Install(const Context& ctx, const ProgressFunc& progress) override {
    return m_->Install(ctx, progress);
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

std::shared_ptr<Setup> ManagerSetup(std::shared_ptr<Manager> manager) {
  return std::make_shared<managerSetup>(std::move(manager));
}

Controller::Controller(std::shared_ptr<Setup> manager, std::shared_ptr<Provider> provider, EmitFunc emit)
    : manager_(std::move(manager)), provider_(provider ? std::move(provider) : NewProvider()), emit_(std::move(emit)) {
  installNow = [] { return std::chrono::system_clock::now(); };
  snapshot_.Phase = std::string(model::ToolchainChecking);
}

Controller::~Controller() {
  // The hook goes first, then Close waits for the workers: they hold a plain pointer to this
  // object and must end before its members do.
  provider_->SetOnInvalidate(nullptr);
  Close();
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Setup> manager, std::shared_ptr<Provider> provider,
                                          EmitFunc emit) {
  auto c = std::make_shared<Controller>(std::move(manager), std::move(provider), std::move(emit));
  // The hook holds the controller weakly: the provider may outlive it.
  std::weak_ptr<Controller> weak = c;
  // A strong reference here would also form a cycle, since the controller owns the provider that
  // keeps the hook. An invalidation after the controller is gone does nothing.
  c->provider()->SetOnInvalidate([weak](const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    model::ToolchainSnapshot snap;
    snap.Phase = std::string(model::ToolchainIdle);
    snap.Status.Reason = reason;
    self->publish(std::move(snap));
  });
  return c;
}

void Controller::publish(model::ToolchainSnapshot snap) {
  {
    std::lock_guard lock(mu_);
    // Number and snapshot change under one lock, so a higher Revision is the later state. emit_
    // runs after the lock is released and may therefore call Snapshot; two threads may emit out of
    // order, and Revision tells which is newer. Callers must not hold mu_.
    snap.Revision = ++revision_;
    snapshot_ = snap;
  }
  if (emit_) emit_(snap);
}

model::ToolchainSnapshot Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void Controller::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Kept as the parent of later installs and the context of later rescans.
    rootCtx_ = ctx;
  }
  std::lock_guard wg(wgMu_);
  // Counted before the thread exists, and under the lock that taskDone takes, so a quick worker
  // cannot count down first.
  ++tasks_;
  threads_.emplace_back([this, ctx] {
    runDiscovery(ctx);
    taskDone();
  });
}

void Controller::runDiscovery(Context ctx) {
  // Held through probing and publishing, so discoveries run one after another. A result that is
  // not ready publishes idle and leaves the provider as it is.
  std::lock_guard d(discoverMu_);
  const model::ToolchainStatus st = manager_->Status(ctx);
  model::ToolchainSnapshot snap;
  snap.Phase = std::string(model::ToolchainIdle);
  snap.Status = st;
  if (st.Ready) {
    provider_->Activate(media::NewForPaths(st.FFmpegPath, st.FFprobePath), st);
    snap.Phase = std::string(model::ToolchainReady);
  }
  log::Info("ffmpegsetup: discovery complete",
            {{"ready", st.Ready}, {"source", st.Source}, {"version", st.Version}, {"reason", st.Reason}});
  publish(std::move(snap));
}

bool Controller::discover(const Context& ctx) {
  std::lock_guard d(discoverMu_);
  // The context may have ended while this call waited for discoverMu_. False means that nothing
  // was published.
  if (ctx.Done()) return false;
  const model::ToolchainStatus st = manager_->Status(ctx);
  log::Info("ffmpegsetup: discovery complete",
            {{"ready", st.Ready}, {"source", st.Source}, {"version", st.Version}, {"reason", st.Reason}});
  // A shutdown that cut the probes short says nothing about the tools, and
  // an install started meanwhile owns the snapshot and the pair.
  if (ctx.Done()) return false;
  {
    std::lock_guard lock(mu_);
    if (installing_) return false;
  }
  model::ToolchainSnapshot snap;
  snap.Phase = std::string(model::ToolchainIdle);
  snap.Status = st;
  if (st.Ready) {
    provider_->Activate(media::NewForPaths(st.FFmpegPath, st.FFprobePath), st);
    snap.Phase = std::string(model::ToolchainReady);
  } else {
    // The published "idle" below tells the page; the hook would say it twice.
    provider_->Invalidate(st.Reason, false);
  }
  publish(std::move(snap));
  return true;
}

Result<model::ToolchainSnapshot> Controller::Rescan() {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    // During an install its current progress is returned and no probe is run.
    if (installing_) return snapshot_;
    ctx = rootCtx_;
  }
  // Counted like a background task, so Close waits for it.
  {
    std::lock_guard wg(wgMu_);
    ++tasks_;
  }
  // Runs on the caller's thread and blocks it. The return value is not needed: Snapshot gives the
  // new state, or the previous one if discovery published nothing.
  discover(ctx);
  taskDone();
  return Snapshot();
}

Result<model::ToolchainSnapshot> Controller::Install() {
  std::unique_lock lock(mu_);
  // The flag is tested and set under one lock, so of two simultaneous calls one starts an install
  // and the other gets the current snapshot.
  if (installing_) return snapshot_;
  auto [ctx, cancel] = Context::WithCancel(rootCtx_);
  install_ = cancel;
  installing_ = true;
  const std::string id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(installNow().time_since_epoch()).count());
  // Released before publish, which locks mu_ itself.
  lock.unlock();

  model::ToolchainSnapshot start;
  start.InstallID = id;
  start.Phase = std::string(model::ToolchainDownloading);
  // Published before the worker starts, so this first snapshot has a lower Revision than the
  // worker's progress.
  publish(std::move(start));

  {
    std::lock_guard wg(wgMu_);
    ++tasks_;
    threads_.emplace_back([this, ctx = ctx, cancel = cancel, id] {
      runInstall(ctx, id);
      {
        // Cleared after runInstall has published its final snapshot; until then another Install
        // call still counts as a duplicate.
        std::lock_guard l(mu_);
        installing_ = false;
        install_ = nullptr;
      }
      cancel();  // releases the install context
      taskDone();
    });
  }
  return Snapshot();
}

void Controller::runInstall(const Context& ctx, const std::string& installID) {
  std::string phase(model::ToolchainDownloading);
  // The callback refers to locals of this frame, so it must not be called after Install returns.
  // The last phase is remembered for the error log.
  auto result = manager_->Install(ctx, [&](const Progress& p) {
    phase = p.Phase;
    model::ToolchainSnapshot snap;
    snap.InstallID = installID;
    snap.Phase = p.Phase;
    snap.Pct = p.Pct;
    snap.Indeterminate = p.Indeterminate;
    publish(std::move(snap));
  });
  if (!result) {
    model::ToolchainSnapshot snap;
    snap.InstallID = installID;
    // A cancelled download can surface as some other error, so an ended context also counts as
    // cancelled.
    if (errors::Is(result.error(), ErrCanceled) || ctx.Done()) {
      log::Info("ffmpegsetup: installation cancelled", {{"install", installID}});
      snap.Phase = std::string(model::ToolchainCancelled);
    } else {
      log::Error("ffmpegsetup: installation failed",
                 {{"install", installID}, {"phase", phase}, {"err", result.error()}});
      snap.Phase = std::string(model::ToolchainError);
      snap.Error = result.error().message();
    }
    publish(std::move(snap));
    return;
  }
  const model::ToolchainStatus& st = *result;
  // Activated before "ready" is published, so whoever reacts to that snapshot finds the new pair
  // in the provider.
  provider_->Activate(media::NewForPaths(st.FFmpegPath, st.FFprobePath), st);
  log::Info("ffmpegsetup: toolchain activated", {{"source", st.Source},
                                                 {"version", st.Version},
                                                 {"ffmpeg", st.FFmpegPath},
                                                 {"ffprobe", st.FFprobePath}});
  model::ToolchainSnapshot snap;
  snap.InstallID = installID;
  snap.Phase = std::string(model::ToolchainReady);
  snap.Pct = 1;
  snap.Status = st;
  publish(std::move(snap));
}

Result<void> Controller::Cancel() {
  CancelFunc cancel;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it. Cancel does not wait: the worker publishes the
    // outcome later, and with no install running this still succeeds.
    cancel = install_;
    running = installing_;
  }
  if (running && cancel) cancel();
  return {};
}

void Controller::taskDone() {
  std::lock_guard wg(wgMu_);
  --tasks_;
  // Notified with the lock held: a Rescan caller has no thread for Close to join, and Close cannot
  // go on to destruction until this lock is released.
  wgCv_.notify_all();
}

void Controller::Close() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = install_;
  }
  // Cancels a running install; a discovery has to finish or see its own context end.
  if (cancel) cancel();
  std::vector<std::thread> done;
  {
    std::unique_lock wg(wgMu_);
    // Must not be reached from a worker, for instance through emit_, as it would wait for its own
    // task.
    wgCv_.wait(wg, [this] { return tasks_ == 0; });
    // Finished threads stay in threads_ until here. Swapping them out lets join run without wgMu_
    // and leaves nothing to join when the destructor calls Close again.
    done.swap(threads_);
  }
  for (auto& t : done) t.join();
}

}  // namespace tavrel::toolchain
