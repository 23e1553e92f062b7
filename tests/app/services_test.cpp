// The bound services called as the bridge calls them: by method, with a
// JSON argument array, over a real store in a temporary configuration
// folder and a real preference manager.
#include "app/service_updater.hpp"
#include "app/services.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "app/adapters.hpp"
#include "app/program_helpers.hpp"
#include "app/runtime.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "media/fixture.hpp"
#include "render/subfiles.hpp"
#include "support/methods.hpp"

namespace tavrel::app {
namespace {

namespace stdfs = std::filesystem;
using media::testing::TempDir;
using media::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both strings are owned copies, so a recorded event stays readable after the emitter's buffers
// are gone. The payload is kept as raw JSON text, and tests parse it only where they need a field.
struct Event {
  std::string topic;
  std::string payload;
};

// Stands in for the window as the emitter's target. Emit appends under the mutex and events()
// returns a copy made under the same mutex, so a test may index, trim or compare its copy while
// other threads still emit. Two calls to events() give two separate copies.
class Recorder final : public Emitter {
 public:
  void Emit(std::string_view topic, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(topic), std::move(payload)});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetOutput({}); }
  // How many lines have been logged so far.
  size_t count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The lines logged after the first `from`.
  std::vector<std::string> since(size_t from) {
    std::lock_guard lock(mu_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }
  std::vector<std::string> with(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fields of one log record, "key=value" apart by blanks, a value with
// blanks double-quoted (with \" and \\ escapes).
std::map<std::string, std::string> fieldsOf(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i)), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\n') value += line[i++];
    }
    out[key] = value;
  }
  return out;
}

// Whether `text` holds `word` with no letter or digit either side.
bool namesWord(std::string_view text, std::string_view word) {
  auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !alnum(text[at - 1])) && (end == text.size() || !alnum(text[end]))) return true;
  }
  return false;
}

using testsupport::findMethod;

// Calls like the server: the argument array must match the method's count.
Result<std::string> call(const std::vector<bridge::Method>& ms, std::string_view name, std::string_view args = "[]",
                         const Context& ctx = Context::Background()) {
  const bridge::Method& m = findMethod(ms, name);
  auto v = json::Parse(args);
  EXPECT_TRUE(v && v->isArray()) << args;
  EXPECT_EQ(v->asArray().size(), m.argc) << name;
  return m.call(ctx, v->asArray());
}

// Gives the JSON string literal of `s`, with its quotes and escapes. The same text serves to build
// an argument array and to compare with a method's raw result, which is JSON too.
std::string quoted(const std::string& s) { return *json::Marshal(s); }

// A store over a private configuration folder whose project folder
// preference points into the test folder.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = desktop::cleanPath(dir_.file("config"));
    projects_ = desktop::cleanPath(dir_.file("projects"));
    stdfs::create_directories(config_);
    stdfs::create_directories(projects_);
    prefs::Options o;
    o.ConfigDir = config_;
    o.Folders = [this] { return prefs::Folders{projects_, "", ""}; };
    prefs_ = prefs::Manager::New(o);
    emitter_ = std::make_shared<shellEmitter>();
    recorder_ = std::make_shared<Recorder>();
    emitter_->Attach(recorder_);
    store::Deps deps;
    deps.Emitter = emitter_;
    deps.ProjectRoot = prefs_;
    deps.ConfigDir = config_;
    deps.Splitter = std::make_shared<splitterAdapter>();
    store_ = store::ProjectStore::New(deps);
    storeSvc_ = StoreService(*store_);
  }

  TempDir dir_;
  std::string config_, projects_;
  std::shared_ptr<prefs::Manager> prefs_;
  std::shared_ptr<shellEmitter> emitter_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<store::ProjectStore> store_;
  std::vector<bridge::Method> storeSvc_;
};

TEST_F(ServicesTest, MethodIDsAndTheIdleSnapshot) {
  EXPECT_EQ(findMethod(storeSvc_, "GetSnapshot").id(), 2125937888u);
  EXPECT_EQ(bridge::MethodID("SystemService", "MediaURL"), 4173939885u);
  auto snap = call(storeSvc_, "GetSnapshot");
  ASSERT_TRUE(snap) << snap.error().message();
  auto v = json::Unmarshal<model::StateSnapshot>(*snap);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->HasProject);
  EXPECT_EQ(v->Workflow.Mode, "idle");
  EXPECT_EQ(v->Workflow.Phase, "idle");
  EXPECT_EQ(*call(storeSvc_, "GetWorkflow"), *json::Marshal(v->Workflow));

  // Errors of the store come back unchanged.
  auto none = call(storeSvc_, "GetProject");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: no project loaded");
  EXPECT_EQ(call(storeSvc_, "CancelJob").error().message(), "store: no job is running");

  // Undecodable arguments are marked for a 400.
  auto bad = call(storeSvc_, "StartRenderClip", R"(["one"])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), bridge::ErrBadArguments));
}

TEST_F(ServicesTest, NewProjectThenSetProjectEmitsOneRevisionInOrder) {
  LogCapture logs;
  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  EXPECT_EQ(logs.with("service: NewProject").size(), 1u);
  auto project = json::Unmarshal<model::ProjectData>(*call(storeSvc_, "GetProject"));
  ASSERT_TRUE(project);
  EXPECT_THAT(project->OutputDir, StartsWith(projects_ + "/"));

  // Events of NewProject are already recorded. Remembering their count lets the test cut them off
  // below and look at those of SetProject alone.
  const size_t before = recorder_->events().size();
  project->Name = "Talk \"one\" %s";
  ASSERT_TRUE(call(storeSvc_, "SetProject", "[" + *json::Marshal(*project) + "]"));
  auto events = recorder_->events();
  // Drops the first `before` entries from the local copy; the recorder keeps its own list. The
  // cast is there because iterator offsets are signed.
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  std::vector<std::string> topics;
  std::set<uint64_t> revisions;
  for (const auto& e : events) {
    topics.push_back(e.topic);
    // Takes the first member of the payload by position, not by key, so it relies on the revision
    // being written first in each of these payloads. Adding a field in front of it would break
    // this check.
    revisions.insert(static_cast<uint64_t>(json::Parse(e.payload)->asObject()[0].second.asNumber()));
  }
  ASSERT_FALSE(topics.empty());
  EXPECT_EQ(topics.front(), "project:updated");
  EXPECT_EQ(topics.back(), "workflow:updated");
  // The set folds equal revisions together. With at least one event present, a size of one means
  // they all carry the same number; a second commit would add another.
  EXPECT_EQ(revisions.size(), 1u) << "every event of one commit carries the same revision";
  auto line = logs.with("service: SetProject");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_THAT(line[0], HasSubstr("outputDir=" + project->OutputDir));
  // The name holds quotes and a percent sequence. The quotes must come out escaped, and "%s" must
  // come out as typed, which fails if the name is ever used as a format string.
  EXPECT_THAT(line[0], HasSubstr(R"(name="Talk \"one\" %s")"));

  // The views the services and the media route share.
  EXPECT_EQ(makeRoot(*store_)(), project->OutputDir);
  EXPECT_TRUE(makeOutputs(*store_)().empty());

  // A stage that does not exist is refused with the store's text.
  auto stage = call(storeSvc_, "StartStage", R"(["polishing"])");
  ASSERT_FALSE(stage);
  // The call failed, yet its line is there: the log line records the request, not its success.
  EXPECT_THAT(logs.with("service: StartStage"), ElementsAre(HasSubstr("stage=polishing")));

  ASSERT_TRUE(call(storeSvc_, "Reset"));
  // makeRoot returns a function that asks the store when called, so after Reset it gives the empty
  // string and not the folder it gave above.
  EXPECT_EQ(makeRoot(*store_)(), "");
}

// Every method that forwards a change or a job to the store logs one line
// as it is called, whatever the store then answers: its message names the
// method, one of its values is the call's subject (what tells one call
// from another), and no two methods log the same message.
TEST_F(ServicesTest, EachForwardingMethodLogsItsLine) {
  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  const std::string dir = makeRoot(*store_)();
  auto project = json::Unmarshal<model::ProjectData>(*call(storeSvc_, "GetProject"));
  ASSERT_TRUE(project);
  project->Name = "forwarded";
  LogCapture logs;
  struct Case {
    std::string method, args;
    std::string subject;  // a value the line carries; "" for a call without arguments
  };
  const std::vector<Case> cases = {
      {"SetProject", "[" + *json::Marshal(*project) + "]", "forwarded"},
      {"SetScript",
       R"([{"segments":[{"id":"a","startMs":0,"endMs":900,"text":"hi"},{"id":"b","startMs":900,"endMs":1800,"text":"there"},)"
       R"({"id":"c","startMs":1800,"endMs":2700,"text":"all"}],"language":"en","cleaned":true}])",
       "3"},
      {"SetClips", R"([[{"index":1,"startMs":0,"endMs":900,"status":"pending"},{"index":2,"startMs":900,"endMs":1800,"status":"pending"}]])",
       "2"},
      {"StartRenderClip", "[7]", "7"},
      {"StartStage", R"(["polishing"])", "polishing"},
      {"CancelJob", "[]", ""},
      {"LoadProject", "[" + quoted(dir) + "]", dir},
      {"OpenProject", "[" + quoted(dir + "/project.json") + "]", dir + "/project.json"},
      {"Reset", "[]", ""},
      // After Reset, so that no render job is running when the project closes.
      {"StartRerenderAll", "[]", ""},
  };
  std::map<std::string, std::string> messages;  // message -> the method that logged it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t from = logs.count();
    (void)call(storeSvc_, c.method, c.args);  // outcomes are the store's; the line is the service's
    const auto lines = logs.since(from);
    std::vector<std::map<std::string, std::string>> own;
    for (const auto& l : lines) {
      auto fields = fieldsOf(l);
      if (namesWord(fields["msg"], c.method)) own.push_back(std::move(fields));
    }
    ASSERT_EQ(own.size(), 1u) << "lines logged by the call:\n" << ::testing::PrintToString(lines);
    const auto& fields = own[0];
    if (!c.subject.empty()) {
      bool carried = false;
      for (const auto& [key, value] : fields) carried |= key != "msg" && value == c.subject;
      EXPECT_TRUE(carried) << c.subject << " is not a value of the line " << ::testing::PrintToString(fields);
    }
    const auto [at, fresh] = messages.emplace(fields.at("msg"), c.method);
    EXPECT_TRUE(fresh) << c.method << " logs the message of " << at->second;
  }
  // The forwarded changes reached the store.
  EXPECT_FALSE(call(storeSvc_, "GetProject")) << "Reset closed the project";
}

TEST_F(ServicesTest, ShellEmitterDropsEventsWithoutATarget) {
  shellEmitter e;
  e.Emit("job:done", "{}");  // nothing attached: dropped, no crash
  auto r = std::make_shared<Recorder>();
  e.Attach(r);
  e.Emit("job:done", R"({"stage":"rendering"})");
  e.Detach();
  e.Emit("job:done", "{}");
  // Three events were emitted and one arrived. The one before Attach was not queued for later
  // delivery, and the one after Detach no longer reached the old target.
  ASSERT_EQ(r->events().size(), 1u);
  EXPECT_EQ(r->events()[0].payload, R"({"stage":"rendering"})");
}

TEST_F(ServicesTest, LoadLastProjectRunsOnceAndKeepsItsOutcome) {
  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  const std::string dir = makeRoot(*store_)();
  ASSERT_FALSE(dir.empty());

  // The next launch: a fresh store over the same configuration folder.
  store::Deps deps;
  // The configuration folder is all this store gets: no emitter and no project root. What it
  // restores must therefore come from the last-project record that NewProject left in that folder.
  deps.ConfigDir = config_;
  auto next = store::ProjectStore::New(deps);
  projectLoader loader(*next);
  auto app = AppService(loader, makeRoot(*next));
  // Calls load directly, so the restore has finished when this line returns. The value true means
  // a project was loaded, and the loader keeps it for the LoadLastProject calls below.
  ASSERT_EQ(*loader.load(Context::Background()), true);
  EXPECT_EQ(*call(app, "ActiveRoot"), quoted(dir));
  // The folder vanishing afterwards changes nothing: no second load.
  stdfs::remove_all(dir);
  // With the folder gone, a real second load could not succeed. The answer "true" can only be the
  // remembered outcome, and asking twice gives the same.
  EXPECT_EQ(*call(app, "LoadLastProject"), "true");
  EXPECT_EQ(*call(app, "LoadLastProject"), "true");

  // A failed restore is recorded the same way.
  writeFile(config_ + "/tavrel/last_project", projects_ + "\n");
  // The record points at the folder, but the project file there is not JSON, so the restore finds
  // its project and fails while reading it.
  writeFile(projects_ + "/project.json", "{broken");
  auto third = store::ProjectStore::New(deps);
  projectLoader failing(*third);
  auto app3 = AppService(failing, makeRoot(*third));
  auto first = call(app3, "LoadLastProject");
  ASSERT_FALSE(first);
  // The file is now well-formed JSON, so reading it again could not yield the earlier parse error.
  // Equal messages below show that the first failure was kept and the file not read again.
  writeFile(projects_ + "/project.json", "{}");
  auto second = call(app3, "LoadLastProject");
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), second.error().message());
}

// Holds every file hash of a store until released (or until the hash's
// context ends), and tells when one has begun.
class HashLatch {
 public:
  // Runs on the thread that restores the project. It first marks itself as entered, then sleeps
  // until released or cancelled, and only then computes the real hash, so a released restore goes
  // on with a correct value.
  Result<std::string> hash(const Context& ctx, const std::string& path) {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    // Ending a context does not by itself wake a condition variable, so this callback does. It
    // takes the mutex before notifying; otherwise the signal could fall between the waiter's test
    // of its condition and its sleep, and be lost.
    auto unregister = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    }
    // Done after the lock's scope has closed, since the callback takes the same mutex. It also
    // drops the callback's hold on this latch once it is no longer needed.
    unregister();
    // Checked even after a release: if both happened, cancellation wins and the file is not
    // hashed.
    if (auto err = ctx.Err()) return Fail(*err);
    return Sha256File(ctx, path);
  }
  // Returns at once if a hash has already begun, so it cannot miss an early start. The limit of 60
  // seconds turns a restore that never hashes into a failed test instead of a hang.
  bool waitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  // The flag stays set, so hashes that begin after the release pass straight through.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// The next start of the program over the fixture's configuration folder:
// a fresh store whose source hash waits for `latch`, its restore, and the
// bridge serving the store, preview, app and system services the way the
// program wires them.
struct NextStart {
  NextStart(const std::string& config, HashLatch& latch) {
    store::Deps deps;
    deps.ConfigDir = config;
    deps.HashFile = [&latch](const Context& ctx, const std::string& path) { return latch.hash(ctx, path); };
    store = store::ProjectStore::New(deps);
    loader = std::make_unique<projectLoader>(*store);
    std::vector<bridge::Method> methods = AfterRestore(*loader, StoreService(*store));
    for (auto& m : AppService(*loader, rootAfterRestore(*loader, makeRoot(*store)))) methods.push_back(std::move(m));
    for (auto& m : SystemService({})) methods.push_back(std::move(m));
    bridge::ServerOptions opts;
    opts.assets.push_back({"/index.html", "text/html; charset=utf-8", kPage});
    auto started = bridge::Server::Start(std::move(opts), std::move(methods));
    EXPECT_TRUE(started);
    if (started) server = std::move(*started);
  }
  ~NextStart() {
    loader->Stop();
    if (server) server->Stop();
  }
  testing::Answer call(std::string_view service, std::string_view method) {
    return testing::callBridge(server->Port(), server->Token(), service, method);
  }
  // GET `path` as the page does once it holds the cookie.
  httplib::Result get(const std::string& path, httplib::ContentReceiver receive = nullptr) {
    httplib::Client c(server->Address(), server->Port());
    c.set_read_timeout(5, 0);
    httplib::Headers h{{"X-Tavrel-Token", server->Token()}};
    return receive ? c.Get(path, h, std::move(receive)) : c.Get(path, h);
  }

  static constexpr std::string_view kPage = "<!doctype html><title>Tavrel</title>";

  std::unique_ptr<store::ProjectStore> store;
  std::unique_ptr<projectLoader> loader;
  std::unique_ptr<bridge::Server> server;
};

// A saved project named "Restored" with a source file, left as the last
// project; its folder.
std::string saveRestorable(std::vector<bridge::Method>& storeSvc, const TempDir& dir) {
  EXPECT_TRUE(call(storeSvc, "NewProject"));
  auto project = json::Unmarshal<model::ProjectData>(*call(storeSvc, "GetProject"));
  EXPECT_TRUE(project);
  if (!project) return {};
  project->Name = "Restored";
  project->VideoPath = dir.file("talk.mp4");
  writeFile(project->VideoPath, std::string(1 << 20, 'v'));
  EXPECT_TRUE(call(storeSvc, "SetProject", "[" + *json::Marshal(*project) + "]"));
  EXPECT_TRUE(call(storeSvc, "SaveAll"));
  return project->OutputDir;
}

TEST_F(ServicesTest, TheBridgeAnswersWhileTheLastProjectIsRestoredAndStoreCallsWaitForIt) {
  LogCapture logs;
  const std::string dir = saveRestorable(storeSvc_, dir_);
  HashLatch latch;
  NextStart next(config_, latch);
  ASSERT_TRUE(next.server);
  // Start returns while the restore runs in the background. Waiting for the latch afterwards makes
  // sure the checks below happen in the middle of the restore, not before it.
  next.loader->Start();
  ASSERT_TRUE(latch.waitEntered()) << "the restore hashes the source";

  // While the source is being hashed the bridge answers what needs no store:
  // the page itself, its event stream and the calls its first paint follows…
  auto page = next.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, NextStart::kPage);
  std::string hello;
  // The result is ignored on purpose: the receiver returns false to end the stream, and the client
  // reports that as a cancelled request.
  next.get("/api/events", [&](const char* data, size_t n) {
    hello.append(data, n);
    return hello.find("\n\n") == std::string::npos;  // the first frame is enough
  });
  EXPECT_THAT(hello, StartsWith(": connected"));
  auto platform = next.call("SystemService", "Platform");
  EXPECT_EQ(platform.status, 200);
  EXPECT_EQ(platform.body, "\"linux\"");
  // …and what reads the store waits: it never sees the empty store.
  auto snapshot = std::async(std::launch::async, [&] { return next.call("StoreService", "GetSnapshot"); });
  // Each of these calls blocks until the restore ends, so each needs its own thread.
  auto loaded = std::async(std::launch::async, [&] { return next.call("AppService", "LoadLastProject"); });
  auto root = std::async(std::launch::async, [&] { return next.call("AppService", "ActiveRoot"); });
  // Still pending after 300 ms means the call is being held. EXPECT is used because leaving the
  // test here, with the latch closed, would make the futures' destructors wait for calls that are
  // still held.
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(logs.with("startup: last project restore complete").empty());

  latch.release();
  auto snap = snapshot.get();
  ASSERT_EQ(snap.status, 200) << snap.body;
  auto got = json::Unmarshal<model::StateSnapshot>(snap.body);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HasProject);
  EXPECT_EQ(got->Project.Name, "Restored");
  EXPECT_EQ(got->Project.OutputDir, dir);
  EXPECT_EQ(loaded.get().body, "true");
  EXPECT_EQ(root.get().body, quoted(dir));
  EXPECT_THAT(logs.with("startup: last project restore complete"), ElementsAre(HasSubstr("loaded=true")));
}

TEST_F(ServicesTest, QuittingDuringTheRestoreReleasesWaitingCallsAndKeepsTheLastProject) {
  LogCapture logs;
  const std::string dir = saveRestorable(storeSvc_, dir_);
  const std::string pointer = config_ + "/tavrel/last_project";
  // The raw content of the last-project record, compared again at the end to prove that quitting
  // did not clear or rewrite it.
  const std::string before = *fs::readFile(pointer);
  {
    // The inner scope ends the interrupted start completely, server and store included, before a
    // third store opens the same folder. The latch comes before the object that refers to it.
    HashLatch latch;
    NextStart next(config_, latch);
    ASSERT_TRUE(next.server);
    next.loader->Start();
    ASSERT_TRUE(latch.waitEntered());
    auto snapshot = std::async(std::launch::async, [&] { return next.call("StoreService", "GetSnapshot"); });
    EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // What the shutdown hook does first; the latch is never released.
    next.loader->Stop();
    auto snap = snapshot.get();
    ASSERT_EQ(snap.status, 200) << snap.body;
    // The released call gets a normal answer with the empty state, not an error: the stop ends the
    // wait, and nothing had been loaded.
    EXPECT_FALSE(json::Unmarshal<model::StateSnapshot>(snap.body)->HasProject);
    EXPECT_EQ(next.call("StoreService", "GetSnapshot").status, 200) << "calls after the stop answer at once";
    // Asks the store directly, as a save during shutdown would. With no project loaded it must
    // refuse; writing the empty state would destroy the saved project.
    auto saved = next.store->SaveAll(Context::Background());
    ASSERT_FALSE(saved) << "nothing was loaded, so nothing is written over the project";
    EXPECT_TRUE(errors::Is(saved.error(), store::ErrNoProject));
  }
  // A restore cut short by quitting has its own log line and must not be counted among the
  // failures.
  EXPECT_EQ(logs.with("startup: last project restore stopped by quit").size(), 1u);
  EXPECT_TRUE(logs.with("startup: restoring last project failed").empty());
  EXPECT_EQ(*fs::readFile(pointer), before) << "the next start restores the same project";

  store::Deps deps;
  deps.ConfigDir = config_;
  auto third = store::ProjectStore::New(deps);
  projectLoader loader(*third);
  loader.Start();
  // This store has no latch, so the restore runs through. Wait returns once it has finished, and
  // only then is the root read.
  ASSERT_TRUE(loader.Wait(Context::Background()));
  EXPECT_EQ(makeRoot(*third)(), dir);
}

TEST_F(ServicesTest, AFailedBackgroundRestoreIsReportedAsBefore) {
  LogCapture logs;
  // No project was created in this test, so the folder that holds the record is made by hand.
  stdfs::create_directories(config_ + "/tavrel");
  writeFile(config_ + "/tavrel/last_project", projects_ + "\n");
  writeFile(projects_ + "/project.json", "{broken");
  store::Deps deps;
  deps.ConfigDir = config_;
  auto next = store::ProjectStore::New(deps);
  projectLoader loader(*next);
  auto app = AppService(loader, makeRoot(*next));
  auto storeSvc = AfterRestore(loader, StoreService(*next));
  loader.Start();
  // No sleep is needed after Start: the call itself waits for the background restore and returns
  // its error.
  auto first = call(app, "LoadLastProject");
  ASSERT_FALSE(first);
  // A failed restore opens the gate just as a successful one does. The store's methods answer,
  // with no project, so the page can start fresh.
  auto snap = json::Unmarshal<model::StateSnapshot>(*call(storeSvc, "GetSnapshot"));
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->HasProject);
  EXPECT_THAT(logs.with("startup: restoring last project failed; starting fresh"),
              ElementsAre(HasSubstr(first.error().message())));
}

// Records every dialog it is asked to show and answers from a list.
class FakeApp final : public bridge::Application {
 public:
  Result<std::string> OpenDialog(const Context&, const bridge::DialogOptions& opts) override {
    std::lock_guard lock(mu);
    asked.push_back(opts);
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void Minimise() override { ++minimised; }
  void Maximise() override { ++maximised; }
  void Close() override { ++closed; }

  std::mutex mu;
  std::vector<bridge::DialogOptions> asked;
  std::vector<std::string> answers;
  int minimised = 0, maximised = 0, closed = 0;
};

TEST_F(ServicesTest, DialogsHaveTheirTitlesFiltersAndStartFolders) {
  auto app = std::make_shared<FakeApp>();
  SystemServiceDeps d;
  d.app = app;
  d.prefs = prefs_;
  auto sys = SystemService(d);
  struct Case {
    std::string method, title, filterName, pattern, start;
    bool folders;
  };
  const std::vector<Case> cases = {
      {"OpenVideoFile", "Select video", "Video", "*.mp4;*.mov;*.mkv;*.webm;*.m4v;*.avi", "", false},
      {"OpenImageFile", "Select banner image", "Image", "*.png;*.jpg;*.jpeg;*.webp", "", false},
      {"OpenProjectFile", "Open project", "Tavrel project (project.json)", "*.json", projects_, false},
      {"SelectFolder", "Select output folder", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    app->answers = {"/picked/" + c.method};
    EXPECT_EQ(*call(sys, c.method), quoted("/picked/" + c.method));
    const auto& o = app->asked.back();
    EXPECT_EQ(o.title, c.title);
    EXPECT_EQ(o.folders, c.folders);
    EXPECT_EQ(o.startFolder, c.start);
    if (c.filterName.empty()) {
      EXPECT_TRUE(o.filters.empty());
    } else {
      ASSERT_EQ(o.filters.size(), 1u);
      EXPECT_EQ(o.filters[0].DisplayName, c.filterName);
      EXPECT_EQ(o.filters[0].Pattern, c.pattern);
    }
  }
  // A cancelled dialog is an empty answer, not an error.
  app->answers.clear();
  EXPECT_EQ(*call(sys, "OpenVideoFile"), "\"\"");

  // The project dialog starts nowhere when the preferred folder is unusable.
  stdfs::remove_all(projects_);
  ASSERT_TRUE(call(sys, "OpenProjectFile"));
  EXPECT_EQ(app->asked.back().startFolder, "");

  // The folder dialog of the preference, through the manager.
  const std::string chosen = desktop::cleanPath(dir_.file("chosen"));
  stdfs::create_directories(chosen);
  app->answers = {chosen};
  auto snap = json::Unmarshal<prefs::Snapshot>(*call(sys, "SelectProjectFolder"));
  EXPECT_EQ(*snap, (prefs::Snapshot{chosen, "saved", true, ""}));
  EXPECT_EQ(app->asked.back().title, "Select project folder");
  EXPECT_TRUE(app->asked.back().folders);
  EXPECT_EQ(*call(sys, "GetProjectFolder"), *json::Marshal(*snap));

  // Window operations reach the application.
  ASSERT_TRUE(call(sys, "Minimise"));
  ASSERT_TRUE(call(sys, "Maximise"));
  ASSERT_TRUE(call(sys, "Close"));
  EXPECT_EQ(app->minimised + app->maximised + app->closed, 3);
}

TEST_F(ServicesTest, ExportScriptWritesTheStoredScriptWhereTheSaveDialogSays) {
  auto app = std::make_shared<FakeApp>();
  SystemServiceDeps d;
  d.app = app;
  d.store = store_.get();
  auto sys = SystemService(d);
  auto none = call(sys, "ExportScript", R"(["srt"])");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: no project loaded");
  EXPECT_TRUE(app->asked.empty());

  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  auto project = *json::Unmarshal<model::ProjectData>(*call(storeSvc_, "GetProject"));
  project.Name = "Talk 1/2";
  ASSERT_TRUE(call(storeSvc_, "SetProject", "[" + *json::Marshal(project) + "]"));
  model::Script script;
  script.Segments = {{"a", 0, 1500, "Hello & <you>"}, {"b", 3600001, 3602000, "later"}};
  ASSERT_TRUE(call(storeSvc_, "SetScript", "[" + *json::Marshal(script) + "]"));

  const std::string out = desktop::cleanPath(dir_.file("out"));
  stdfs::create_directories(out);
  struct Case {
    std::string format, answer, written, fileName, pattern;
    render::SubtitleFormat f;
  };
  const std::vector<Case> cases = {
      {"srt", out + "/a.srt", out + "/a.srt", "Talk 1-2.srt", "*.srt", render::SubtitleFormat::SRT},
      // A name without an extension gets the format's; another one stays.
      {"vtt", out + "/noext", out + "/noext.vtt", "Talk 1-2.vtt", "*.vtt", render::SubtitleFormat::WebVTT},
      {"txt", out + "/notes.md", out + "/notes.md", "Talk 1-2.txt", "*.txt", render::SubtitleFormat::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    app->answers = {c.answer};
    EXPECT_EQ(*call(sys, "ExportScript", "[\"" + c.format + "\"]"), quoted(c.written));
    const auto& o = app->asked.back();
    EXPECT_EQ(o.title, "Export script");
    EXPECT_TRUE(o.save);
    EXPECT_FALSE(o.folders);
    EXPECT_EQ(o.fileName, c.fileName);
    EXPECT_EQ(o.startFolder, project.OutputDir);
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].Pattern, c.pattern);
    EXPECT_EQ(*fs::readFile(c.written), render::BuildSubtitles(render::ScriptCues(script), c.f));
  }
  EXPECT_THAT(*fs::readFile(out + "/a.srt"), HasSubstr("01:00:00,001 --> 01:00:02,000\nlater\n"));

  // Cancelled: nothing written, no error.
  const size_t asked = app->asked.size();
  EXPECT_EQ(*call(sys, "ExportScript", R"(["srt"])"), "\"\"");
  EXPECT_EQ(app->asked.size(), asked + 1);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(out), stdfs::directory_iterator()), 3);

  auto bad = call(sys, "ExportScript", R"(["ass"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "system: unknown subtitle format \"ass\"");
  EXPECT_EQ(app->asked.size(), asked + 1);

  // A cue edited in a clip is what the export writes, and what the page
  // reads beside the stored script.
  model::Clip clip;
  clip.Index = 0;
  clip.StartMs = 0;
  clip.EndMs = 1500;
  clip.Status = std::string(model::ClipPending);
  clip.Segments = {{"a", 0, 1500, "Edited in the clip"}};
  ASSERT_TRUE(call(storeSvc_, "SetClips", "[[" + *json::Marshal(clip) + "]]"));
  model::Script said = script;
  said.Segments[0].Text = "Edited in the clip";
  app->answers = {out + "/edited.srt"};
  ASSERT_TRUE(call(sys, "ExportScript", R"(["srt"])"));
  EXPECT_EQ(*fs::readFile(out + "/edited.srt"), render::BuildSubtitles(render::ScriptCues(said), render::SubtitleFormat::SRT));
  auto transcript = json::Unmarshal<model::Script>(*call(storeSvc_, "GetTranscript"));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->Segments, said.Segments);
  EXPECT_EQ(json::Unmarshal<model::Script>(*call(storeSvc_, "GetScript"))->Segments, script.Segments);
}

TEST_F(ServicesTest, PickerReplacesOnlyTheProjectDialogs) {
  auto app = std::make_shared<FakeApp>();
  std::vector<std::string> picked;
  SystemServiceDeps d;
  d.app = app;
  d.prefs = prefs_;
  d.picker = [&](const Context&, const bridge::DialogOptions& o) -> Result<std::string> {
    picked.push_back(o.title);
    return std::string();
  };
  auto sys = SystemService(d);
  ASSERT_TRUE(call(sys, "OpenProjectFile"));
  ASSERT_TRUE(call(sys, "SelectProjectFolder"));
  ASSERT_TRUE(call(sys, "OpenVideoFile"));
  EXPECT_THAT(picked, ElementsAre("Open project", "Select project folder"));
  ASSERT_EQ(app->asked.size(), 1u);
  EXPECT_EQ(app->asked[0].title, "Select video");
}

TEST_F(ServicesTest, AChosenNameThatIsNotUTF8IsRefusedBeforeAnythingIsStored) {
  // Latin-1 bytes make a valid Linux file name but no JSON text.
  const std::string latin1 = dir_.file("caf\xe9");
  stdfs::create_directories(latin1);
  const std::string refused = "this file name is not valid UTF-8; rename the file";
  auto app = std::make_shared<FakeApp>();
  SystemServiceDeps d;
  d.app = app;
  d.prefs = prefs_;
  auto sys = SystemService(d);
  for (const std::string method : {"OpenVideoFile", "OpenImageFile", "OpenProjectFile", "SelectFolder"}) {
    app->answers = {latin1 + "/clip.mp4"};
    auto got = call(sys, method);
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().message(), refused) << method;
  }
  const std::string before = *call(sys, "GetProjectFolder");
  app->answers = {latin1};
  auto snap = json::Unmarshal<prefs::Snapshot>(*call(sys, "SelectProjectFolder"));
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->Error.find(refused), std::string::npos) << snap->Error;
  EXPECT_EQ(*call(sys, "GetProjectFolder"), before);  // the preference is unchanged

  d.picker = [&](const Context&, const bridge::DialogOptions&) -> Result<std::string> { return latin1; };
  auto picked = call(SystemService(d), "OpenProjectFile");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), refused);
  // A UTF-8 name with the same letter is fine.
  app->answers = {dir_.file("caf\u00e9.mp4")};
  EXPECT_EQ(*call(sys, "OpenVideoFile"), quoted(dir_.file("caf\u00e9.mp4")));
}

TEST_F(ServicesTest, WithoutApplicationOrPreferences) {
  auto sys = SystemService({});
  // The method still answers with a full snapshot when there are no preferences, and the reason
  // goes in its error field, so the page needs no separate path for a failed call.
  const std::string unavailable = R"({"path":"","source":"","usable":false,"error":"Project folder preferences unavailable"})";
  EXPECT_EQ(*call(sys, "GetProjectFolder"), unavailable);
  EXPECT_EQ(*call(sys, "SelectProjectFolder"), unavailable);
  EXPECT_TRUE(call(sys, "Minimise"));  // nothing to do, no error
  auto dlg = call(sys, "OpenVideoFile");
  ASSERT_FALSE(dlg);
  EXPECT_EQ(dlg.error().message(), "system: no window to show a dialog in");
  EXPECT_EQ(*call(sys, "Platform"), "\"linux\"");
  EXPECT_EQ(*call(sys, "MediaRoot"), "\"\"");
  auto targets = json::Unmarshal<std::vector<model::TranslateTarget>>(*call(sys, "TranslateTargets"));
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, model::TranslateTargets());
}

TEST_F(ServicesTest, RevealRunsTheFileManagerCommands) {
  std::vector<std::vector<std::string>> ran;
  SystemServiceDeps d;
  d.run = [&](const Context&, const std::vector<std::string>& args) -> Result<void> {
    ran.push_back(args);
    return Fail(errors::New("exit status 1"));
  };
  auto sys = SystemService(d);
  auto empty = call(sys, "RevealInFinder", R"([""])");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "system: reveal requires a path");
  EXPECT_TRUE(ran.empty()) << "no process for an empty path";

  LogCapture logs;
  const std::string target = dir_.file("-odd %20 name.mp4");
  auto r = call(sys, "RevealInFinder", "[" + quoted(target) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "system: no file manager was found: exit status 1")
      << "the last command's error comes back, named";
  EXPECT_EQ(ran, desktop::RevealCommands(target));
  EXPECT_EQ(logs.with("system: reveal").size(), 1u);

}

TEST_F(ServicesTest, MediaURLThroughTheSystemService) {
  const std::string root = desktop::cleanPath(dir_.file("out"));
  const std::string inside = root + "/rendered/clip_001.mp4";
  SystemServiceDeps d;
  d.root = [&] { return root; };
  d.outputs = [&] { return std::vector<std::string>{inside}; };
  auto sys = SystemService(d);
  EXPECT_EQ(findMethod(sys, "MediaURL").id(), 4173939885u);
  EXPECT_EQ(*call(sys, "MediaURL", "[" + quoted(inside) + "]"), quoted(bridge::OutputURL(inside)))
      << "a clip output is always the export form";
  EXPECT_EQ(*call(sys, "MediaURL", "[" + quoted(root + "/audio.wav") + "]"), quoted("/media/audio.wav"));
  LogCapture logs;
  EXPECT_EQ(*call(sys, "MediaURL", "[" + quoted(dir_.file("other.mp4")) + "]"), "\"\"");
  EXPECT_EQ(logs.with("system: media path outside output dir").size(), 1u);
}

TEST_F(ServicesTest, ReadImageFileGivesADataURL) {
  auto sys = SystemService({});
  const std::string png = media::testing::makePNG(dir_, "banner.png", 8, 8, "red");
  auto url = json::Unmarshal<std::string>(*call(sys, "ReadImageFile", "[" + quoted(png) + "]"));
  EXPECT_THAT(*url, StartsWith("data:image/png;base64,iVBOR"));
  LogCapture logs;
  auto missing = call(sys, "ReadImageFile", "[" + quoted(dir_.file("none.png")) + "]");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("none.png"));
  EXPECT_EQ(logs.with("system: read image failed").size(), 1u);
}

TEST_F(ServicesTest, PreviewFrameComposesTheProjectVideo) {
  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  auto project = *json::Unmarshal<model::ProjectData>(*call(storeSvc_, "GetProject"));
  project.VideoPath = media::testing::makeSource(dir_, "talk.mp4", 2, 320, 240, false);
  ASSERT_TRUE(call(storeSvc_, "SetProject", "[" + *json::Marshal(project) + "]"));
  // The test runs the real tools: ffmpeg and ffprobe must both be found on PATH, since the lookups
  // are dereferenced directly.
  auto frames = std::make_shared<render::MP4Tools>(media::NewForPaths(*process::LookPath("ffmpeg"),
                                                                      *process::LookPath("ffprobe")));
  auto preview = PreviewService(*store_, frames);
  EXPECT_EQ(findMethod(preview, "Frame").qualified(), "main.PreviewService.Frame");
  auto frame = call(preview, "Frame", R"([500, "Sample line"])");
  ASSERT_TRUE(frame) << frame.error().message();
  auto f = json::Unmarshal<model::PreviewFrame>(*frame);
  EXPECT_THAT(f->DataURL, StartsWith("data:image/jpeg;base64,/9j/"));
  EXPECT_GT(f->Geometry.Width, 0);

  // A cancelled call ends with the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call begins, so the outcome does not depend on how fast a frame is made.
  cancel();
  auto gone = call(preview, "Frame", R"([500, ""])", ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrCanceled)) << gone.error().message();
}

// FrameWith composes the page's placement over the stored snapshot: the
// same frame Frame gives once that placement is stored, out-of-range values
// held in range as a stored project's are, undecodable ones refused, and the
// store left as it was.
TEST_F(ServicesTest, PreviewFrameWithComposesThePlacementWithoutStoringIt) {
  ASSERT_TRUE(call(storeSvc_, "NewProject"));
  auto project = *json::Unmarshal<model::ProjectData>(*call(storeSvc_, "GetProject"));
  project.VideoPath = media::testing::makeSource(dir_, "talk.mp4", 2, 320, 240, false);
  project.Banner.ImagePath = media::testing::makePNG(dir_, "banner.png", 40, 20, "red");
  project.Banner.WidthPct = 30;
  ASSERT_TRUE(call(storeSvc_, "SetProject", "[" + *json::Marshal(project) + "]"));
  const std::string stored = *call(storeSvc_, "GetProject");
  auto frames = std::make_shared<render::MP4Tools>(media::NewForPaths(*process::LookPath("ffmpeg"),
                                                                      *process::LookPath("ffprobe")));
  auto preview = PreviewService(*store_, frames);
  EXPECT_EQ(findMethod(preview, "FrameWith").id(), bridge::MethodID("PreviewService", "FrameWith"));
  auto frameWith = [&](const model::PreviewPlacement& p) -> Result<std::string> {
    auto r = call(preview, "FrameWith", R"([500, "Sample line", )" + *json::Marshal(p) + "]");
    if (!r) return Fail(r.error());
    return json::Unmarshal<model::PreviewFrame>(*r)->DataURL;
  };
  const std::string asStored = json::Unmarshal<model::PreviewFrame>(*call(preview, "Frame", R"([500, "Sample line"])"))->DataURL;
  const size_t events = recorder_->events().size();

  model::PreviewPlacement moved{project.Subtitle, project.Banner};
  moved.Subtitle.YPct = 12;
  moved.Banner.XPct = 25;
  moved.Banner.YPct = 85;
  auto live = frameWith(moved);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_THAT(*live, StartsWith("data:image/jpeg;base64,/9j/"));
  EXPECT_NE(*live, asStored) << "the placement is composed, not the stored style";
  EXPECT_EQ(*frameWith({project.Subtitle, project.Banner}), asStored) << "the stored placement gives Frame's frame";

  // Held in range as the composition holds a stored project.
  struct Case {
    const char* name;
    void (*wild)(model::PreviewPlacement&);
    void (*tame)(model::PreviewPlacement&);
  };
  const Case held[] = {
      {"subtitle x over 100", [](auto& p) { p.Subtitle.XPct = 250; }, [](auto& p) { p.Subtitle.XPct = 100; }},
      {"banner y below 0", [](auto& p) { p.Banner.YPct = -40; }, [](auto& p) { p.Banner.YPct = 0; }},
      {"font size not positive", [](auto& p) { p.Subtitle.FontSizePx = -3; }, [](auto& p) { p.Subtitle.FontSizePx = 48; }},
  };
  for (const auto& c : held) {
    model::PreviewPlacement wild = moved, tame = moved;
    c.wild(wild);
    c.tame(tame);
    auto a = frameWith(wild), b = frameWith(tame);
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(*a, *b) << c.name;
  }

  // Undecodable placements are refused as SetProject refuses them.
  for (const char* bad : {R"("left")", R"({"subtitle": {"xPct": "left"}})", R"({"banner": {"widthPct": 12.5}})",
                          R"({"subtitle": [], "banner": {}})"}) {
    auto r = call(preview, "FrameWith", std::string(R"([500, "", )") + bad + "]");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), bridge::ErrBadArguments)) << bad << ": " << r.error().message();
    // A placement has a project's keys: the same text is no project either.
    EXPECT_FALSE(call(storeSvc_, "SetProject", std::string("[") + bad + "]")) << bad;
  }

  // Nothing of it reached the store.
  EXPECT_EQ(*call(storeSvc_, "GetProject"), stored);
  EXPECT_EQ(recorder_->events().size(), events) << "no event for a preview";

  // Stored, the placement gives the very frame FrameWith showed.
  project.Subtitle = moved.Subtitle;
  project.Banner = moved.Banner;
  ASSERT_TRUE(call(storeSvc_, "SetProject", "[" + *json::Marshal(project) + "]"));
  EXPECT_EQ(json::Unmarshal<model::PreviewFrame>(*call(preview, "Frame", R"([500, "Sample line"])"))->DataURL, *live);
}

TEST(Runtime, CommandLine) {
  EXPECT_TRUE(parseCommandLine({"--version"}).version);
  // The flag counts only when it is the sole argument; next to another option it is not taken as a
  // version request.
  EXPECT_FALSE(parseCommandLine({"--version", "--headless"}).version);
  auto c = parseCommandLine({"--headless", "--url-file", "/run/x"});
  EXPECT_TRUE(c.headless);
  EXPECT_EQ(c.urlFile, "/run/x");
  // Split at the first equals sign only, so "--url-file=/a=b" gives "/a=b" with the second sign
  // kept.
  EXPECT_EQ(parseCommandLine({"--url-file=/a=b"}).urlFile, "/a=b");
  // An option at the end without its value leaves the path empty instead of failing.
  EXPECT_EQ(parseCommandLine({"--url-file"}).urlFile, "");
}

TEST(Runtime, SettingsOverridesOnlyInDevBuilds) {
  ::setenv("TAVREL_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
  ::setenv("TAVREL_PICKER_FILE", "/tmp/answers", 1);
  // Both variables are set at this point, so the built-in origin and the empty picker file show
  // that a release build ignores them.
  Settings release = loadSettings("1.3.0", "https://api.example", "false");
  EXPECT_EQ(release.serviceOrigin, "https://api.example");
  EXPECT_EQ(release.pickerFile, "");
  EXPECT_FALSE(loadSettings("1.3.0", "https://api.example", "TRUE").devBuild) << "only the exact text counts";
  Settings dev = loadSettings("1.3.0", "https://api.example", "true");
  EXPECT_TRUE(dev.devBuild);
  EXPECT_EQ(dev.serviceOrigin, "http://127.0.0.1:9");
  EXPECT_EQ(dev.pickerFile, "/tmp/answers");
  ::unsetenv("TAVREL_SERVICE_ORIGIN");
  ::unsetenv("TAVREL_PICKER_FILE");
}

// A dev build's update service: off, and the page reads that as such.
TEST(Runtime, DevBuildUpdaterServiceIsDisabled) {
  UpdaterSettings settings;
  settings.currentVersion = "1.3.0";
  settings.devBuild = true;
  settings.manifestURL = DefaultManifestURL();
  // The two null arguments and the empty callback suffice because a dev build's service does no
  // update work; it is still created, so its methods can answer.
  UpdaterSetup setup = NewUpdaterService(settings, nullptr, nullptr, [] {});
  ASSERT_TRUE(setup.service);
  auto upd = UpdaterMethods(setup.service);
  // Compared as exact text, so the names and order of the fields are fixed as well as their
  // values.
  EXPECT_EQ(*call(upd, "GetSnapshot"),
            R"({"revision":0,"currentVersion":"1.3.0","version":"","status":"disabled","written":0,"total":0,"ready":false,"deferred":false,"error":""})");
  // A check on a disabled service leaves the state alone: the same snapshot comes back, with its
  // revision still 0.
  EXPECT_EQ(*call(upd, "Check"), *call(upd, "GetSnapshot"));
  EXPECT_EQ(*call(upd, "State"), "\"disabled\"");
  EXPECT_EQ(*call(upd, "CurrentVersion"), "\"1.3.0\"");
  EXPECT_EQ(call(upd, "Install").error().message(), "no prepared update");
  EXPECT_EQ(call(upd, "Defer").error().message(), "no prepared update");
}

}  // namespace
}  // namespace tavrel::app
