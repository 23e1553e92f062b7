// The user's credential store of the system: generic credentials of the
// Windows Credential Manager, addressed by a target name. (The Linux build
// keeps secrets in the desktop's Secret Service through libsecret, which
// is a library of the desktop, not of the system: it has no part here.)
//
// Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::os {

// 1 with `secret` filled when `target` holds a credential, 0 when it holds
// none, -1 with errno otherwise.
int ReadCredential(const std::string& target, std::string* secret);
// Stores `secret` for `target` (replacing what it held), persisted for the
// local machine's user profile. 0, or -1 with errno (E2BIG when the secret
// is over the store's 2560 bytes).
int WriteCredential(const std::string& target, const std::string& user, std::string_view secret);
// Removes `target`; 0 also when it held nothing.
int DeleteCredential(const std::string& target);

}  // namespace tavrel::os
