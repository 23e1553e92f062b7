// Process-level pieces of the program that are not services: the command
// line, the build settings with their dev-build overrides, the entry URL
// file of a windowless run, the dialog answers of a dev build's picker
// file, the quit signals, and the update service while updates are off.
#pragma once

#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/bridge.hpp"

namespace tavrel::app {

struct CommandLine {
  bool version = false;   // exactly one argument, "--version"
  bool headless = false;  // "--headless"
  std::string urlFile;    // "--url-file PATH" or "--url-file=PATH"
};
// Arguments it does not know are ignored (and "--version" beside others
// is one of them).
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The compiled-in settings; in a dev build the environment overrides of the
// tests apply (TAVREL_SERVICE_ORIGIN, TAVREL_CA_FILE, TAVREL_PICKER_FILE).
struct Settings {
  std::string appVersion;
  std::string serviceOrigin;
  bool devBuild = false;  // only the exact text "true" turns it on
  std::string caFile;     // extra trusted CA (dev builds only)
  std::string pickerFile; // dialog answers (dev builds only)
};
Settings loadSettings(std::string_view appVersion, std::string_view serviceOrigin, std::string_view devBuildText);

// Where a windowless run writes its entry URL: `requested` when given,
// else $XDG_RUNTIME_DIR/tavrel/entry-url, else CONFIG/tavrel/entry-url.
Result<std::string> entryURLPath(const std::string& requested);

// Writes `url` to `path` (mode 0600) through a temporary file and a
// rename, creating its folder with mode 0700 and tightening an existing
// folder of ours to 0700. A folder owned by another user is refused.
Result<void> writeEntryURLFile(const std::string& path, std::string_view url);

// Dialog answers from a file, one per line: each dialog takes and removes
// the first line; an empty line (or no line left) is a cancel.
class pickerFileApplication final : public shell::Application {
 public:
  explicit pickerFileApplication(std::string path, std::shared_ptr<shell::Application> inner = nullptr)
      : path_(std::move(path)), inner_(std::move(inner)) {}
  Result<std::string> OpenDialog(const Context& ctx, const shell::DialogOptions& opts) override;
  void Minimise() override;
  void Maximise() override;
  void Close() override;

 private:
  std::mutex mu_;
  std::string path_;
  std::shared_ptr<shell::Application> inner_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts later; call first thing in main. WaitForQuitSignal then takes one.
void blockQuitSignals();
int waitForQuitSignal();

// The update service while updates are switched off: status "disabled",
// nothing to check, defer or install.
std::vector<shell::Method> DisabledUpdaterService(std::string appVersion);

}  // namespace tavrel::app
