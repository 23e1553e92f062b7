// The window shell: one frameless GTK window whose WebKit view shows the
// bridge's page. Everything that touches GTK runs on the main loop; calls
// from other threads are queued there with g_main_context_invoke and, when
// they answer (dialogs), waited for.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>

#include <future>
#include <mutex>
#include <tuple>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "os/signals.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/window_module.hpp"

namespace tavrel::shell {
namespace {

// Pixels from the border within which a press starts an edge resize.
constexpr double kGrip = 5;

// The window icon's sizes, in pixels (square).
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// "*.mp4" → "*.[mM][pP]4": filters match whatever case the file has.
std::string caseless(std::string_view pattern) {
  std::string out;
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Edge names in either compass ("se") or spelled-out ("bottom-right") form.
bool edgeFromName(std::string_view e, GdkWindowEdge& out) {
  static constexpr std::tuple<std::string_view, std::string_view, GdkWindowEdge> table[] = {
      {"n", "top", GDK_WINDOW_EDGE_NORTH},
      {"s", "bottom", GDK_WINDOW_EDGE_SOUTH},
      {"e", "right", GDK_WINDOW_EDGE_EAST},
      {"w", "left", GDK_WINDOW_EDGE_WEST},
      {"ne", "top-right", GDK_WINDOW_EDGE_NORTH_EAST},
      {"nw", "top-left", GDK_WINDOW_EDGE_NORTH_WEST},
      {"se", "bottom-right", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"sw", "bottom-left", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (auto& [shortName, longName, v] : table)
    if (e == shortName || e == longName) {
      out = v;
      return true;
    }
  return false;
}


class WindowShell final : public Shell {
 public:
  explicit WindowShell(AppOptions opts) : opts_(std::move(opts)) {}
  ~WindowShell() override = default;

  bool Headless() const override { return false; }

  // --- from any thread ---------------------------------------------------

  void Minimise() override {
    onMain([this] {
      if (window_) gtk_window_iconify(window_);
    });
  }
  void Maximise() override {
    onMain([this] {
      if (window_ && !gtk_window_is_maximized(window_)) gtk_window_maximize(window_);
    });
  }
  void Close() override { Quit(); }
  bool Raise() override {
    if (quit_) return false;
    // Before the loop runs the window is about to be shown at the front
    // anyway; onMain drops the request then.
    onMain([this] {
      if (!window_) return;
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
    return true;
  }
  void Quit() override {
    quit_ = true;
    onMain([this] {
      if (window_) gtk_window_close(window_);
      else if (running_) gtk_main_quit();
    });
  }

  Result<std::string> OpenDialog(const Context& ctx, const bridge::DialogOptions& d) override {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!opts_.pickerFile.empty()) return TakePickerAnswer(opts_.pickerFile);
    struct Pending {
      std::promise<std::string> done;
      std::atomic<bool> answered{false};
      GtkFileChooserNative* dialog = nullptr;
      void answer(std::string s) {
        if (!answered.exchange(true)) done.set_value(std::move(s));
      }
    };
    auto pending = std::make_shared<Pending>();
    auto result = pending->done.get_future();
    onMain([this, pending, d] { showDialog(pending, d); }, [pending] { pending->answer(""); });
    // A cancelled call closes its dialog.
    auto stop = ctx.AfterFunc([this, pending] {
      onMain(
          [pending] {
            if (auto* dlg = pending->dialog) {
              pending->dialog = nullptr;
              gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dlg));
              g_object_unref(dlg);
            }
            pending->answer("");
          },
          [pending] { pending->answer(""); });
    });
    std::string path = result.get();
    stop();
    if (auto err = ctx.Err()) return Fail(*err);
    return path;
  }

  // --- on the main thread -------------------------------------------------

  Result<void> Run(const std::string& entryURL, std::function<void()> onShutdown) override {
    mainThread_ = std::this_thread::get_id();
    entry_ = entryURL;
    origin_ = originOf(entryURL);
    buildWindow();
    GSource* term = g_unix_signal_source_new(os::kTerminateSignal);
    GSource* intr = g_unix_signal_source_new(os::kInterruptSignal);
    for (GSource* s : {term, intr}) {
      g_source_set_callback(s, [](gpointer p) -> gboolean {
        log::Info("shell: quit signal received");
        static_cast<WindowShell*>(p)->Quit();
        return G_SOURCE_CONTINUE;
      }, this, nullptr);
      g_source_attach(s, nullptr);
    }
    os::QuitSignalsOpen signalsOpen;
    running_ = true;
    if (!quit_.load()) {
      if (opts_.onStarted) opts_.onStarted();
      gtk_main();
    } else if (window_) {
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    running_ = false;
    for (GSource* s : {term, intr}) {
      g_source_destroy(s);
      g_source_unref(s);
    }
    // Answers still pending from the loop are run now, window or not.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::call_once(shutdownOnce_, [&] {
      if (onShutdown) onShutdown();
    });
    return Ok();
  }

 private:
  // Runs `fn` on the main loop while it runs; otherwise (before Run,
  // after it, or when GLib would run it on the calling thread) runs
  // `dropped` instead, never GTK off the main thread.
  void onMain(std::function<void()> fn, std::function<void()> dropped = {}) {
    struct Job {
      WindowShell* self;
      std::function<void()> fn, dropped;
    };
    auto* job = new Job{this, std::move(fn), std::move(dropped)};
    if (!running_) {
      if (job->dropped) job->dropped();
      delete job;
      return;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* j = static_cast<Job*>(p);
      if (j->self->running_ && std::this_thread::get_id() == j->self->mainThread_) j->fn();
      else if (j->dropped) j->dropped();
      return G_SOURCE_REMOVE;
    }, job, [](gpointer p) { delete static_cast<Job*>(p); });
  }

  static std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t slash = url.find('/', scheme + 3);
    return url.substr(0, slash);
  }

  bool ownURI(const char* uri) const {
    if (!uri) return false;
    std::string_view u = uri;
    return u.starts_with(origin_) && (u.size() == origin_.size() || u[origin_.size()] == '/' ||
                                      u[origin_.size()] == '?' || u[origin_.size()] == '#');
  }

  void buildWindow() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, opts_.title.c_str());
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_default_size(window_, opts_.width, opts_.height);
    GdkGeometry hints{};
    hints.min_width = opts_.minWidth;
    hints.min_height = opts_.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    // The icon shipped in the executable, as a list of scaled copies: GTK
    // drops a window icon larger than 262 144 pixels without a word, and
    // the window manager picks the size it draws from the list.
    auto icon = EmbeddedIcon();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
        GList* icons = nullptr;
        for (int size : kIconSizes) {
          if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_HYPER)) icons = g_list_append(icons, scaled);
        }
        gtk_window_set_icon_list(window_, icons);
        g_list_free_full(icons, g_object_unref);
      }
    }
    if (loader) g_object_unref(loader);

    // The background shows before the page paints.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(23,23,23); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::tavrel", G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
      static_cast<WindowShell*>(p)->onScriptMessage(r);
    }), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "tavrel");
    // The page's stored data (its language) lives in the web data folder,
    // under the bridge's origin; the window asks the bridge for the same
    // port each start so that origin stays. Cookies stay in memory (no
    // persistent cookie storage is set), so the launch-token cookie ends
    // with the process. Without a usable folder the view is ephemeral.
    WebKitWebContext* context = nullptr;
    if (const std::string dir = privateWebDataDir(); !dir.empty()) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", (dir + "/data").c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
    if (context) {
      view_ = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
      g_object_unref(context);
    } else {
      view_ = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", TRUE, "user-content-manager", ucm, nullptr));
    }
    g_object_unref(ucm);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_media(settings, TRUE);
    GdkRGBA bg{23 / 255.0, 23 / 255.0, 23 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    gtk_drag_dest_unset(GTK_WIDGET(view_));  // no file drop

    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) -> gboolean {
      return static_cast<WindowShell*>(p)->decidePolicy(d, t);
    }), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
      return nullptr;  // no second window
    }), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
      return TRUE;
    }), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
      auto* self = static_cast<WindowShell*>(p);
      if (e == WEBKIT_LOAD_FINISHED && self->opts_.onPageLoaded) self->opts_.onPageLoaded();
    }), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
      log::Error("shell: web view process ended; reloading", {{"reason", static_cast<int>(reason)}});
      webkit_web_view_reload(v);
    }), nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
      return static_cast<WindowShell*>(p)->edgePress(e);
    }), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The unmaximised width, for placing a maximised window that a drag
    // restores under the pointer.
    normalWidth_ = opts_.width;
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer p) -> gboolean {
      if (!gtk_window_is_maximized(GTK_WINDOW(w))) static_cast<WindowShell*>(p)->normalWidth_ = e->width;
      return FALSE;
    }), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
      return static_cast<WindowShell*>(p)->onDeleteEvent();
    }), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
      auto* self = static_cast<WindowShell*>(p);
      self->window_ = nullptr;
      self->view_ = nullptr;
      if (gtk_main_level() > 0) gtk_main_quit();
    }), this);

    webkit_web_view_load_uri(view_, entry_.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  gboolean decidePolicy(WebKitPolicyDecision* d, WebKitPolicyDecisionType t) {
    if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownURI(uri)) return FALSE;
    // Leaving the bridge is refused; the URI may carry the token, so it is
    // not logged.
    log::Warn("shell: navigation away from the page refused");
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  void onScriptMessage(WebKitJavascriptResult* r) {
    if (!view_ || !ownURI(webkit_web_view_get_uri(view_))) return;
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    char* text = jsc_value_to_json(v, 0);
    if (!text) return;
    auto msg = json::Parse(text);
    g_free(text);
    std::string op, edge;
    if (msg && msg->isObject()) {
      if (auto* o = msg->find("op"); o && o->isString()) op = o->asString();
      if (auto* e = msg->find("edge"); e && e->isString()) edge = e->asString();
    } else if (msg && msg->isString()) {
      op = msg->asString();
    }
    if (!window_) return;
    if (op == "minimise" || op == "minimize") {
      gtk_window_iconify(window_);
    } else if (op == "maximise" || op == "maximize") {
      if (!gtk_window_is_maximized(window_)) gtk_window_maximize(window_);
    } else if (op == "toggle-maximise" || op == "toggle-maximize") {
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
    } else if (op == "close") {
      // The page's own close: it has asked whatever it wanted to ask.
      quit_ = true;
      gtk_window_close(window_);
    } else if (op == "drag" || op == "resize") {
      GdkWindowEdge e{};
      if (op == "resize" && !edgeFromName(edge, e)) return;
      // The pointer's own position is exact at any scale; the page's screen
      // coordinates are the fallback.
      int x = 0, y = 0, button = 1;
      if (auto* v = msg->isObject() ? msg->find("x") : nullptr; v && v->isNumber()) x = static_cast<int>(v->asNumber());
      if (auto* v = msg->isObject() ? msg->find("y") : nullptr; v && v->isNumber()) y = static_cast<int>(v->asNumber());
      if (auto* v = msg->isObject() ? msg->find("button") : nullptr; v && v->isNumber()) {
        int b = static_cast<int>(v->asNumber());
        if (b >= 1 && b <= 3) button = b;
      }
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      if (op == "drag" && gtk_window_is_maximized(window_)) restoreUnder(x);
      if (op == "drag") gtk_window_begin_move_drag(window_, button, x, y, GDK_CURRENT_TIME);
      else gtk_window_begin_resize_drag(window_, e, button, x, y, GDK_CURRENT_TIME);
    }
  }

  // A close the program did not decide itself (the window manager's close
  // button, Alt+F4) is put to the page first: a page that defines
  // `window.tavrelCloseRequested` and answers true takes it over (it may
  // ask the user, then closes through Quit or {"op": "close"}); any other
  // answer, an error, or no answer within kCloseAnswer closes at once.
  // Quit (the page's Close, SIGINT, SIGTERM) sets quit_ first and is
  // never asked about.
  static constexpr guint kCloseAnswerSeconds = 3;
  gboolean onDeleteEvent() {
    if (quit_ || !view_) return FALSE;
    if (askingPage_) return TRUE;  // the same question is out
    askingPage_ = true;
    log::Info("shell: close requested; asking the page");
    closeTimer_ = g_timeout_add_seconds(kCloseAnswerSeconds, +[](gpointer p) -> gboolean {
      auto* self = static_cast<WindowShell*>(p);
      self->closeTimer_ = 0;
      if (self->askingPage_) {
        log::Warn("shell: the page did not answer the close request; closing");
        self->pageAnswered(false);
      }
      return G_SOURCE_REMOVE;
    }, this);
    static constexpr const char* kAsk =
        "typeof window.tavrelCloseRequested === 'function' && window.tavrelCloseRequested() === true";
    webkit_web_view_evaluate_javascript(view_, kAsk, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
          const bool taken = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
          if (v) g_object_unref(v);
          if (err) g_error_free(err);
          static_cast<WindowShell*>(p)->pageAnswered(taken);
        }, this);
    return TRUE;
  }

  void pageAnswered(bool taken) {
    if (!askingPage_) return;
    askingPage_ = false;
    if (closeTimer_) {
      g_source_remove(closeTimer_);
      closeTimer_ = 0;
    }
    if (taken) return;
    quit_ = true;
    if (window_) gtk_window_close(window_);
  }

  // Dragging a maximised window restores it first, placed so that the
  // pointer keeps its share of the title bar's width; it stays at the top.
  void restoreUnder(int px) {
    int wx = 0, wy = 0, ww = 1, wh = 1;
    gtk_window_get_position(window_, &wx, &wy);
    gtk_window_get_size(window_, &ww, &wh);
    const double share = ww > 0 ? std::clamp(double(px - wx) / ww, 0.0, 1.0) : 0.5;
    const int width = normalWidth_ > 0 ? normalWidth_ : opts_.width;
    gtk_window_unmaximize(window_);
    gtk_window_move(window_, px - static_cast<int>(share * width), std::max(0, wy));
  }

  // A primary press near the border of an unmaximised window resizes it.
  gboolean edgePress(GdkEventButton* e) {
    if (!window_ || e->type != GDK_BUTTON_PRESS || e->button != 1 || gtk_window_is_maximized(window_)) return FALSE;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    const bool left = e->x < kGrip, right = e->x > w - kGrip, top = e->y < kGrip, bottom = e->y > h - kGrip;
    if (!left && !right && !top && !bottom) return FALSE;
    GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                       : left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
    gtk_window_begin_resize_drag(window_, edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }

  template <class P>
  void showDialog(std::shared_ptr<P> pending, const bridge::DialogOptions& d) {
    if (pending->answered) return;
    auto action = d.save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                  : d.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(d.title.c_str(), window_, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    for (auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      std::string_view pat = f.Pattern;
      while (!pat.empty()) {
        size_t semi = pat.find(';');
        std::string one(pat.substr(0, semi));
        pat = semi == std::string_view::npos ? std::string_view{} : pat.substr(semi + 1);
        while (!one.empty() && one.front() == ' ') one.erase(0, 1);
        while (!one.empty() && one.back() == ' ') one.pop_back();
        if (!one.empty()) gtk_file_filter_add_pattern(filter, caseless(one).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the reference
    }
    if (!d.startFolder.empty()) gtk_file_chooser_set_current_folder(fc, d.startFolder.c_str());
    if (d.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!d.fileName.empty()) gtk_file_chooser_set_current_name(fc, d.fileName.c_str());
    }
    pending->dialog = dlg;
    auto* box = new std::shared_ptr<P>(pending);
    g_signal_connect_data(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* nd, gint response, gpointer p) {
      auto& pend = *static_cast<std::shared_ptr<P>*>(p);
      std::string path;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(nd))) {
          path = f;
          g_free(f);
        }
      }
      const bool own = pend->dialog == reinterpret_cast<GtkFileChooserNative*>(nd);
      pend->dialog = nullptr;
      pend->answer(std::move(path));
      if (own) g_object_unref(nd);
    }), box, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<P>*>(p); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }

  // The web data folder, created or narrowed to mode 0700; "" when none is
  // configured or it cannot be made private.
  std::string privateWebDataDir() const {
    const std::string& dir = opts_.webDataDir;
    if (dir.empty()) return "";
    auto made = MakeWebDataDir(dir);
    if (made) return dir;
    log::Warn("shell: web data folder unusable; the page's settings last until the window closes",
              {{"path", dir}, {"err", made.error()}});
    return "";
  }

  AppOptions opts_;
  std::string entry_, origin_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int normalWidth_ = 0;  // main loop only
  std::atomic<bool> quit_{false};
  bool askingPage_ = false;  // main loop only
  guint closeTimer_ = 0;     // main loop only
  std::atomic<bool> running_{false};
  std::thread::id mainThread_;
  std::once_flag shutdownOnce_;
};

std::once_flag gtkOnce;
bool gtkReady = false;

Result<std::unique_ptr<Shell>> newWindowShell(AppOptions opts) {
  std::call_once(gtkOnce, [&] {
    g_set_prgname("tavrel");
    g_set_application_name(opts.name.c_str());
    gdk_set_program_class(opts.name.c_str());
    gtkReady = gtk_init_check(nullptr, nullptr);
  });
  if (!gtkReady) return Fail(errors::New("shell: cannot open a display"));
  return std::unique_ptr<Shell>(std::make_unique<WindowShell>(std::move(opts)));
}

}  // namespace

}  // namespace tavrel::shell

const tavrel::shell::windowModule tavrel_window_module{&tavrel::shell::newWindowShell};
