// POSIX: the XDG user dirs are a file, read by the preference module.
#include "os/user_folders.hpp"

namespace tavrel::os {

std::string UserDocumentsFolder() { return {}; }
std::string UserDesktopFolder() { return {}; }

}  // namespace tavrel::os
