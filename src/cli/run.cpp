
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "app/adapters.hpp"
#include "app/service_ffmpeg.hpp"
#include "app/speech_adapters.hpp"
#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/log.hpp"
#include "cli/cli.hpp"
#include "cli/progress.hpp"
#include "os/files.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/signals.hpp"
#include "os/terminal.hpp"
#include "speech/client.hpp"
#include "speech/credentials.hpp"
#include "render/subfiles.hpp"
#include "store/persist.hpp"
#include "store/store.hpp"
#include "store/transcript.hpp"

namespace tavrel::cli {
namespace {

namespace stdfs = std::filesystem;

// ---- signals ------------------------------------------------------------
//
// SIGINT and SIGTERM run a handler (in whichever thread the kernel picks)
// that records the first signal and writes its number into a pipe; a
// watcher thread reads the pipe and cancels the run's context, which wakes
// the driver; the driver cancels the job and saves. A second signal ends
// the process at once from the handler. Child processes start with default
// signal actions in their own process group (base/process), so a
// terminal's Ctrl-C reaches only this process.
std::atomic<int> caughtSignal{0};
os::Handle signalPipe[2] = {os::kNoHandle, os::kNoHandle};

extern "C" void onSignal(int sig) {
  int expected = 0;
  if (!caughtSignal.compare_exchange_strong(expected, sig)) os::ExitNow(128 + sig);
  const char b = static_cast<char>(sig);
  const int saved = errno;  // a signal handler leaves errno as it found it
  (void)os::WriteSome(signalPipe[1], &b, 1);
  errno = saved;
}

class Interrupts {
 public:
  Interrupts() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    if (os::MakePipe(signalPipe) != 0) return;
    std::thread([cancel = cancel_] {
      char b = 0;
      while (os::ReadSome(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
    os::OnQuitSignals(onSignal);
  }
  const Context& ctx() const { return ctx_; }
  int signal() const { return caughtSignal.load(); }
  int exitStatus() const { return 128 + caughtSignal.load(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// ---- words ------------------------------------------------------------
//
// What a person reads for a failure: the one line of its kind (base/hint)
// instead of the error's whole text, or the first line of a text no kind
// names; a line already printed once is printed as "the same as above".
// The whole text goes to the log (--log FILE; without it the log's
// warnings and errors are not shown either), and the end of the run says
// where the details are. --json keeps the whole texts and shows the log's
// warnings and errors on standard error: programs read them.
class Words {
 public:
  void Enable(std::string logFile) {
    std::lock_guard lock(mu_);
    on_ = true;
    logFile_ = std::move(logFile);
  }

  std::string operator()(const std::string& message) {
    std::lock_guard lock(mu_);
    if (!on_ || message.empty()) return message;
    std::string line;
    if (const hint::Kind* k = hint::Find(message)) {
      line = std::string(k->line);
    } else {
      line = message.substr(0, message.find('\n'));
    }
    if (line == message) return message;
    log::Info("batch: failure details", {{"err", message}});
    shortened_ = true;
    if (!seen_.insert(line).second) return "the same as above";
    return line;
  }

  // A warning or error of the log that was not shown.
  void Held() {
    std::lock_guard lock(mu_);
    shortened_ = true;
  }

  // The closing pointer to the details, once something was shortened or
  // held back.
  void Close(std::FILE* to) {
    std::lock_guard lock(mu_);
    if (!shortened_) return;
    if (logFile_.empty())
      std::fputs("(the details: run the command again with --log FILE)\n", to);
    else
      std::fprintf(to, "(the details are in %s)\n", logFile_.c_str());
  }

 private:
  std::mutex mu_;
  bool on_ = false, shortened_ = false;
  std::string logFile_;
  std::set<std::string> seen_;
};

Words words;

// ---- events of one project ----------------------------------------------

struct Terminal {
  std::string topic;  // "job:done", "job:cancelled" or "job:error"
  std::string stage, jobID, message;
};

// The store's emitter while one project runs: progress and clip changes go
// to the reporter as they come (from the job task), the end of each job
// into a queue the driver waits on.
class projectEvents final : public Emitter {
 public:
  explicit projectEvents(Reporter& rep) : rep_(rep) {}

  void Emit(std::string_view topic, std::string payload) override {
    if (topic == "job:progress") {
      auto p = json::Unmarshal<model::JobProgress>(payload);
      if (!p) return;
      bool started = false;
      int64_t toRender = 0;
      {
        std::lock_guard lock(mu_);
        if (p->JobID != job_) {
          job_ = p->JobID;
          started = true;
          rendering_ = p->Stage == model::StageRendering;
          for (const auto& c : clips_) toRender += c.Status != model::ClipDone || c.NeedsRender;
          if (rendering_ && p->ClipIndex >= 0) toRender = 1;
        }
      }
      if (started) rep_.StageStarted(p->Stage, rendering_ ? toRender : 0);
      rep_.Progress(*p);
    } else if (topic == "clips:updated") {
      auto e = json::Unmarshal<model::StateEvent<std::vector<model::Clip>>>(payload);
      if (!e) return;
      std::vector<model::Clip> changed;
      {
        std::lock_guard lock(mu_);
        for (const auto& c : e->Data) {
          auto& last = status_[c.Index];
          if (last != c.Status && rendering_) changed.push_back(c);
          last = c.Status;
        }
        clips_ = e->Data;
      }
      for (auto& c : changed) {
        c.Error = words(c.Error);
        rep_.ClipChanged(c);
      }
    } else if (topic == "job:done" || topic == "job:cancelled") {
      auto t = json::Unmarshal<model::JobTerminal>(payload);
      if (t) push({std::string(topic), t->Stage, t->JobID, ""});
    } else if (topic == "job:error") {
      auto t = json::Unmarshal<store::JobError>(payload);
      if (t) push({std::string(topic), t->Stage, t->JobID, t->Message});
    }
  }

  // A job end already queued.
  std::optional<Terminal> tryNext() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    Terminal t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }

  // The next job end, or nothing once `ctx` is cancelled.
  std::optional<Terminal> next(const Context& ctx) {
    auto unregister = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
    unregister();
    if (queue_.empty()) return std::nullopt;
    Terminal t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }

 private:
  void push(Terminal t) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
    rendering_ = false;
    cv_.notify_all();
  }

  Reporter& rep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Terminal> queue_;
  std::string job_;
  bool rendering_ = false;
  std::vector<model::Clip> clips_;
  std::map<int64_t, std::string> status_;
};

// ---- the program's parts ---------------------------------------------------

// The same parts the window wires (app/main.cpp), without the bridge, the
// window and the update service.
struct Parts {
  std::shared_ptr<speech::Client> client;
  app::Toolchain toolchain;
  std::shared_ptr<app::mediaAdapter> media;
  std::shared_ptr<store::Renderer> renderer;
  std::shared_ptr<store::Splitter> splitter;
  std::shared_ptr<store::Transcriber> transcriber;
  std::shared_ptr<store::ScriptCleaner> cleaner;

  ~Parts() { toolchain.Stop(); }

  std::unique_ptr<store::ProjectStore> newStore(std::shared_ptr<Emitter> events) const {
    store::Deps deps;
    deps.Emitter = std::move(events);
    // New projects are made here, in the --out folder, not through the
    // window's project folder preference.
    deps.Prober = media;
    deps.Audio = media;
    deps.Transcriber = transcriber;
    deps.Cleaner = cleaner;
    deps.Splitter = splitter;
    deps.Renderer = renderer;
    return store::ProjectStore::New(std::move(deps));
  }
};

// ---- sign-in -----------------------------------------------------------------

// The password: one line of standard input, typed without echo on a terminal.
Result<std::string> readPassword(const std::string& user) {
  const bool tty = os::IsTerminal(0);
  std::optional<os::EchoOff> quiet;
  if (tty) {
    std::fprintf(stderr, "Password for %s: ", user.c_str());
    std::fflush(stderr);
    quiet.emplace();
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    quiet.reset();
    std::fputc('\n', stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got && line.empty()) return Fail(errors::New("tavrel: --user needs the password on standard input"));
  if (line.empty()) return Fail(errors::New("tavrel: the password on standard input is empty"));
  return line;
}

Result<void> signIn(Parts& parts, const Options& o, const std::string& password, Reporter& rep, const Context& ctx) {
  auto& sessions = parts.client->sessions();
  if (!o.user.empty()) {
    auto info = sessions.Login(ctx, o.user, password);
    if (!info) return Fail(errors::Wrapf(info.error(), "tavrel: signing in as {}: %w", o.user));
    rep.Note("signed in as " + info->Username);
    return {};
  }
  auto info = sessions.RestoreSession(ctx);
  if (!info) {
    return Fail(errors::Wrapf(info.error(),
                              "tavrel: no usable stored login (sign in once in the window, or pass --user NAME with "
                              "the password on standard input): %w"));
  }
  rep.Note("signed in as " + info->Username + " (stored login)");
  return {};
}

// FFmpeg: discovery runs in the background from the start; wait for it.
Result<void> waitForFFmpeg(Parts& parts, const Context& ctx) {
  for (;;) {
    const model::ToolchainSnapshot s = parts.toolchain.controller->Snapshot();
    if (s.Status.Ready) return {};
    if (s.Phase != model::ToolchainChecking) {
      std::string why = !s.Error.empty() ? s.Error : s.Status.Reason;
      return Fail(errors::New(fmt::format(
          "tavrel: no usable FFmpeg ({}); install ffmpeg with the system's package manager or set it up in the window",
          why.empty() ? "none found" : why)));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- driving one project -----------------------------------------------------

// The stage an automatic run starts with (as the store decides it), or ""
// when every result is current.
std::string nextStage(const model::StateSnapshot& s) {
  if (s.Script.Segments.empty() || s.Workflow.Extraction.Stale) return std::string(model::StageExtraction);
  if (s.Clips.empty() || s.Workflow.Splitting.Stale) return std::string(model::StageSplitting);
  for (const auto& c : s.Clips) {
    if (c.NeedsRender || c.Status != model::ClipDone) return std::string(model::StageRendering);
  }
  return "";
}

enum class End { Done, Failed, Interrupted };

// "Norwegian (nb)" for a code of the translation table, else the code.
std::string languageLabel(const std::string& code) {
  for (const auto& t : model::TranslateTargets())
    if (t.Code == code) return fmt::format("{} ({})", t.Name, t.Code);
  return code;
}

// What an extracted script's translation fallback means for the run: the
// reason to stop when no line was translated, else a note (empty when
// every line was).
struct Fallback {
  std::string stop, note;
};

Fallback fallbackOf(const model::Script& script, const model::ProjectData& project) {
  const int64_t total = static_cast<int64_t>(script.Segments.size());
  const int64_t kept = model::FallbackSegments(script);
  if (kept == 0 || project.TranslateTo.empty()) return {};
  const std::string lang = languageLabel(project.TranslateTo);
  if (kept == total) {
    return {fmt::format("none of the {} lines could be translated into {}; no clip was rendered and the untranslated "
                        "script is kept (tavrel render {} renders it as it is)",
                        total, lang, project.OutputDir),
            ""};
  }
  return {"", fmt::format("{} of {} lines could not be translated into {} and kept the original language", kept, total,
                          lang)};
}

struct Outcome {
  End end = End::Done;
  std::string error;
  int64_t clips = 0, rendered = 0;
};

// Runs the automatic pipeline to its end as the page does: start it, and
// acknowledge each presented stage until the run is over. An interrupt
// cancels the job and saves the project.
Outcome drive(store::ProjectStore& st, projectEvents& events, Reporter& rep, const Interrupts& intr) {
  const Context bg = Context::Background();
  Outcome out;
  auto finish = [&](End end, std::string error) {
    out.end = end;
    out.error = std::move(error);
    if (end == End::Interrupted) {
      if (auto r = st.CancelJob(bg); !r && !errors::Is(r.error(), store::ErrNoJob)) {
        log::Warn("batch: cancel job failed", {{"error", r.error()}});
      }
      // The cancelled job's last commit lands before the save.
      st.WaitIdle();
      if (auto t = events.tryNext()) rep.StageEnded(t->stage, "cancelled", "");
    }
    st.WaitIdle();
    if (auto r = st.SaveAll(bg); !r && !errors::Is(r.error(), store::ErrNoProject)) {
      log::Warn("batch: saving the project failed", {{"error", r.error()}});
      if (out.error.empty() && end != End::Interrupted) out.error = r.error().message();
    }
    auto clips = st.GetClips(bg);
    if (clips) {
      out.clips = static_cast<int64_t>(clips->size());
      for (const auto& c : *clips) out.rendered += c.Status == model::ClipDone && fs::exists(c.OutputPath);
    }
    if (out.end == End::Done && (out.clips == 0 || out.rendered < out.clips)) {
      out.end = End::Failed;
      if (out.error.empty()) {
        out.error = out.clips == 0 ? "no clips" : fmt::format("{} of {} clips failed", out.clips - out.rendered, out.clips);
      }
    }
    return out;
  };

  if (intr.ctx().Done()) return finish(End::Interrupted, "");
  auto runID = st.StartPipeline(bg);
  if (!runID) return finish(End::Failed, runID.error().message());
  for (;;) {
    auto t = events.next(intr.ctx());
    if (!t) return finish(End::Interrupted, "");
    if (t->topic == "job:error") {
      const std::string line = words(t->message);
      rep.StageEnded(t->stage, "failed", line);
      return finish(End::Failed, line == t->message ? fmt::format("{}: {}", t->stage, t->message) : line);
    }
    if (t->topic == "job:cancelled") {
      rep.StageEnded(t->stage, "cancelled", "");
      return finish(intr.ctx().Done() ? End::Interrupted : End::Failed, "cancelled");
    }
    rep.StageEnded(t->stage, "done", "");
    auto wf = st.GetWorkflow(bg);
    if (!wf) return finish(End::Failed, wf.error().message());
    if (t->stage == model::StageExtraction) {
      auto script = st.GetScript(bg);
      auto project = st.GetProject(bg);
      const Fallback fb = script && project ? fallbackOf(*script, *project) : Fallback{};
      if (!fb.note.empty()) rep.Note(fb.note);
      // A script that received no translation at all is never rendered
      // silently: the run ends here, the video counts as failed, and the
      // folder keeps the script for a deliberate `tavrel render`.
      if (wf->Hold == model::HoldTranslationFailed) {
        if (auto r = st.CancelJob(bg); !r) log::Warn("batch: ending the held run failed", {{"error", r.error()}});
        (void)events.tryNext();  // its "job:cancelled"
        return finish(End::Failed, fb.stop.empty() ? "none of the lines could be translated" : fb.stop);
      }
    }
    if (wf->Phase != model::PhasePresenting) return finish(End::Done, "");
    if (intr.ctx().Done()) return finish(End::Interrupted, "");
    if (auto r = st.AdvancePipeline(bg, *runID, wf->JobID); !r) return finish(End::Failed, r.error().message());
    auto after = st.GetWorkflow(bg);
    if (!after) return finish(End::Failed, after.error().message());
    // No new job: the run is complete.
    if (after->JobID == wf->JobID && after->Phase != model::PhaseWorking) return finish(End::Done, "");
  }
}

// ---- the commands ----------------------------------------------------------------

// A new folder under `out` named after the video: "talk", else "talk-2",
// "talk-3", …; mkdir decides, so tasks running at once never share one.
Result<std::string> makeProjectFolder(const std::string& out, const std::string& video) {
  std::string stem = Stem(video);
  if (stem.empty() || stem[0] == '.') stem = "video" + stem;
  for (int n = 1; n < 100000; ++n) {
    const std::string dir = fs::join(out, n == 1 ? stem : fmt::format("{}-{}", stem, n));
    if (os::MakeFolder(dir, 0755) == 0) return dir;
    if (errno != EEXIST) return Fail(fs::osError("mkdir", dir, errno));
  }
  return Fail(errors::New("tavrel: no free project folder name for " + stem + " in " + out));
}

// The per-project-folder lock is the store's: taken when it loads a folder
// or first writes one and held until that store is gone, so that a window
// and a command never work on one folder at once. (The per-user window
// lock is deliberately not taken by these commands.)

// Says on standard error (and as a note in --json) that the project's
// folder is open without its lock: the log line alone goes to --log.
void warnUnlocked(store::ProjectStore& st, Reporter& rep, bool json) {
  auto snap = st.GetSnapshot(Context::Background());
  if (!snap || !snap->Unlocked) return;
  const std::string text = fmt::format(
      "tavrel: warning: {} is on a file system without locks; nothing keeps another program from writing this "
      "project at the same time",
      snap->Project.OutputDir);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (json) rep.Note(text);
}

// `open` loads or makes the project in a fresh store and says whether
// there is anything to run.
using OpenFunc = std::function<Result<bool>(store::ProjectStore&)>;

Outcome runOne(Parts& parts, Reporter& rep, const Interrupts& intr, const OpenFunc& open) {
  auto events = std::make_shared<projectEvents>(rep);
  auto st = parts.newStore(events);
  auto run = open(*st);
  if (!run) return {End::Failed, run.error().message(), 0, 0};
  if (*run) return drive(*st, *events, rep, intr);
  Outcome out;
  if (auto clips = st->GetClips(Context::Background())) {
    out.clips = static_cast<int64_t>(clips->size());
    for (const auto& c : *clips) out.rendered += c.Status == model::ClipDone && fs::exists(c.OutputPath);
  }
  return out;
}

struct Setup {
  std::unique_ptr<Parts> parts;
  int status = ExitOK;
  std::string error;
};

Setup makeParts(const Options& o, const app::Settings& settings) {
  Setup s;
  s.parts = std::make_unique<Parts>();
  Parts& p = *s.parts;
  speech::HTTPSettings http;
  http.caFile = settings.caFile;
  // With --user the login is used for this run only; without it the
  // stored login of the window is read.
  std::shared_ptr<speech::Credentials> credentials;
  if (o.user.empty()) credentials = std::make_shared<speech::Keyring>(settings.serviceOrigin);
  auto client = speech::Client::New(settings.serviceOrigin, http, settings.devBuild, credentials);
  if (!client) {
    s.status = ExitUsage;
    s.error = "tavrel: invalid server configuration: " + client.error().message();
    return s;
  }
  p.client = *client;
  p.toolchain = app::StartToolchain(nullptr);
  p.media = std::make_shared<app::mediaAdapter>(p.toolchain.provider);
  p.renderer = std::make_shared<app::rendererAdapter>(p.toolchain.provider);
  p.splitter = std::make_shared<app::splitterAdapter>();
  p.transcriber = std::make_shared<app::speechTranscriber>(p.client);
  p.cleaner = std::make_shared<app::speechCleaner>(p.client);
  return s;
}

int usageFailure(const std::string& text) {
  std::fprintf(stderr, "%s\n(tavrel batch --help shows the usage)\n", text.c_str());
  return ExitUsage;
}

// A run that ends before any project: the reason on standard error, and
// for --json also as a note and a summary.
int fatal(Reporter& rep, Summary& sum, const std::string& whole, int status, bool json) {
  const std::string text = words(whole);
  if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
  if (json) {
    if (!text.empty()) rep.Note(text);
    sum.interrupted = status > 128;
    sum.exitStatus = status;
    rep.Finish(sum);
  }
  return status;
}

int batch(const Options& o, const app::Settings& settings, Reporter& rep, const Interrupts& intr) {
  Summary sum;
  sum.videos = static_cast<int64_t>(o.videos.size());
  std::string password;
  if (!o.user.empty()) {
    auto pw = readPassword(o.user);
    if (!pw) return fatal(rep, sum, pw.error().message(), ExitUsage, o.output == Output::JSON);
    password = std::move(*pw);
  }
  const std::string out = AbsolutePath(o.out).value_or(std::string());
  if (auto r = fs::mkdirAll(out); !r) return fatal(rep, sum, "tavrel: --out: " + r.error().message(), ExitUsage, o.output == Output::JSON);

  Setup setup = makeParts(o, settings);
  if (setup.status != ExitOK) return fatal(rep, sum, setup.error, setup.status, o.output == Output::JSON);
  Parts& parts = *setup.parts;
  if (auto r = signIn(parts, o, password, rep, intr.ctx()); !r) {
    if (intr.signal()) return fatal(rep, sum, "", intr.exitStatus(), o.output == Output::JSON);
    return fatal(rep, sum, r.error().message(), ExitUsage, o.output == Output::JSON);
  }
  std::fill(password.begin(), password.end(), '\0');
  if (auto r = waitForFFmpeg(parts, intr.ctx()); !r) {
    if (intr.signal()) return fatal(rep, sum, "", intr.exitStatus(), o.output == Output::JSON);
    return fatal(rep, sum, r.error().message(), ExitUsage, o.output == Output::JSON);
  }

  for (size_t i = 0; i < o.videos.size(); ++i) {
    const std::string& video = o.videos[i];
    if (intr.signal() || (o.failFast && sum.failed > 0)) {
      rep.VideoSkipped(video, intr.signal() ? "interrupted" : "an earlier video failed (--fail-fast)");
      ++sum.skipped;
      continue;
    }
    if (!fs::exists(video) || fs::isDir(video)) {
      rep.VideoSkipped(video, "no such video file");
      ++sum.failed;
      continue;
    }
    // A file the store would refuse at once (no picture, too long) gets no
    // folder; one the probe cannot read fails in its extraction, which says
    // why.
    if (auto info = parts.media->Probe(intr.ctx(), video)) {
      if (auto usable = store::CheckSource(*info); !usable) {
        rep.VideoSkipped(video, usable.error().message());
        ++sum.failed;
        continue;
      }
    }
    auto settingsFor = [&](const std::string& dir) { return ProjectSettings(o, video, dir); };
    auto dir = makeProjectFolder(out, video);
    if (!dir) {
      rep.VideoSkipped(video, dir.error().message());
      ++sum.failed;
      continue;
    }
    rep.VideoStarted(static_cast<int64_t>(i) + 1, sum.videos, video, *dir);
    Outcome r = runOne(parts, rep, intr, [&](store::ProjectStore& st) -> Result<bool> {
      auto project = TRY(settingsFor(*dir));
      TRY(st.SetProject(Context::Background(), project));
      warnUnlocked(st, rep, o.output == Output::JSON);
      return true;
    });
    sum.clips += r.clips;
    sum.rendered += r.rendered;
    if (r.end == End::Interrupted) {
      sum.interrupted = true;
      rep.VideoEnded(false, "interrupted", r.clips, r.rendered);
      rep.Note(fmt::format("interrupted: {} is saved; tavrel render {} or the window resumes it", *dir, *dir));
      ++sum.failed;
    } else if (r.end == End::Failed) {
      rep.VideoEnded(false, words(r.error), r.clips, r.rendered);
      ++sum.failed;
    } else {
      rep.VideoEnded(true, "", r.clips, r.rendered);
      ++sum.succeeded;
    }
  }
  sum.exitStatus = sum.interrupted ? intr.exitStatus() : sum.failed > 0 || sum.skipped > 0 ? ExitFailed : ExitOK;
  rep.Finish(sum);
  return sum.exitStatus;
}

int render(const Options& o, const app::Settings& settings, Reporter& rep, const Interrupts& intr) {
  // One video: the project's, counted as batch counts each of its videos.
  Summary sum;
  sum.videos = 1;
  const std::string dir = AbsolutePath(o.dir).value_or(std::string());
  if (!fs::exists(fs::join(dir, "project.json"))) {
    return fatal(rep, sum, "tavrel: " + dir + " is not a project folder (no project.json)", ExitUsage, o.output == Output::JSON);
  }
  Setup setup = makeParts(o, settings);
  if (setup.status != ExitOK) return fatal(rep, sum, setup.error, setup.status, o.output == Output::JSON);
  Parts& parts = *setup.parts;
  if (auto r = waitForFFmpeg(parts, intr.ctx()); !r) {
    if (intr.signal()) return fatal(rep, sum, "", intr.exitStatus(), o.output == Output::JSON);
    return fatal(rep, sum, r.error().message(), ExitUsage, o.output == Output::JSON);
  }
  rep.VideoStarted(1, 1, dir, dir);
  Outcome r = runOne(parts, rep, intr, [&](store::ProjectStore& st) -> Result<bool> {
    const Context bg = Context::Background();
    TRY(st.LoadProject(bg, dir));
    warnUnlocked(st, rep, o.output == Output::JSON);
    auto snap = TRY(st.GetSnapshot(bg));
    if (!snap.HasProject) return Fail(errors::New("tavrel: " + dir + " holds no project settings"));
    const std::string stage = nextStage(snap);
    if (stage.empty()) {
      rep.Note("every clip is current; nothing to render");
      return false;
    }
    // Only a project without a current script needs the service.
    if (stage == model::StageExtraction) {
      std::string password;
      if (!o.user.empty()) password = TRY(readPassword(o.user));
      TRY(signIn(parts, o, password, rep, intr.ctx()));
    }
    return true;
  });
  sum.clips = r.clips;
  sum.rendered = r.rendered;
  if (r.end == End::Interrupted) {
    sum.interrupted = true;
    rep.VideoEnded(false, "interrupted", r.clips, r.rendered);
    rep.Note(fmt::format("interrupted: {} is saved; tavrel render {} or the window resumes it", dir, dir));
    sum.exitStatus = intr.exitStatus();
    ++sum.failed;
  } else if (r.end == End::Failed) {
    rep.VideoEnded(false, words(r.error), r.clips, r.rendered);
    sum.exitStatus = ExitFailed;
    ++sum.failed;
  } else {
    rep.VideoEnded(true, "", r.clips, r.rendered);
    ++sum.succeeded;
  }
  rep.Finish(sum);
  return sum.exitStatus;
}

// `tavrel export`: the stored script of DIR as its clips say it, as the
// window exports it (store::ReadTranscript; never a draft, and nothing of
// the folder is changed, so it works while the window has it open).
int exportScript(const Options& o) {
  const render::SubtitleFormat format =
      *render::ParseSubtitleFormat(o.srt ? "srt" : o.vtt ? "vtt" : "txt");
  auto script = store::ReadTranscript(o.dir);
  if (!script) {
    std::fprintf(stderr, "tavrel: export: %s\n", script.error().message().c_str());
    return ExitFailed;
  }
  if (script->Segments.empty()) {
    std::fprintf(stderr, "tavrel: export: %s has no script yet; run tavrel render %s first\n", o.dir.c_str(),
                 o.dir.c_str());
    return ExitFailed;
  }
  const std::string path =
      o.out.empty() ? fs::join(o.dir, "transcript" + std::string(render::SubtitleExtension(format))) : o.out;
  if (auto written = render::ExportScript(*script, format, path); !written) {
    std::fprintf(stderr, "tavrel: export: %s\n", written.error().message().c_str());
    return ExitFailed;
  }
  std::printf("%s\n", path.c_str());
  return ExitOK;
}

}  // namespace

int Main(const std::vector<std::string>& args, const app::Settings& settings) {
  auto parsed = ParseOptions(args);
  if (!parsed) return usageFailure(parsed.error().message());
  const Options& o = *parsed;
  if (o.help) {
    std::fputs(Usage().c_str(), stdout);
    return ExitOK;
  }
  if (o.command == "export") return exportScript(o);
  // batch and render hold a password or a bearer token from here on: no
  // core dump (and no other process of the user attaching) may copy them.
  os::ProtectFromInspection();
  os::IgnoreBrokenPipe();
  SetLockRole("command");
  const Form form = o.output == Output::JSON ? Form::JSON : os::IsTerminal(1) ? Form::Terminal : Form::Lines;
  Reporter rep(form, stdout, stderr);

  // The program log: all of it into --log FILE, else only its warnings and
  // errors on standard error (standard output carries the events).
  std::FILE* logFile = nullptr;
  if (!o.logFile.empty()) {
    logFile = std::fopen(o.logFile.c_str(), "a");
    if (!logFile) return usageFailure("tavrel: --log " + o.logFile + ": " + std::strerror(errno));
    log::SetOutput([logFile](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), logFile);
      std::fflush(logFile);
    });
  } else if (form == Form::JSON) {
    log::SetOutput([&rep](std::string_view line) {
      if (line.find(" level=INFO ") == std::string_view::npos) rep.LogLine(line);
    });
  } else {
    // A person reads standard error: the failure's one line, not the log's
    // lines about it; the end of the run says how to see them.
    log::SetOutput([](std::string_view line) {
      if (line.find(" level=INFO ") == std::string_view::npos) words.Held();
    });
  }

  if (form != Form::JSON) words.Enable(o.logFile);
  Interrupts intr;
  const int status = o.command == "batch" ? batch(o, settings, rep, intr) : render(o, settings, rep, intr);
  words.Close(stderr);
  log::SetOutput({});
  if (logFile) std::fclose(logFile);
  return status;
}

}  // namespace tavrel::cli
