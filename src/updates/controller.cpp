#include <cerrno>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

Controller::Controller(Config cfg) : cfg_(std::move(cfg)) {
  snapshot_.CurrentVersion = cfg_.Request.currentVersion;
  snapshot_.Status = cfg_.Enabled ? "idle" : "disabled";
}

Snapshot Controller::GetSnapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

// `change` runs under the exclusive lock, so it must not call GetSnapshot or publish. Emit gets a
// copy outside the lock and may call back; copies from two threads can arrive out of order, and
// Revision tells which is newer.
Snapshot Controller::publish(const std::function<void(Snapshot&)>& change) {
  Snapshot copy;
  {
    std::unique_lock lock(mu_);
    change(snapshot_);
    snapshot_.Revision++;
    copy = snapshot_;
  }
  if (cfg_.Emit) cfg_.Emit(copy);
  return copy;
}

// Ready is left as it is: when Defer or Install fails on a prepared update, the user can try
// again.
Error Controller::fail(Error err) {
  log::Error("update: operation failed", {{"error", err}});
  publish([&](Snapshot& s) {
    s.Status = "error";
    s.Error = err.message();
    s.Deferred = false;
  });
  return err;
}

void Controller::Progress(int64_t written, int64_t total) {
  Snapshot copy;
  {
    std::unique_lock lock(mu_);
    // A report that arrives after the download stage is dropped, so it cannot alter a later state.
    if (snapshot_.Status != "downloading") return;
    snapshot_.Written = written;
    snapshot_.Total = total;
    snapshot_.Revision++;
    copy = snapshot_;
  }
  if (cfg_.Emit) cfg_.Emit(copy);
}

void Controller::Start(const Context& ctx) {
  // Runs the whole check on the calling thread, once per controller; later calls do nothing.
  std::call_once(started_, [&] {
    auto r = check(ctx, true);
    if (!r && !errors::Is(r.error(), ErrCanceled))
      log::Warn("update: startup flow failed", {{"error", r.error()}});
  });
}

Result<void> Controller::validateStaged() {
  auto path = cfg_.engine->DownloadedPath();
  if (!path) return Fail(errors::Wrapf(path.error(), "staged update unavailable: %w"));
  std::string target = cfg_.Target;
  for (auto& c : target)
    if (c == '\\') c = '/';
  os::FileInfo st;
  if (target.find(".app/Contents/MacOS/") != std::string::npos) {
    if (os::Stat(*path, &st) != 0 || st.kind != os::Kind::Folder || !path->ends_with(".app"))
      return Fail(errors::New("macOS update must contain the complete .app bundle"));
    const std::string exe = fs::join(fs::join(fs::join(*path, "Contents"), "MacOS"), fs::baseName(target));
    if (os::Stat(exe, &st) != 0 || st.kind != os::Kind::File || (st.mode & 0111) == 0)
      return Fail(errors::New("macOS update is missing its executable or executable permissions"));
    return Ok();
  }
  if (os::LinkStat(*path, &st) != 0) return Fail(errors::New("update must contain one replacement executable"));
  if (st.kind == os::Kind::Folder) {
    if (!internal::isProgramFolder(*path, fs::baseName(target)))
      return Fail(errors::Errorf("update must contain one replacement executable, or the program folder "
                                 "(bin/{}, {}/)", fs::baseName(target), internal::kReleaseModules));
    return Ok();
  }
  if (st.kind != os::Kind::File) return Fail(errors::New("update must contain one replacement executable"));
  return Ok();
}

Result<Snapshot> Controller::check(const Context& ctx, bool startup) {
  if (!cfg_.Enabled) return GetSnapshot();
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(ErrOperationRunning);
  if (GetSnapshot().Ready) return GetSnapshot();

  bool deferred = false;
  // Only the start-up check honours a stored deferral. A check by hand leaves the flag false, and
  // Commit below then stores it that way.
  if (auto rec = cfg_.cache->Pending(cfg_.Request)) deferred = startup && rec->deferred;
  log::Info("update: check", {{"version", cfg_.Request.currentVersion}, {"deferred", deferred}});
  publish([&](Snapshot& s) {
    s.Status = "checking";
    s.Deferred = deferred;
    s.Error.clear();
    s.Written = 0;
    s.Total = 0;
  });

  std::optional<UpdateRelease> rel;
  {
    // Check and download have separate time limits, both also bound to the caller's context.
    auto [cctx, cancel] = Context::WithTimeout(ctx, cfg_.checkTimeout);
    auto r = cfg_.engine->Check(cctx);
    cancel();
    if (!r) return Fail(fail(r.error()));
    rel = *r;
  }
  if (!rel) return publish([](Snapshot& s) { s.Status = "up-to-date"; });

  publish([&](Snapshot& s) {
    s.Status = "downloading";
    s.Version = rel->version;
    s.Total = rel->artifact.size;
  });
  log::Info("update: prepare release", {{"version", rel->version}});
  {
    auto [dctx, cancel] = Context::WithTimeout(ctx, cfg_.downloadTimeout);
    auto r = cfg_.engine->DownloadAndInstall(dctx);
    cancel();
    if (!r) {
      // The cached archive may itself be what failed, so it is dropped and the next check asks the
      // remote again.
      if (auto d = cfg_.cache->Discard(); !d) log::Warn("update: failed-download cleanup", {{"error", d.error()}});
      return Fail(fail(r.error()));
    }
  }
  if (auto v = validateStaged(); !v) {
    if (auto d = cfg_.cache->Discard(); !d) log::Warn("update: failed-download cleanup", {{"error", d.error()}});
    return Fail(fail(v.error()));
  }
  // Recorded only after the staged files passed, and before Ready is published.
  if (auto c = cfg_.cache->Commit(*rel, deferred); !c)
    return Fail(fail(errors::Wrapf(c.error(), "persist prepared update: %w")));
  log::Info("update: verified release is durably ready", {{"version", rel->version}});
  Snapshot snap = publish([](Snapshot& s) {
    s.Status = "ready";
    s.Ready = true;
  });
  // Calls installSteps directly because op_ is already held here, and Install would try to take it
  // again.
  if (deferred) return installSteps(ctx);
  return snap;
}

Result<Snapshot> Controller::Defer() {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(ErrOperationRunning);
  if (!GetSnapshot().Ready) return Fail(ErrNoPreparedUpdate);
  // Stored before it is published, so "deferred" is not shown unless the next launch will find it.
  if (auto r = cfg_.cache->SetDeferred(cfg_.Request, true); !r) return Fail(fail(r.error()));
  log::Info("update: deferred until next launch");
  return publish([](Snapshot& s) {
    s.Status = "ready";
    s.Deferred = true;
    s.Error.clear();
  });
}

Result<Snapshot> Controller::Install(const Context& ctx) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(ErrOperationRunning);
  return installSteps(ctx);
}

Result<Snapshot> Controller::installSteps(const Context& ctx) {
  Snapshot cur = GetSnapshot();
  if (!cur.Ready) return Fail(ErrNoPreparedUpdate);
  // Cleared before the restart: if the update does not take effect, the next launch offers it
  // again instead of installing it unasked each time.
  if (auto r = cfg_.cache->SetDeferred(cfg_.Request, false); !r) return Fail(fail(r.error()));
  publish([](Snapshot& s) {
    s.Status = "installing";
    s.Deferred = false;
    s.Error.clear();
  });
  if (cfg_.BeforeRestart) {
    // A failed save stops the restart, so the program keeps running with its unsaved work.
    if (auto r = cfg_.BeforeRestart(ctx); !r) return Fail(fail(errors::Wrapf(r.error(), "save before update: %w")));
  }
  log::Info("update: restart and apply", {{"version", cur.Version}});
  if (auto r = cfg_.engine->Restart(ctx); !r) return Fail(fail(errors::Wrapf(r.error(), "restart update: %w")));
  return GetSnapshot();
}

}  // namespace tavrel::updates
