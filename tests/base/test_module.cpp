// A module for the loader's tests: it calls the program's own functions
// (the log and errors) and hands back the program's sentinel error, which it
// must find in the executable that loads it.
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "test_module_shared.hpp"

namespace {

tavrel::Result<int> twice(int n) {
  (void)&tavrel::moduletest::shared;
  tavrel::log::Info("test module: called", {{"n", n}});
  if (n == 0) return tavrel::Fail(tavrel::ErrCanceled);
  if (n < 0) return tavrel::Fail(tavrel::errors::Errorf("test module: {} is negative", n));
  return 2 * n;
}

}  // namespace

struct testModule {
  tavrel::Result<int> (*twice)(int);
};

extern "C" const testModule tavrel_test_module;
const testModule tavrel_test_module{&twice};
