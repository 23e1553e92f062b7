// Linked into the test suites and benchmarks of the build tree, which do not
// sit in bin/ beside the build's lib/tavrel: their modules are the build's.
#include "base/module.hpp"

namespace {

const bool folderSet = [] {
  tavrel::modules::SetFolder(TAVREL_BUILD_MODULE_DIR);
  return true;
}();

}  // namespace
