// What both credential stores share: the configuration folder and the
// removal of the plain-text file older versions wrote.
#include <cerrno>

#include "base/fs.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "speech/credentials.hpp"

namespace tavrel::speech {

Result<std::string> UserConfigDir() {
  std::string config = os::ConfigFolder();
  if (config.empty()) return Fail(errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return config;
}

Result<void> RemoveLegacyCredentials() {
  const std::string dir = TRY(UserConfigDir());
  return RemoveLegacyCredentials(dir);
}

Result<void> RemoveLegacyCredentials(const std::string& configDir) {
  const std::string path = fs::join(fs::join(configDir, "tavrel"), "credentials.json");
  if (os::Remove(path) != 0 && errno != ENOENT) return Fail(fs::osError("remove", path, errno));
  return Ok();
}

}  // namespace tavrel::speech
