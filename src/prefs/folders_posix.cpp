// Where the preferences live and the default candidates on POSIX: the
// XDG base and user directories.
#include <cstdlib>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "desktop/desktop.hpp"
#include "prefs/prefs.hpp"

namespace tavrel::prefs {
namespace {

bool isAbs(std::string_view p) { return fs::isAbs(p); }

// A preference file is a few hundred bytes; user-dirs.dirs not much more.
constexpr size_t kMaxFileBytes = 1 << 20;
Result<std::string> readRegular(const std::string& path) { return fs::readRegularFile(path, kMaxFileBytes); }

// One value of user-dirs.dirs: "$HOME/Documents" or "/abs/path", with
// backslash escapes.
std::string userDirValue(std::string_view raw, const std::string& home) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  std::string v;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      v.push_back(raw[++i]);
    } else {
      v.push_back(raw[i]);
    }
  }
  if (v.rfind("$HOME", 0) == 0) {
    if (home.empty()) return {};
    v = home + v.substr(5);
  }
  if (!isAbs(v)) return {};
  return desktop::cleanPath(v);
}

Result<std::string> lookupUserDir(std::string_view key, const std::string& home) {
  std::string config;
  if (auto c = userConfigDir()) config = *c;
  if (config.empty()) return Fail(errors::New("user configuration folder unknown"));
  const std::string file = fs::join(config, "user-dirs.dirs");
  auto text = readRegular(file);
  if (!text) return Fail(text.error());
  std::istringstream in(*text);
  std::string line;
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
  std::string found;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) found = userDirValue(std::string_view(line).substr(prefix.size()), home);
  }
  if (found.empty()) return Fail(errors::Errorf("{}: no {} folder", file, key));
  if (!home.empty() && found == desktop::cleanPath(home)) {
    return Fail(errors::Errorf("{}: the {} folder is disabled", file, key));
  }
  return found;
}

}  // namespace

Result<std::string> userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && isAbs(x)) return std::string(x);
  if (const char* h = std::getenv("HOME"); h && isAbs(h)) return fs::join(h, ".config");
  return Fail(errors::New("neither $XDG_CONFIG_HOME nor $HOME is defined"));
}

Folders knownFolders() {
  Folders f;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && isAbs(h)) home = desktop::cleanPath(h);
  auto lookup = [&](std::string_view key, std::string* out) {
    auto dir = lookupUserDir(key, home);
    if (!dir) {
      log::Warn("project preferences: OS folder lookup failed", {{"folder", key}, {"error", dir.error()}});
      return;
    }
    *out = *dir;
  };
  lookup("DOCUMENTS", &f.Documents);
  lookup("DESKTOP", &f.Desktop);
  f.Home = home;
  return f;
}

}  // namespace tavrel::prefs
