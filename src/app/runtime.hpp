// Process-level pieces of the program that are not services: the command
// line, the build settings with their dev-build overrides, and the update
// service while updates are off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/bridge.hpp"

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


}  // namespace tavrel::app
