#include "app/services.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "model/model.hpp"
#include "os/system.hpp"
#include "render/ass.hpp"
#include "render/subfiles.hpp"

namespace tavrel::app {

using bridge::BindTyped;
using bridge::Method;

// The store is asked on every call, so the answer follows a change of project. A store error gives
// the same empty string as a project without an output folder.
RootFunc makeRoot(store::ProjectStore& store) {
  return [&store]() -> std::string {
    auto p = store.GetProject(Context::Background());
    return p ? p->OutputDir : std::string();
  };
}

OutputsFunc makeOutputs(store::ProjectStore& store) {
  return [&store]() -> std::vector<std::string> {
    std::vector<std::string> out;
    auto clips = store.GetClips(Context::Background());
    if (!clips) return out;
    for (const auto& c : *clips) {
      // Clips without an output path are skipped: three clips of which one has a path give a list
      // of one.
      if (!c.OutputPath.empty()) out.push_back(c.OutputPath);
    }
    return out;
  };
}

void shellEmitter::Attach(std::shared_ptr<Emitter> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

void shellEmitter::Detach() {
  std::lock_guard lock(mu_);
  target_.reset();
}

void shellEmitter::Emit(std::string_view topic, std::string payloadJson) {
  std::shared_ptr<Emitter> target;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the target alive if Detach runs meanwhile, and the lock is released before
    // the call, so a target that emits again or detaches cannot deadlock. An event already past
    // this point may still reach the old target after Detach has returned.
    target = target_;
  }
  // Events sent before Attach or after Detach are dropped, not queued.
  if (!target) return;
  target->Emit(topic, std::move(payloadJson));
  log::Debug("event: emitted", {{"topic", topic}});
}

// The thread works on this object's members, so it has to be joined before they are destroyed.
projectLoader::~projectLoader() { Stop(); }

// The first caller runs LoadLast under its own context; callers that arrive meanwhile block in
// call_once, and later ones get the stored outcome. An error is stored too, a cancellation
// included, so a failed load is not tried again by this object. A false value is no error: it is
// what LoadLast answered.
Result<bool> projectLoader::load(const Context& ctx) {
  std::call_once(once_, [&] {
    auto r = store_.LoadLast(ctx);
    if (r) {
      had_ = *r;
    } else {
      err_ = r.error();
    }
  });
  if (err_) return Fail(*err_);
  return had_;
}

void projectLoader::Start() {
  std::lock_guard lock(mu_);
  // A second Start does nothing, and neither does one after Stop, so no restore begins once
  // quitting has started. In that last case started_ stays false and Wait returns at once.
  if (started_ || stopping_) return;
  started_ = true;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  // Assigned while mu_ is held, so a Stop on another thread sees either no thread or the complete
  // one.
  thread_ = std::thread([this, ctx = ctx] {
    auto had = load(ctx);
    bool stopped = false;
    {
      std::lock_guard l(mu_);
      stopped = stopping_;
    }
    // `had` tests false only for an error; a load that answered false takes the last branch and is
    // logged with loaded=false. A cancellation counts as a normal quit only if Stop has also set
    // the flag.
    if (!had && stopped && errors::Is(had.error(), ErrCanceled)) {
      // Quit came first; the pointer and the project stay for the next start.
      log::Info("startup: last project restore stopped by quit");
    } else if (!had) {
      log::Error("startup: restoring last project failed; starting fresh", {{"err", had.error()}});
    } else {
      log::Info("startup: last project restore complete", {{"loaded", *had}});
    }
    // Reached after a failure as well, since a waiter would otherwise hang until its own context
    // ended.
    finish();
  });
}

void projectLoader::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // The flag is set under mu_ before this, so a waiter either sees it in its check or is already
  // asleep and gets woken.
  cv_.notify_all();
}

// Success means that no restore is pending, not that a project was loaded: a failed restore, or
// one never started, also gives success. An error comes only from ctx. The restore thread must not
// call this, as it would wait for itself.
Result<void> projectLoader::Wait(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || finished_) return {};
  }
  // Registered outside mu_: it runs at once, here, when ctx is already done.
  auto unregister = ctx.AfterFunc([this] {
    // Without the lock the notification could fall between a waiter's check of ctx and its going
    // to sleep, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || ctx.Done(); });
    // Read under the same lock as the check, so a restore that finished just as ctx ended counts
    // as done and not as cancelled.
    done = finished_;
  }
  // The callback captures this, so it is removed before returning, at a point where mu_, which the
  // callback takes, is free.
  unregister();
  if (done) return {};
  return Fail(*ctx.Err());
}

void projectLoader::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Set before the cancel, so that a load ended by it finds the flag true and is logged as a
    // quit, not as a failure.
    stopping_ = true;
    if (cancel_) cancel_();
    // Taken out here and joined after the lock is released: the thread needs mu_ to read stopping_
    // and in finish, so joining under the lock would deadlock. A second Stop finds an empty
    // thread.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

std::vector<Method> AfterRestore(projectLoader& loader, std::vector<Method> methods) {
  for (auto& m : methods) {
    // The original call moves into the wrapper and runs only if the wait succeeds. When the
    // caller's context ends first, the page gets that error and the store is not touched; after a
    // failed restore the call goes ahead.
    m.call = [&loader, call = std::move(m.call)](const Context& ctx, const json::Array& args) -> Result<std::string> {
      TRY(loader.Wait(ctx));
      return call(ctx, args);
    };
  }
  return methods;
}

RootFunc rootAfterRestore(projectLoader& loader, RootFunc root) {
  // These functions take no context, so the wait lasts until the restore ends and cannot be cut
  // short by a caller. With a background context its result carries no news and is ignored.
  return [&loader, root = std::move(root)]() -> std::string {
    (void)loader.Wait(Context::Background());
    return root ? root() : std::string();
  };
}

OutputsFunc outputsAfterRestore(projectLoader& loader, OutputsFunc outputs) {
  // Waits like rootAfterRestore, so the list is not read from a store whose project is still being
  // restored. A missing function gives an empty list.
  return [&loader, outputs = std::move(outputs)]() -> std::vector<std::string> {
    (void)loader.Wait(Context::Background());
    return outputs ? outputs() : std::vector<std::string>();
  };
}

std::vector<Method> StoreService(store::ProjectStore& s) {
  using model::Clip;
  using model::ClipEdit;
  using model::ProjectData;
  using model::Script;
  const std::string svc = "StoreService";
  std::vector<Method> m;
  m.push_back(BindTyped<model::StateSnapshot>(svc, "GetSnapshot", [&s](const Context& ctx) { return s.GetSnapshot(ctx); }));
  m.push_back(BindTyped<ProjectData>(svc, "GetProject", [&s](const Context& ctx) { return s.GetProject(ctx); }));
  m.push_back(BindTyped<void, ProjectData>(svc, "SetProject", [&s](const Context& ctx, ProjectData p) {
    log::Info("service: SetProject", {{"name", p.Name}, {"outputDir", p.OutputDir}});
    return s.SetProject(ctx, p);
  }));
  m.push_back(BindTyped<Script>(svc, "GetScript", [&s](const Context& ctx) { return s.GetScript(ctx); }));
  m.push_back(BindTyped<void, Script>(svc, "SetScript", [&s](const Context& ctx, Script script) {
    log::Info("service: SetScript", {{"segments", script.Segments.size()}, {"cleaned", script.Cleaned}});
    return s.SetScript(ctx, script);
  }));
  m.push_back(BindTyped<std::vector<Clip>>(svc, "GetClips", [&s](const Context& ctx) { return s.GetClips(ctx); }));
  m.push_back(BindTyped<Script>(svc, "GetTranscript", [&s](const Context& ctx) { return s.GetTranscript(ctx); }));
  m.push_back(BindTyped<void, std::vector<Clip>>(svc, "SetClips", [&s](const Context& ctx, std::vector<Clip> clips) {
    log::Info("service: SetClips", {{"count", clips.size()}});
    return s.SetClips(ctx, clips);
  }));
  m.push_back(BindTyped<void, int64_t, ClipEdit>(svc, "UpdateClipContent",
                                                 [&s](const Context& ctx, int64_t index, ClipEdit edit) {
                                                   return s.UpdateClipContent(ctx, index, edit);
                                                 }));
  m.push_back(BindTyped<model::WorkflowState>(svc, "GetWorkflow", [&s](const Context& ctx) -> Result<model::WorkflowState> {
    auto snap = TRY(s.GetSnapshot(ctx));
    return snap.Workflow;
  }));
  m.push_back(BindTyped<void, std::string>(svc, "LoadProject", [&s](const Context& ctx, std::string dir) {
    log::Info("service: LoadProject", {{"dir", dir}});
    return s.LoadProject(ctx, dir);
  }));
  m.push_back(BindTyped<void, std::string>(svc, "OpenProject", [&s](const Context& ctx, std::string path) {
    log::Info("service: OpenProject", {{"path", path}});
    return s.OpenProject(ctx, path);
  }));
  m.push_back(BindTyped<void>(svc, "NewProject", [&s](const Context& ctx) {
    log::Info("service: NewProject");
    return s.NewProject(ctx);
  }));
  m.push_back(BindTyped<void>(svc, "SaveAll", [&s](const Context& ctx) { return s.SaveAll(ctx); }));
  m.push_back(BindTyped<void>(svc, "Reset", [&s](const Context& ctx) {
    log::Info("service: Reset");
    return s.Reset(ctx);
  }));
  m.push_back(BindTyped<std::string>(svc, "StartPipeline", [&s](const Context& ctx) { return s.StartPipeline(ctx); }));
  m.push_back(BindTyped<void, std::string, std::string>(svc, "AdvancePipeline",
                                                        [&s](const Context& ctx, std::string runID, std::string jobID) {
                                                          return s.AdvancePipeline(ctx, runID, jobID);
                                                        }));
  m.push_back(BindTyped<void, std::string>(svc, "StartStage", [&s](const Context& ctx, std::string stage) {
    log::Info("service: StartStage", {{"stage", stage}});
    return s.StartStage(ctx, stage);
  }));
  m.push_back(BindTyped<void, int64_t>(svc, "StartRenderClip", [&s](const Context& ctx, int64_t index) {
    log::Info("service: StartRenderClip", {{"clipIndex", index}});
    return s.StartRenderClip(ctx, index);
  }));
  m.push_back(BindTyped<void>(svc, "StartRerenderAll", [&s](const Context& ctx) {
    log::Info("service: StartRerenderAll");
    return s.StartRerenderAll(ctx);
  }));
  m.push_back(BindTyped<void>(svc, "CancelJob", [&s](const Context& ctx) {
    log::Info("service: CancelJob");
    return s.CancelJob(ctx);
  }));
  return m;
}

// `frames` is dereferenced without a test and must not be null. The snapshot is passed as a
// function, so the renderer code decides when to read the store, and a store error comes up
// through it.
std::vector<Method> PreviewService(store::ProjectStore& s, std::shared_ptr<render::FrameRenderer> frames) {
  std::vector<Method> m;
  m.push_back(BindTyped<model::PreviewFrame, int64_t, std::string>(
      "PreviewService", "Frame", [&s, frames](const Context& ctx, int64_t ms, std::string sample) {
        return render::PreviewFrameFor(
            ctx, *frames, [&] { return s.GetSnapshot(ctx); }, ms, sample);
      }));
  // The placement is decoded with the project's codec (a wrong type is
  // refused as SetProject refuses it) and composed like a stored one.
  m.push_back(BindTyped<model::PreviewFrame, int64_t, std::string, model::PreviewPlacement>(
      "PreviewService", "FrameWith",
      [&s, frames](const Context& ctx, int64_t ms, std::string sample, model::PreviewPlacement placement) {
        return render::PreviewFrameWith(
            ctx, *frames, [&] { return s.GetSnapshot(ctx); }, ms, sample, placement);
      }));
  return m;
}

namespace {

Result<void> runCommand(const Context& ctx, const std::vector<std::string>& args) {
  process::Command cmd{args, ""};
  process::HideConsoleWindow(&cmd);
  std::string out;
  process::Exit ex = process::RunCollect(ctx, cmd, &out);
  // The order of these checks matters: a command stopped because ctx ended may also report a wait
  // error, and testing ctx first returns the cancellation instead. The collected output is
  // discarded.
  if (ex.startErr) return Fail(*ex.startErr);
  if (auto err = ctx.Err()) return Fail(*err);
  if (ex.waitErr) return Fail(*ex.waitErr);
  return {};
}

// A path that is not UTF-8 (Latin-1 bytes are a valid Linux file name)
// cannot travel as JSON text: it would come back with U+FFFD and never name
// the file again, so it is refused when chosen, before anything stores it.
Result<std::string> chosenPath(Result<std::string> answer) {
  // Errors pass through untouched, and so does the empty answer of a cancelled dialog, which is
  // valid UTF-8.
  if (answer && !isValidUTF8(*answer)) return Fail(errors::New("this file name is not valid UTF-8; rename the file"));
  return answer;
}

// All file and folder dialogs go through here.
Result<std::string> selectPathAt(const Context& ctx, const SystemServiceDeps& d, const bridge::DialogOptions& opts) {
  if (!d.app) return Fail(errors::New("system: no window to show a dialog in"));
  return chosenPath(d.app->OpenDialog(ctx, opts));
}

Result<std::string> pickAt(const Context& ctx, const SystemServiceDeps& d, const bridge::DialogOptions& opts) {
  if (d.picker) return chosenPath(d.picker(ctx, opts));
  return selectPathAt(ctx, d, opts);
}

bridge::DialogOptions fileDialog(std::string title, std::string filterName, std::string pattern, std::string start = {}) {
  bridge::DialogOptions o;
  o.title = std::move(title);
  o.folders = false;
  o.startFolder = std::move(start);
  o.filters.push_back({std::move(filterName), std::move(pattern)});
  return o;
}

bridge::DialogOptions folderDialog(std::string title, std::string start = {}) {
  bridge::DialogOptions o;
  o.title = std::move(title);
  o.folders = true;
  o.startFolder = std::move(start);
  return o;
}

// What the save dialog of an export offers: the project's name as a file
// name (no folder separator, no control character) with the format's
// extension.
std::string exportFileName(const model::ProjectData& project, render::SubtitleFormat format) {
  std::string name = render::stripControls(project.Name);
  std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
  std::replace(name.begin(), name.end(), '/', '-');
  if (isBlank(name) || name == "." || name == "..") name = "script";
  return name + std::string(render::SubtitleExtension(format));
}

bridge::DialogFilter exportFilter(render::SubtitleFormat format) {
  switch (format) {
    case render::SubtitleFormat::SRT: return {"SubRip subtitles", "*.srt"};
    case render::SubtitleFormat::WebVTT: return {"WebVTT subtitles", "*.vtt"};
    case render::SubtitleFormat::Text: return {"Text with times", "*.txt"};
  }
  return {};
}

// Missing preferences are reported inside a normal snapshot, not as a failed call, so the page
// handles a single result shape.
prefs::Snapshot unavailablePrefs() {
  prefs::Snapshot s;
  s.Error = std::string(kPrefsUnavailable);
  return s;
}

}  // namespace

std::vector<Method> SystemService(SystemServiceDeps deps) {
  auto d = std::make_shared<const SystemServiceDeps>(std::move(deps));
  const std::string svc = "SystemService";
  std::vector<Method> m;
  m.push_back(BindTyped<std::string>(svc, "OpenVideoFile", [d](const Context& ctx) {
    log::Info("system: open video dialog");
    return selectPathAt(ctx, *d, fileDialog("Select video", "Video", "*.mp4;*.mov;*.mkv;*.webm;*.m4v;*.avi"));
  }));
  m.push_back(BindTyped<std::string>(svc, "OpenImageFile", [d](const Context& ctx) {
    log::Info("system: open image dialog");
    return selectPathAt(ctx, *d, fileDialog("Select banner image", "Image", "*.png;*.jpg;*.jpeg;*.webp"));
  }));
  m.push_back(BindTyped<std::string>(svc, "OpenProjectFile", [d](const Context& ctx) {
    log::Info("system: open project dialog");
    std::string start;
    if (d->prefs) {
      prefs::Snapshot s = d->prefs->Get();
      if (s.Usable) start = s.Path;
    }
    return pickAt(ctx, *d, fileDialog("Open project", "Tavrel project (project.json)", "*.json", start));
  }));
  m.push_back(BindTyped<std::string>(svc, "SelectFolder", [d](const Context& ctx) {
    log::Info("system: select folder dialog");
    return selectPathAt(ctx, *d, folderDialog("Select output folder"));
  }));
  m.push_back(BindTyped<prefs::Snapshot>(svc, "SelectProjectFolder", [d](const Context& ctx) -> Result<prefs::Snapshot> {
    log::Info("system: select project folder dialog");
    if (!d->prefs) return unavailablePrefs();
    return d->prefs->Select([&](const std::string& start) {
      return pickAt(ctx, *d, folderDialog("Select project folder", start));
    });
  }));
  // The stored script (never the draft shown while cleaning runs) as the
  // clips say it (store::Transcript), in source times, to a file the user
  // names in a save dialog; "" when cancelled. It is read when the dialog
  // has closed, so the file holds what is stored when it is written.
  m.push_back(BindTyped<std::string, std::string>(svc, "ExportScript", [d](const Context& ctx, std::string format)
                                                                          -> Result<std::string> {
    auto f = render::ParseSubtitleFormat(format);
    if (!f) return Fail(errors::Errorf("system: unknown subtitle format {:?}", format));
    if (!d->store) return Fail(errors::New("system: no project to export"));
    const model::ProjectData project = TRY(d->store->GetProject(ctx));
    log::Info("system: export script dialog", {{"format", format}});
    bridge::DialogOptions o;
    o.title = "Export script";
    o.startFolder = project.OutputDir;
    o.save = true;
    o.fileName = exportFileName(project, *f);
    o.filters.push_back(exportFilter(*f));
    std::string path = TRY(selectPathAt(ctx, *d, o));
    if (path.empty()) return path;
    if (fs::baseName(path).find('.') == std::string::npos) path += render::SubtitleExtension(*f);
    const model::Script script = TRY(d->store->GetTranscript(ctx));
    TRY(render::ExportScript(script, *f, path));
    log::Info("system: script exported", {{"path", path}, {"format", format}, {"segments", script.Segments.size()}});
    return path;
  }));
  m.push_back(BindTyped<prefs::Snapshot>(svc, "GetProjectFolder", [d](const Context&) -> Result<prefs::Snapshot> {
    if (!d->prefs) return unavailablePrefs();
    return d->prefs->Get();
  }));
  m.push_back(BindTyped<void, std::string>(svc, "RevealInFinder", [d](const Context& ctx, std::string path) -> Result<void> {
    if (path.empty()) return Fail(errors::New("system: reveal requires a path"));
    log::Info("system: reveal", {{"path", path}});
    return desktop::Reveal(path, [&](const std::vector<std::string>& args) {
      return d->run ? d->run(ctx, args) : runCommand(ctx, args);
    });
  }));
  m.push_back(BindTyped<void, std::string, std::string>(
      svc, "Notify", [](const Context&, std::string title, std::string body) -> Result<void> {
        log::Info("system: notification", {{"title", title}});
        auto sent = desktop::Notify("Tavrel", title, body);
        if (!sent) log::Warn("system: notification failed", {{"err", sent.error()}});
        return sent;
      }));
  m.push_back(BindTyped<std::string>(svc, "MediaRoot", [d](const Context&) -> Result<std::string> {
    return d->root ? d->root() : std::string();
  }));
  m.push_back(BindTyped<std::string>(svc, "Platform", [](const Context&) -> Result<std::string> {
    return std::string(os::PlatformName());
  }));
  m.push_back(BindTyped<std::vector<model::TranslateTarget>>(
      svc, "TranslateTargets",
      [](const Context&) -> Result<std::vector<model::TranslateTarget>> { return model::TranslateTargets(); }));
  m.push_back(BindTyped<void>(svc, "Minimise", [d](const Context&) -> Result<void> {
    if (d->app) d->app->Minimise();
    return {};
  }));
  m.push_back(BindTyped<void>(svc, "Maximise", [d](const Context&) -> Result<void> {
    if (d->app) d->app->Maximise();
    return {};
  }));
  m.push_back(BindTyped<void>(svc, "Close", [d](const Context&) -> Result<void> {
    if (d->app) d->app->Close();
    return {};
  }));
  m.push_back(BindTyped<std::string, std::string>(svc, "ReadImageFile", [](const Context&, std::string path) {
    return desktop::ReadImageFile(path);
  }));
  m.push_back(BindTyped<std::string, std::string>(svc, "MediaURL", [d](const Context&, std::string path) -> Result<std::string> {
    return bridge::MediaURL(d->root, d->outputs, path);
  }));
  return m;
}

std::vector<Method> AppService(projectLoader& loader, RootFunc root) {
  std::vector<Method> m;
  m.push_back(BindTyped<bool>("AppService", "LoadLastProject",
                              [&loader](const Context& ctx) -> Result<bool> {
                                // Never a load of its own beside the one Start runs.
                                TRY(loader.Wait(ctx));
                                // After the wait this normally returns the outcome that the
                                // restore thread stored. If Start never ran, the wait returns at
                                // once and the load happens here. It uses the background context
                                // because load keeps its first outcome: a page call cancelled
                                // midway would otherwise leave a lasting error.
                                return loader.load(Context::Background());
                              }));
  m.push_back(BindTyped<std::string>("AppService", "ActiveRoot", [root](const Context&) -> Result<std::string> {
    return root ? root() : std::string();
  }));
  return m;
}

}  // namespace tavrel::app
