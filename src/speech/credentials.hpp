// Where the user's login is kept between runs.
//
// Credentials is the store the session manager loads, saves and clears the
// login through. Keyring keeps it in the desktop's Secret Service (libsecret)
// under the service name "Tavrel:" + origin and the account "current", as
// the JSON text of the Login record. One entry per origin; a new sign-in
// overwrites it.
//
// Without any reachable Secret Service, Keyring::Load and Clear behave as
// for a missing entry (nothing can have been stored there) and Save fails.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <string>

#include "base/error.hpp"
#include "speech/wire.hpp"

namespace tavrel::speech {

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The stored login; an empty Login when there is none.
  virtual Result<Login> Load() = 0;
  virtual Result<void> Save(const Login& login) = 0;
  // Removes the stored login; a missing entry is success.
  virtual Result<void> Clear() = 0;
};

class Keyring final : public Credentials {
 public:
  explicit Keyring(std::string origin) : Origin(std::move(origin)) {}
  std::string Origin;

  // "Tavrel:" + Origin.
  std::string ServiceName() const { return "Tavrel:" + Origin; }
  static constexpr const char* Account = "current";

  Result<Login> Load() override;
  Result<void> Save(const Login& login) override;
  Result<void> Clear() override;
};

// Deletes "credentials.json" in the folder "tavrel" of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config), which older
// versions wrote in plain text. A missing file is success.
Result<void> RemoveLegacyCredentials();
// The same, under the given configuration folder.
Result<void> RemoveLegacyCredentials(const std::string& configDir);

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
Result<std::string> UserConfigDir();

}  // namespace tavrel::speech
