// The application around the bridge: the frameless window hosting the web
// view (GTK 3 + WebKitGTK 4.1), or, without a display, a headless stand-in
// that runs the same lifecycle with no window.
//
//   auto shell = NewShell(AppOptions{}, headless);   // window when possible
//   … register services holding *shell as their Application …
//   auto status = shell->Run(server->EntryURL(), shutdownHook);
//
// Run must be called on the thread that created the shell (the main
// thread): it runs the main loop until the window closes (or, headless,
// until SIGINT/SIGTERM or Quit), then runs the shutdown hook once. Every
// other member may be called from any thread; window operations are
// carried out on the main loop and do nothing without a window. While Run
// runs, SIGINT and SIGTERM are unblocked on its thread and end it, so a
// program that blocks them elsewhere has them land here.
//
// The page talks to the window through the script message handler
// `window.webkit.messageHandlers.tavrel.postMessage({...})`:
//   {"op": "drag"}                      start moving the window (mouse down
//                                       on a `window-drag` element)
//   {"op": "resize", "edge": "se"}      start resizing from an edge: n, s,
//                                       e, w, ne, nw, se, sw (or top,
//                                       bottom, right, left, top-right, …)
//   both may carry the pointer's "x", "y" (screen) and "button"
//   {"op": "minimise"} {"op": "maximise"} {"op": "toggle-maximise"}
//   {"op": "close"}
// A close the program did not ask for (the window manager's close button,
// Alt+F4) is put to the page first: the window evaluates
// `window.tavrelCloseRequested()`; true means the page took it over (it may
// ask the user, then closes with {"op": "close"} or the Close service
// method); anything else, or no answer within 3 s, closes the window.
// Quit (the Close method, SIGINT, SIGTERM) closes without asking.
// The window also starts an edge resize by itself when the mouse is
// pressed within a few pixels of its border. Messages from any page other
// than the bridge's own are ignored, and the view never navigates away from
// the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "bridge/bridge.hpp"

namespace tavrel::shell {

struct AppOptions {
  std::string name = "Tavrel";
  std::string title = "Tavrel";
  int width = 1200;
  int height = 920;
  int minWidth = 1024;
  int minHeight = 740;
  // When set (dev builds only: see PickerFileFromEnv), every dialog takes
  // and removes the first line of this file as its answer; an empty line
  // (or no line left) is a cancel.
  std::string pickerFile;
  // Called once on the main loop when the application has started (the
  // window is shown; headless: the loop runs).
  std::function<void()> onStarted;
  // Called on the main loop each time the page finished loading (tests).
  std::function<void()> onPageLoaded;
  // The window's web data (the page's local storage, caches), kept in this
  // folder (mode 0700) from one start to the next; "" keeps it in memory
  // only. Cookies are never written to disk, so the launch token's cookie
  // ends with the process.
  std::string webDataDir;
};

class Shell : public bridge::Application {
 public:
  // Runs the main loop as described above; `onShutdown` runs exactly once,
  // after the loop has stopped, before Run returns.
  virtual Result<void> Run(const std::string& entryURL, std::function<void()> onShutdown) = 0;
  // Ends Run as closing the window does. Any thread; before Run it makes
  // Run return at once (after the hook).
  virtual void Quit() = 0;
  virtual bool Headless() const = 0;
  // Brings the window to the front (un-minimised) on the main loop; true
  // when there is a window to raise. Any thread.
  virtual bool Raise() { return false; }
};

// The window shell; fails when no display can be opened.
Result<std::unique_ptr<Shell>> NewWindowShell(AppOptions opts);
// The shell without a window.
std::unique_ptr<Shell> NewHeadlessShell(AppOptions opts);
// The window unless `headless` is set or it cannot be opened (logged);
// the headless shell otherwise.
std::unique_ptr<Shell> NewShell(AppOptions opts, bool headless);

// Opens the window at `entryURL` and runs it until it closes; `onQuit`
// runs once when it does.
Result<void> RunWindow(const std::string& entryURL, std::function<void()> onQuit, AppOptions opts = {});

// TAVREL_PICKER_FILE when `devBuild` is on and it is set; "" otherwise.
std::string PickerFileFromEnv(bool devBuild);
// Takes the first line of `file` (without its line break) and writes the
// rest back; "" when the file is missing or has no line left. Safe against
// concurrent dialogs in this process.
Result<std::string> TakePickerAnswer(const std::string& file);

// A dialog of a shell without a window: the picker file's next answer
// when one is set, else cancelled (an empty answer, logged).
Result<std::string> HeadlessDialog(const Context& ctx, const AppOptions& opts, const bridge::DialogOptions& d);

// Where the window keeps its web data: $XDG_DATA_HOME/tavrel/webview,
// else ~/.local/share/tavrel/webview; "" without either.
std::string DefaultWebDataDir();
// The bridge port saved in `dir` by SaveLastPort; 0 when there is none or
// it cannot be read. The page's stored data belongs to its origin, which
// includes the port, so the window asks for the same port again.
uint16_t ReadLastPort(const std::string& dir);
Result<void> SaveLastPort(const std::string& dir, uint16_t port);
// Creates the web data folder `dir` (and missing parents) with mode 0700,
// or narrows an existing one to 0700.
Result<void> MakeWebDataDir(const std::string& dir);

// Where the headless entry URL goes by default: "entry-url" in the
// instance folder (InstanceFolder: $XDG_RUNTIME_DIR/tavrel, else
// <config dir>/tavrel, else this user's tavrel-UID in the temporary folder).
std::string DefaultEntryURLFile();
// Writes `url` to `path` with mode 0600, creating its folder with mode
// 0700 (an existing folder is narrowed to 0700), atomically replacing an
// older file.
Result<void> WriteEntryURLFile(const std::string& path, const std::string& url);

}  // namespace tavrel::shell
