#include "os/folder_locks.hpp"

namespace tavrel::os {

// flock(2) locks the open file description of a folder as of any file.
bool FoldersTakeLocks() { return true; }

}  // namespace tavrel::os
