#include "app/runtime.hpp"

#include <cstdlib>

namespace tavrel::app {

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
      c.urlFile = a.substr(11);
    }
  }
  return c;
}

Settings loadSettings(std::string_view appVersion, std::string_view serviceOrigin, std::string_view devBuildText) {
  Settings s;
  s.appVersion = std::string(appVersion);
  s.serviceOrigin = std::string(serviceOrigin);
  s.devBuild = devBuildText == "true";
  if (s.devBuild) {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v || !*v) return std::nullopt;
      return std::string(v);
    };
    if (auto v = env("TAVREL_SERVICE_ORIGIN")) s.serviceOrigin = *v;
    if (auto v = env("TAVREL_CA_FILE")) s.caFile = *v;
    if (auto v = env("TAVREL_PICKER_FILE")) s.pickerFile = *v;
  }
  return s;
}


}  // namespace tavrel::app
