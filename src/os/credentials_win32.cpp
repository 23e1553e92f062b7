// Generic credentials in the Credential Manager (CredReadW, CredWriteW,
// CredDeleteW). The secret is the UTF-8 text itself as the blob.
#include "os/credentials.hpp"

#include <cerrno>

#include "os/win32.hpp"

#include <wincred.h>

namespace tavrel::os {

int ReadCredential(const std::string& target, std::string* secret) {
  const std::wstring name = win32::Wide(target);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    if (GetLastError() == ERROR_NOT_FOUND) return 0;
    return win32::Fail();
  }
  secret->assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return 1;
}

int WriteCredential(const std::string& target, const std::string& user, std::string_view secret) {
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    errno = E2BIG;
    return -1;
  }
  std::wstring name = win32::Wide(target);
  std::wstring account = win32::Wide(user);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.UserName = account.data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) return win32::Fail();
  return 0;
}

int DeleteCredential(const std::string& target) {
  const std::wstring name = win32::Wide(target);
  if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) return win32::Fail();
  return 0;
}

}  // namespace tavrel::os
