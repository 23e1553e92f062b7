// Windows: the shell's known folders.
#include "os/win32.hpp"  // windows.h first: the headers below need its types

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "os/user_folders.hpp"

namespace tavrel::os {
namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = win32::Narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace

std::string UserDocumentsFolder() { return knownFolder(FOLDERID_Documents); }
std::string UserDesktopFolder() { return knownFolder(FOLDERID_Desktop); }

}  // namespace tavrel::os
