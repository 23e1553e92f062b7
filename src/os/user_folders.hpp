// The user's Documents and Desktop folders as the system names them.
// Windows: the shell's known folders (SHGetKnownFolderPath). POSIX has no
// system call for them: they are the XDG user dirs, a file the preference
// module reads itself (with its own warnings), so these answer "" there.
// "" also means "not known" on Windows. Thread safety: any thread.
#pragma once

#include <string>

namespace tavrel::os {

std::string UserDocumentsFolder();
std::string UserDesktopFolder();

}  // namespace tavrel::os
