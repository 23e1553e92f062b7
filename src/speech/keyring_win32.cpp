// Stored credentials in the Windows Credential Manager: a generic
// credential whose target is the service name, whose user is the account,
// and whose secret is the JSON text of the login.
#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "os/credentials.hpp"
#include "os/system.hpp"
#include "speech/credentials.hpp"

namespace tavrel::speech {

Result<Login> Keyring::Load() {
  std::string text;
  const int found = os::ReadCredential(ServiceName(), &text);
  if (found < 0) return Fail(errors::Errorf("keyring: load: {}", std::strerror(errno)));
  if (found == 0) return Login{};
  auto login = json::Unmarshal<Login>(text);
  os::SecureWipe(text.data(), text.size());
  if (!login) return Fail(errors::Wrapf(login.error(), "keyring: decoding stored login: %w"));
  return *login;
}

Result<void> Keyring::Save(const Login& login) {
  auto text = TRY(json::Marshal(login));
  const int rc = os::WriteCredential(ServiceName(), Account, text);
  const int e = errno;
  os::SecureWipe(text.data(), text.size());
  if (rc != 0) return Fail(errors::Errorf("keyring: save: {}", std::strerror(e)));
  return Ok();
}

Result<void> Keyring::Clear() {
  if (os::DeleteCredential(ServiceName()) != 0) return Fail(errors::Errorf("keyring: clear: {}", std::strerror(errno)));
  return Ok();
}

}  // namespace tavrel::speech
