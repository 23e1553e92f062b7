/*
 * Turns the command line and build-time values into start-up settings, and builds the update
 * service's methods for a program whose updates are off. Environment overrides apply only in a dev
 * build. The disabled service does no work: its methods answer from one fixed snapshot or fail.
 */
#include "app/runtime.hpp"

#include <cstdlib>

namespace tavrel::app {

// Unknown arguments are ignored, as is a final "--url-file" with no value, and a repeated option
// keeps its last value. The separate form takes the next argument whatever it is, so "--url-file
// --headless" sets the path to "--headless".
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  if (args.size() == 1 && args[0] == "--version") {
    c.version = true;
    return c;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      c.headless = true;
    } else if (a == "--url-file" && i + 1 < args.size()) {
      c.urlFile = args[++i];
    } else if (a.rfind("--url-file=", 0) == 0) {
      // 11 is the length of "--url-file=", so "--url-file=/tmp/u" gives "/tmp/u".
      c.urlFile = a.substr(11);
    }
  }
  return c;
}

Settings loadSettings(std::string_view appVersion, std::string_view serviceOrigin, std::string_view devBuildText) {
  Settings s;
  s.appVersion = std::string(appVersion);
  s.serviceOrigin = std::string(serviceOrigin);
  // Anything but the exact text "true" leaves dev mode off, and then caFile and pickerFile keep
  // their defaults.
  s.devBuild = devBuildText == "true";
  if (s.devBuild) {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      // A variable set to nothing counts as unset, so it can't blank out the built-in origin.
      if (!v || !*v) return std::nullopt;
      return std::string(v);
    };
    if (auto v = env("TAVREL_SERVICE_ORIGIN")) s.serviceOrigin = *v;
    if (auto v = env("TAVREL_CA_FILE")) s.caFile = *v;
    if (auto v = env("TAVREL_PICKER_FILE")) s.pickerFile = *v;
  }
  return s;
}

namespace {

struct UpdateSnapshot {
  uint64_t Revision = 0;
  std::string CurrentVersion;
  std::string Version;
  std::string Status;
  int64_t Written = 0;
  int64_t Total = 0;
  bool Ready = false;
  bool Deferred = false;
  std::string Error;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("revision", s.Revision);
    v("currentVersion", s.CurrentVersion);
    v("version", s.Version);
    v("status", s.Status);
    v("written", s.Written);
    v("total", s.Total);
    v("ready", s.Ready);
    v("deferred", s.Deferred);
    v("error", s.Error);
  }
};

}  // namespace

std::vector<shell::Method> DisabledUpdaterService(std::string appVersion) {
  UpdateSnapshot snap;
  snap.CurrentVersion = std::move(appVersion);
  snap.Status = "disabled";
  const std::string svc = "UpdaterService";
  // Install and Defer share this failure, as there is never an update to act on.
  auto noUpdate = [](const Context&) -> Result<UpdateSnapshot> { return Fail(errors::New("no prepared update")); };
  std::vector<shell::Method> m;
  // Each lambda copies snap, which must be filled in by now: the local is gone when the methods
  // run, and later changes to it would not reach them.
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "GetSnapshot", [snap](const Context&) -> Result<UpdateSnapshot> { return snap; }));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Check", [snap](const Context&) -> Result<UpdateSnapshot> { return snap; }));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Install", noUpdate));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Defer", noUpdate));
  m.push_back(shell::BindTyped<std::string>(svc, "CurrentVersion",
                                            [snap](const Context&) -> Result<std::string> { return snap.CurrentVersion; }));
  m.push_back(shell::BindTyped<std::string>(svc, "State", [snap](const Context&) -> Result<std::string> { return snap.Status; }));
  return m;
}

}  // namespace tavrel::app
