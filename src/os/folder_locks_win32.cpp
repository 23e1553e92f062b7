#include "os/folder_locks.hpp"

namespace tavrel::os {

// LockFileEx takes byte ranges of a file; a folder's handle has none.
bool FoldersTakeLocks() { return false; }

}  // namespace tavrel::os
