// Desktop notifications on Windows need the window of the desktop shell
// (a notification-area icon or a toast registered to the program's
// shortcut); until the shell has one, a notification fails with a plain
// message the caller logs.
#include "desktop/desktop.hpp"

namespace tavrel::desktop {

Result<void> Notify(const std::string&, const std::string&, const std::string&) {
  return Fail(errors::New("system: notification: not available in the Windows build yet"));
}

}  // namespace tavrel::desktop
