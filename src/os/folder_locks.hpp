// Whether a folder itself can carry a lock (lock.hpp on a descriptor of a
// folder): Linux locks any descriptor; Windows locks byte ranges of files
// only, so there a lock that stands for a folder is taken on a file inside
// it.
#pragma once

namespace tavrel::os {

bool FoldersTakeLocks();

}  // namespace tavrel::os
