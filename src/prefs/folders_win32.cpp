// Where the preferences live and the default candidates on Windows: the
// roaming application data folder, and the Documents, Desktop and profile
// known folders.
#include "base/fs.hpp"
#include "base/log.hpp"
#include "os/system.hpp"
#include "os/user_folders.hpp"
#include "prefs/prefs.hpp"

namespace tavrel::prefs {

Result<std::string> userConfigDir() {
  std::string dir = os::ConfigFolder();
  if (dir.empty()) return Fail(errors::New("the roaming application data folder is unknown"));
  return dir;
}

Folders knownFolders() {
  Folders f;
  auto lookup = [](std::string_view key, std::string dir, std::string* out) {
    if (dir.empty()) {
      log::Warn("project preferences: OS folder lookup failed",
                {{"folder", key}, {"error", errors::Errorf("no {} known folder", key)}});
      return;
    }
    *out = fs::cleanPath(dir);
  };
  lookup("DOCUMENTS", os::UserDocumentsFolder(), &f.Documents);
  lookup("DESKTOP", os::UserDesktopFolder(), &f.Desktop);
  if (std::string home = os::HomeFolder(); !home.empty()) f.Home = fs::cleanPath(home);
  return f;
}

}  // namespace tavrel::prefs
