// The real window under Xvfb: it opens frameless at its size with its
// minimum size, title and icon, shows the embedded page (a screenshot that
// is not one flat colour), and closing it runs the shutdown hook once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "bridge/bridge.hpp"
#include "support/xvfb.hpp"

namespace tavrel::shell {
namespace {

using namespace tavrel::bridge;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testsupport::Xvfb;

std::string run(const std::vector<std::string>& args) {
  std::string out;
  auto ex = process::RunLines(Context::Background(), process::Command{args, ""}, [&](std::string_view l) {
    out += l;
    out += '\n';
  });
  return ex.ok() ? out : "";
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool haveTools() {
  return onPath("Xvfb") && onPath("xwininfo") && onPath("xprop") && onPath("import") && onPath("convert");
}

// One Xvfb and one private home for the whole binary: GTK opens its
// display once per process.
class XEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!haveTools()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-window-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    home = tmpl;
    // The web view keeps its caches and data under these.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    stdfs::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!x.start()) return;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ready = true;
  }
  void TearDown() override {
    if (const char* keep = std::getenv("TAVREL_KEEP_SHOT"); keep && *keep) {
      std::error_code ec;
      stdfs::copy_file(home + "/shot.png", keep, stdfs::copy_options::overwrite_existing, ec);
    }
    x.stop();
    if (!home.empty()) stdfs::remove_all(home);
  }
  Xvfb x;
  std::string home;
  bool ready = false;
};
XEnv* env = nullptr;
const auto registered = (env = static_cast<XEnv*>(::testing::AddGlobalTestEnvironment(new XEnv)), true);

// The id of the top-level window titled `title`, or "".
std::string findWindow(const std::string& title, std::string* tree = nullptr) {
  std::string t = run({"xwininfo", "-display", env->x.display(), "-root", "-tree"});
  if (tree) *tree = t;
  std::smatch m;
  if (std::regex_search(t, m, std::regex("(0x[0-9a-f]+) \"" + title + "\""))) return m[1];
  return "";
}

// A page with its script in a file of its own, as the bridge's content
// policy runs no inline script: `html` holds one <script>…</script>.
struct ScriptPage {
  std::string html, js;
  explicit ScriptPage(const std::string& page) {
    const size_t a = page.find("<script>") + 8, b = page.find("</script>");
    html = page.substr(0, a - 1) + " src=\"/probe.js\">" + page.substr(b);
    js = page.substr(a, b - a);
  }
  std::vector<Asset> assets() const {
    return {{"/index.html", "text/html; charset=utf-8", html}, {"/probe.js", "text/javascript; charset=utf-8", js}};
  }
};

// One window over a bridge of its own: the server (at `port`, 0: any)
// serving `page` (one inline script, see ScriptPage; "": the embedded
// page) and `methods`, and the window shell with `app`. Run() shows the window until it closes, with `probe` on a
// thread of its own, and a watchdog that closes a window still open after
// `limit` (forced() tells). It counts the shutdown hook's runs, the start
// hook's and the page loads.
class WindowRun {
 public:
  explicit WindowRun(const std::string& page = "", std::vector<Method> methods = {}, AppOptions app = {},
                     uint16_t port = 0) {
    ServerOptions so;
    so.port = port;
    if (page.empty()) {
      so.assets = EmbeddedAssets();
    } else {
      page_.emplace(page);  // assets refer to its bytes
      so.assets = page_->assets();
    }
    auto server = Server::Start(std::move(so), std::move(methods));
    if (!server) {
      failure_ = "<server: " + server.error().message() + ">";
      return;
    }
    server_ = std::move(*server);
    AppOptions opts = std::move(app);
    opts.onPageLoaded = [this] {
      if (loads_++ == 0) loaded_.set_value();
    };
    opts.onStarted = [this] { ++started_; };
    auto shell = NewWindowShell(std::move(opts));
    if (!shell) {
      failure_ = "<window: " + shell.error().message() + ">";
      return;
    }
    shell_ = std::move(*shell);
  }
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;
  ~WindowRun() {
    if (server_) server_->Stop();
  }

  // "" when the server and the window started, else what failed.
  const std::string& failure() const { return failure_; }
  Shell& shell() { return *shell_; }
  Server& server() { return *server_; }

  // Whether the page finished loading within `limit`.
  bool waitLoaded(std::chrono::seconds limit) {
    return loadedFuture_.wait_for(limit) == std::future_status::ready;
  }

  Result<void> run(std::function<void()> probe = {}, std::chrono::seconds limit = 240s) {
    std::thread prober;
    if (probe) prober = std::thread(std::move(probe));
    std::thread watchdog([&] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!over_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
      if (!over_) {
        forced_ = true;
        shell_->Close();
      }
    });
    auto r = shell_->Run(server_->EntryURL(), [this] { ++hooks_; });
    over_ = true;
    watchdog.join();
    if (prober.joinable()) prober.join();
    return r;
  }

  bool over() const { return over_; }      // Run has returned
  bool forced() const { return forced_; }  // the watchdog closed the window
  int hooks() const { return hooks_; }
  int started() const { return started_; }

 private:
  std::optional<ScriptPage> page_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Shell> shell_;
  std::string failure_;
  std::promise<void> loaded_;
  std::future<void> loadedFuture_ = loaded_.get_future();
  std::atomic<int> loads_{0}, hooks_{0}, started_{0};
  std::atomic<bool> over_{false}, forced_{false};
};

// The id of the program's window once it is mapped ("" after 20 s): the
// window itself, not GTK's small unmapped group leader of the same name
// (a window manager reparents the window, so it is not first). `tree` gets
// the last window tree seen.
std::string waitForMainWindow(std::string* tree = nullptr) {
  static const std::regex entry(R"((0x[0-9a-f]+) "Tavrel": \([^)]*\)\s+(\d+)x(\d+))");
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    std::this_thread::sleep_for(200ms);
    const std::string t = run({"xwininfo", "-display", env->x.display(), "-root", "-tree"});
    if (tree) *tree = t;
    for (auto it = std::sregex_iterator(t.begin(), t.end(), entry); it != std::sregex_iterator(); ++it) {
      if (std::stoi((*it)[2]) > 100) id = (*it)[1];
    }
  }
  return id;
}

// The method a page reports one string through, "Probe.Report", with
// the last report kept in `into` ("<none>" until the page calls).
Method reportMethod(const std::shared_ptr<std::string>& into) {
  *into = "<none>";
  return BindTyped<void, std::string>("Probe", "Report", [into](const Context&, std::string v) -> Result<void> {
    *into = std::move(v);
    return {};
  });
}

// The page's call of "Probe.Report" with the string `expr` evaluates to
// (a promise).
std::string reportJS(const std::string& expr) {
  return "fetch('/api/call/" + std::to_string(MethodID("Probe", "Report")) +
         "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify([" + expr + "])})";
}

// Every test needs the display and its tools.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, x11-utils or imagemagick is not installed; the window test needs them";
    ASSERT_TRUE(env->ready) << "Xvfb did not start";
  }
};

TEST_F(Window, OpensFramelessAtItsSizeAndShowsThePage) {
  const std::string display = env->x.display();
  WindowRun w;
  ASSERT_EQ(w.failure(), "");
  EXPECT_FALSE(w.shell().Headless());

  struct Seen {
    std::string tree, info, props;
    int colours = 0;
    double flatShare = 1;
    std::string failure;
  };
  Seen seen;
  auto r = w.run([&] {
    auto done = [&] { w.shell().Close(); };
    if (!w.waitLoaded(180s)) {
      seen.failure = "the page never finished loading";
      return done();
    }
    // Let the first frame paint, then find the window by its title.
    const std::string id = waitForMainWindow(&seen.tree);
    if (id.empty()) {
      seen.failure = "no window titled Tavrel";
      return done();
    }
    std::this_thread::sleep_for(2s);
    seen.info = run({"xwininfo", "-display", display, "-id", id});
    // -len: the whole icon list, which is longer than xprop reads by default.
    seen.props = run({"xprop", "-len", "1000000", "-display", display, "-id", id, "_MOTIF_WM_HINTS",
                      "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON"});
    const std::string shot = env->home + "/shot.png";
    // The screenshot and its colour count, retried while the page paints.
    for (int i = 0; i < 20; ++i) {
      run({"import", "-display", display, "-window", id, shot});
      std::string k = run({"convert", shot, "-format", "%k", "info:"});
      seen.colours = k.empty() ? 0 : std::atoi(k.c_str());
      std::string flat = run({"convert", shot, "-fill", "black", "+opaque", "rgb(23,23,23)", "-fill", "white",
                              "-opaque", "rgb(23,23,23)", "-format", "%[fx:mean]", "info:"});
      seen.flatShare = flat.empty() ? 1 : std::atof(flat.c_str());
      if (seen.colours > 20 && seen.flatShare < 0.98) break;
      std::this_thread::sleep_for(500ms);
    }
    done();
  });
  EXPECT_TRUE(r);
  ASSERT_TRUE(seen.failure.empty()) << seen.failure << "\n" << seen.tree;
  EXPECT_EQ(w.hooks(), 1);
  EXPECT_EQ(w.started(), 1);

  EXPECT_NE(seen.info.find("Width: 1200"), std::string::npos) << seen.info;
  EXPECT_NE(seen.info.find("Height: 920"), std::string::npos) << seen.info;
  // Centred on the 1600×1200 screen.
  EXPECT_NE(seen.info.find("Absolute upper-left X:  200"), std::string::npos) << seen.info;
  EXPECT_NE(seen.info.find("Absolute upper-left Y:  140"), std::string::npos) << seen.info;
  // Frameless: the window asks the window manager for no decorations
  // (flags bit 2 set, decorations 0).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(seen.props, m, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+))")))
      << seen.props;
  EXPECT_TRUE(std::stoul(m[1], nullptr, 16) & 2) << seen.props;
  EXPECT_EQ(std::stoul(m[3], nullptr, 16), 0u) << seen.props;
  EXPECT_NE(seen.props.find("program specified minimum size: 1024 by 740"), std::string::npos) << seen.props;
  EXPECT_TRUE(std::regex_search(seen.props, std::regex(R"(WM_NAME\([A-Z0-9_]+\) = "Tavrel")"))) << seen.props;
  // The icon reached the window manager, in every size from 16 to 256 px.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dims = "Icon (" + std::to_string(size) + " x " + std::to_string(size) + "):";
    EXPECT_NE(seen.props.find(dims), std::string::npos) << dims << "\n" << seen.props.substr(0, 400);
  }
  // The page painted: many colours, and not just the background.
  EXPECT_GT(seen.colours, 20);
  EXPECT_LT(seen.flatShare, 0.98);
}

TEST_F(Window, NativeDialogEndsWithItsCallAndSIGTERMClosesTheWindow) {
  WindowRun w;
  ASSERT_EQ(w.failure(), "");
  Shell& sh = w.shell();

  std::string failure, dialogSeen;
  std::optional<Result<std::string>> answer, saveAnswer;
  std::string saveSeen;
  auto r = w.run([&] {
    if (!w.waitLoaded(180s)) {
      failure = "the page never finished loading";
      sh.Close();
      return;
    }
    // A real GTK folder dialog, left unanswered: the call's deadline ends it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    std::thread watcher([&, c = ctx] {
      for (int i = 0; i < 150 && dialogSeen.empty() && !c.Done(); ++i) {
        std::this_thread::sleep_for(100ms);
        dialogSeen = findWindow("Select project folder");
      }
    });
    DialogOptions d{"Select project folder", env->home, true, {}};
    answer = sh.OpenDialog(ctx, d);
    watcher.join();
    cancel();
    // A save dialog with a suggested name: cancelled as soon as it shows.
    auto [saveCtx, cancelSave] = Context::WithTimeout(Context::Background(), 20s);
    std::thread saveWatcher([&, c = saveCtx, stop = cancelSave] {
      for (int i = 0; i < 150 && saveSeen.empty() && !c.Done(); ++i) {
        std::this_thread::sleep_for(100ms);
        saveSeen = findWindow("Export script");
      }
      stop();
    });
    DialogOptions s{"Export script", env->home, false, {{"SubRip subtitles", "*.srt"}}, true, "talk.srt"};
    saveAnswer = sh.OpenDialog(saveCtx, s);
    saveWatcher.join();
    // The window closes on SIGTERM as it does on its close button.
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(r);
  EXPECT_FALSE(w.forced()) << "SIGTERM did not close the window";
  EXPECT_EQ(w.hooks(), 1);
  EXPECT_FALSE(dialogSeen.empty()) << "no dialog window appeared";
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(errors::Is(answer->error(), ErrDeadlineExceeded)) << answer->error().message();
  EXPECT_FALSE(saveSeen.empty()) << "no save dialog appeared";
  ASSERT_TRUE(saveAnswer.has_value());
  ASSERT_FALSE(*saveAnswer);
  EXPECT_TRUE(errors::Is(saveAnswer->error(), ErrCanceled)) << saveAnswer->error().message();
  // After the loop ended, dialogs answer "" at once instead of waiting.
  auto late = sh.OpenDialog(Context::Background(), DialogOptions{"Late", "", false, {}});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "");
}

TEST_F(Window, PageClosesTheWindowThroughTheScriptMessageHandler) {
  // A page that sends odd messages first, then asks for the window to close.
  WindowRun w(R"(<!doctype html><html><body><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrel;
if (h) {
  h.postMessage({op: 'resize', edge: 'bottom-right', x: 10, y: 10, button: 1});
  h.postMessage({op: 'resize', edge: 'middle'});
  h.postMessage({op: 'drag', x: 'x'});
  h.postMessage({op: 'bogus'});
  h.postMessage(42);
  h.postMessage('maximise');
  setTimeout(() => h.postMessage({op: 'close'}), 300);
}
</script></body></html>)");
  ASSERT_EQ(w.failure(), "");
  auto r = w.run({}, 120s);
  EXPECT_TRUE(r);
  EXPECT_FALSE(w.forced()) << "the page's close message did not close the window";
  EXPECT_EQ(w.hooks(), 1);
}

// One window run over `page` on a bridge at `port` (0: any) whose page
// reports one string through reportJS; returns the report ("<none>" when
// the page never called) and the port used.
std::pair<std::string, uint16_t> runReportingPage(const std::string& page, uint16_t port, const std::string& dataDir,
                                                  std::string* token = nullptr) {
  auto report = std::make_shared<std::string>();
  AppOptions app;
  app.webDataDir = dataDir;
  WindowRun w(page, {reportMethod(report)}, std::move(app), port);
  if (!w.failure().empty()) return {w.failure(), 0};
  if (token) *token = w.server().Token();
  auto r = w.run({}, 120s);
  return {r ? *report : "<run: " + r.error().message() + ">", w.server().Port()};
}

// WebKitGTK honours the bridge's frame policy: its page cannot be framed,
// not even by itself, so no other page can overlay it.
TEST_F(Window, TheBridgePageCannotBeFramed) {
  const std::string page = R"(<!doctype html><html><body><script>
if (window.top !== window) {
  window.top.framedRan = true;
} else {
  const f = document.createElement('iframe');
  f.src = '/inner';
  document.body.appendChild(f);
  setTimeout(() => {
    let inside = 'none';
    try {
      const d = f.contentDocument;
      inside = d && d.querySelector('script') ? 'page' : 'empty';
    } catch (e) {
      inside = 'closed';
    }
    )" + reportJS("(window.framedRan ? 'ran' : 'did not run') + ', ' + inside") + R"(
      .finally(() => window.webkit.messageHandlers.tavrel.postMessage({op: 'close'}));
  }, 1500);
}
</script></body></html>)";
  auto [report, port] = runReportingPage(page, 0, env->home + "/webdata-frame");
  EXPECT_EQ(report.substr(0, 12), "did not run,") << report;
  EXPECT_EQ(report.find("page"), std::string::npos) << report;
}

TEST_F(Window, PageStorageOutlivesTheWindowOnTheSamePortButNotTheLaunchCookie) {
  // Reports what the last run stored, stores a value, gives storage a
  // moment to reach the disk and closes the window.
  const std::string page = R"(<!doctype html><html><body><script>
const before = localStorage.getItem('tavrel.locale');
localStorage.setItem('tavrel.locale', 'ru');
)" + reportJS("before === null ? '' : before") + R"(
  .finally(() => setTimeout(() => window.webkit.messageHandlers.tavrel.postMessage({op: 'close'}), 1500));
</script></body></html>)";
  const std::string dir = env->home + "/webdata";
  std::string token1, token2;
  auto [first, port] = runReportingPage(page, 0, dir, &token1);
  ASSERT_EQ(first, "") << "a fresh folder holds no stored value";
  ASSERT_NE(port, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto [second, again] = runReportingPage(page, port, dir, &token2);
  EXPECT_EQ(second, "ru") << "the page's storage did not survive the restart";
  EXPECT_EQ(again, port);

  // The launch tokens (and their cookies) were never written to disk.
  std::string found;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto text = fs::readFile(e.path().string());
    if (text && (text->find(token1) != std::string::npos || text->find(token2) != std::string::npos))
      found += e.path().string() + "\n";
  }
  EXPECT_TRUE(found.empty()) << "a launch token was stored in:\n" << found;

  // Without a data folder the view keeps nothing.
  auto [ephemeral, unused] = runReportingPage(page, 0, "", nullptr);
  EXPECT_EQ(ephemeral, "");
}

// What the window manager's close button (or Alt+F4) does to the window: a
// delete event on every shown top-level, sent from the main loop.
void closeLikeTheWindowManager() {
  g_idle_add(+[](gpointer) -> gboolean {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
    }
    g_list_free(tops);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// A close from the window manager is the page's question: a page that
// takes it keeps the window open for as long as it likes (past the time a
// silent page gets) and closes it itself; a page without the hook closes
// at once; the program's own close (Quit, as SIGTERM does) asks nobody.
TEST_F(Window, WindowManagerCloseIsPutToThePageFirst) {
  const std::string report = reportJS("String(n)") + ";";
  struct Case {
    std::string name;
    std::string script;
    int closes;          // window-manager closes sent, 4.5 s apart
    std::string report;  // the page's last report
    bool pageCloses;     // the window ends without the program's Quit
  };
  const std::vector<Case> cases = {
      // The first close is declined (the user said no); the second one is
      // answered by closing.
      {"a page that asks", "let n = 0; window.tavrelCloseRequested = () => { n += 1; " + report +
                               " if (n === 2) setTimeout(() => window.webkit.messageHandlers.tavrel.postMessage({op: 'close'}), 300);"
                               " return true; };",
       2, "2", true},
      {"a page that always declines", "let n = 0; window.tavrelCloseRequested = () => { n += 1; " + report + " return true; };",
       1, "1", false},
      {"a page without the hook", "let n = 0;", 1, "<none>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = std::make_shared<std::string>();
    WindowRun w("<!doctype html><html><body><script>" + c.script + "</script></body></html>", {reportMethod(got)});
    ASSERT_EQ(w.failure(), "");
    std::atomic<bool> quitByProgram{false};
    std::string openAfterAnswer;
    auto r = w.run([&] {
      if (!w.waitLoaded(120s)) {
        quitByProgram = true;
        w.shell().Close();
        return;
      }
      for (int i = 0; i < c.closes && !w.over(); ++i) {
        if (i > 0) std::this_thread::sleep_for(4500ms);
        closeLikeTheWindowManager();
      }
      // Past the time a page that does not answer gets.
      for (int i = 0; i < 45 && !w.over(); ++i) std::this_thread::sleep_for(100ms);
      if (!w.over()) {
        openAfterAnswer = findWindow("Tavrel");
        quitByProgram = true;
        w.shell().Close();
      }
    });
    EXPECT_TRUE(r);
    EXPECT_EQ(w.hooks(), 1);
    EXPECT_EQ(*got, c.report);
    EXPECT_EQ(!quitByProgram, c.pageCloses);
    if (!c.pageCloses) {
      EXPECT_FALSE(openAfterAnswer.empty()) << "the window closed although the page kept it";
    }
  }
}

// The title bar of the real page under a real window manager (openbox): a
// click does nothing, a double-click toggles maximise, and a drag of the
// maximised window restores it. (A move grab begun at the first press used
// to swallow the second click, so a double-click never reached the page.)
TEST_F(Window, TitleBarDoubleClickAndDragUnderAWindowManager) {
  if (!onPath("openbox") || !onPath("xdotool")) GTEST_SKIP() << "openbox or xdotool is not installed";
  const std::string display = env->x.display();
  const pid_t wm = ::fork();
  if (wm == 0) {
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(wm, 0);
  struct StopWM {
    pid_t pid;
    ~StopWM() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stopWM{wm};
  bool managed = false;
  for (int i = 0; i < 100 && !managed; ++i) {
    managed = run({"xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
              std::string::npos;
    if (!managed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(managed) << "openbox did not start";

  WindowRun w;
  ASSERT_EQ(w.failure(), "");

  std::vector<std::string> failures;
  auto r = w.run([&] {
    auto done = [&] { w.shell().Close(); };
    if (!w.waitLoaded(180s)) {
      failures.push_back("the page never finished loading");
      return done();
    }
    const std::string id = waitForMainWindow();
    if (id.empty()) {
      failures.push_back("no window titled Tavrel");
      return done();
    }
    std::this_thread::sleep_for(2s);  // the page's title bar is drawn
    auto maximised = [&] {
      return run({"xprop", "-display", display, "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") !=
             std::string::npos;
    };
    auto becomes = [&](bool want, const char* what) {
      for (int i = 0; i < 50; ++i) {
        if (maximised() == want) return true;
        std::this_thread::sleep_for(100ms);
      }
      failures.push_back(what);
      return false;
    };
    auto xdo = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "xdotool");
      run(args);
    };
    // On the title bar, away from its buttons.
    const std::vector<std::string> toBar = {"mousemove", "--window", id, "560", "22"};
    auto onBar = [&](std::vector<std::string> then) {
      // Apart from the clicks before, so that these do not count as more
      // clicks of the same series.
      std::this_thread::sleep_for(700ms);
      std::vector<std::string> a = toBar;
      a.insert(a.end(), then.begin(), then.end());
      xdo(a);
    };
    onBar({"click", "1"});
    std::this_thread::sleep_for(800ms);
    if (maximised()) failures.push_back("a single click maximised the window");
    onBar({"click", "--repeat", "2", "--delay", "120", "1"});
    if (!becomes(true, "a double-click did not maximise the window")) return done();
    onBar({"click", "--repeat", "2", "--delay", "120", "1"});
    if (!becomes(false, "a second double-click did not restore the window")) return done();
    onBar({"click", "--repeat", "2", "--delay", "120", "1"});
    if (!becomes(true, "a third double-click did not maximise the window")) return done();
    std::this_thread::sleep_for(500ms);
    onBar({"mousedown", "1", "sleep", "0.2", "mousemove_relative", "--", "3", "1", "sleep", "0.2", "mousemove_relative",
           "--", "40", "30", "sleep", "0.3", "mousemove_relative", "--", "60", "40", "sleep", "0.5", "mouseup", "1"});
    becomes(false, "dragging the maximised window did not restore it");
    std::this_thread::sleep_for(300ms);
    const std::string info = run({"xwininfo", "-display", display, "-id", id});
    if (info.find("Width: 1200") == std::string::npos) failures.push_back("the restored window is not 1200 wide:\n" + info);
    done();
  });
  EXPECT_TRUE(r);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tavrel::shell
