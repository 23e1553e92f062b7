// Loading modules from the program's library folder: the entry is found and
// runs, the module's calls into the program reach this process's own log
// (one logger, not a copy of it), the objects it shares with the program are
// the program's, and modules that cannot be loaded fail with a message
// naming the module, its file and the loader's reason, once, without a
// retry on every call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/module.hpp"
#include "test_module_shared.hpp"

struct testModule {
  tavrel::Result<int> (*twice)(int);
};

namespace tavrel::moduletest {
// Defined by the suite, outside every export list: the unbound module
// needs it.
int hidden() { return 7; }
}  // namespace tavrel::moduletest

namespace tavrel::modules {
namespace {

// Load looks in the test modules' folder for the length of a test.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Folder();
    SetFolder(TAVREL_TEST_MODULE_DIR);
  }
  void TearDown() override { SetFolder(saved_); }
  std::string saved_;
};

TEST_F(Modules, LoadsAModuleThatCallsTheProgram) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  auto entry = Load("tavrel-test", "tavrel_test_module");
  ASSERT_TRUE(entry) << entry.error().message();
  const auto* m = static_cast<const testModule*>(*entry);
  EXPECT_EQ(m->twice(21), 42);
  // The module's inline object is the program's, built once.
  (void)&moduletest::shared;
  EXPECT_EQ(moduletest::builds, 1);
  auto failed = m->twice(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "test module: -1 is negative");
  // A sentinel error handed back by the module is the program's own.
  auto canceled = m->twice(0);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled)) << canceled.error().message();
  // Loaded once: the second call finds the same entry.
  auto again = Load("tavrel-test", "tavrel_test_module");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  auto missing = Load("tavrel-test", "no_such_entry");
  ASSERT_FALSE(missing);
  const std::string file = std::string(TAVREL_TEST_MODULE_DIR) + "/tavrel-test.so";
  EXPECT_EQ(missing.error().message(),
            "modules: tavrel-test has no no_such_entry: " + file + ": undefined symbol: no_such_entry");
  log::SetOutput({});
  int called = 0, loaded = 0;
  for (const auto& l : lines) {
    called += l.find("msg=\"test module: called\" n=21") != std::string::npos;
    loaded += l.find("msg=\"modules: loaded\" module=tavrel-test") != std::string::npos;
  }
  EXPECT_EQ(called, 1) << "the module's log did not reach the program's logger";
  EXPECT_EQ(loaded, 1);
}

// What a person reads when a module is missing, is no shared object, or
// needs a function the program does not export: the module, its file and
// the loader's reason. A module that failed is not tried again.
TEST_F(Modules, AModuleThatCannotLoadFailsWithItsFileAndTheReason) {
  std::string pattern = ::testing::TempDir() + "modules-broken-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/tavrel-junk.so") << "\x7f" "ELF but not really";
  std::filesystem::copy_file(std::string(TAVREL_TEST_MODULE_DIR) + "/tavrel-test-unbound.so",
                             dir + "/tavrel-unbound.so");
  SetFolder(dir);
  const struct {
    std::string name, reason;
  } cases[] = {
      {"tavrel-absent", "cannot open shared object file: No such file or directory"},
      {"tavrel-junk", "file too short"},
      {"tavrel-unbound", "undefined symbol: _ZN6tavrel10moduletest6hiddenEv"},
  };
  for (const auto& c : cases) {
    const std::string want = "modules: cannot load " + c.name + ": cannot open " + dir + "/" + c.name + ".so: " + c.reason;
    auto entry = Load(c.name, "anything");
    ASSERT_FALSE(entry) << c.name;
    EXPECT_EQ(entry.error().message(), want);
    // Not retried: the same answer, even once a good file is there.
    std::filesystem::copy_file(std::string(TAVREL_TEST_MODULE_DIR) + "/tavrel-test.so", dir + "/" + c.name + ".so",
                               std::filesystem::copy_options::overwrite_existing);
    auto again = Load(c.name, "tavrel_test_module");
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), want);
  }
  std::filesystem::remove_all(dir);
}

// The folder of an installed program is beside its executable.
TEST(ModuleFolder, IsTheLibraryFolderBesideTheExecutable) {
  if (FolderOf("/x/bin/tavrel") == FolderOf("/y/bin/tavrel")) GTEST_SKIP() << "the build names an absolute module folder";
  EXPECT_EQ(FolderOf("/opt/tavrel/bin/tavrel"), "/opt/tavrel/lib/tavrel");
  EXPECT_EQ(FolderOf("/a b/bin/tavrel"), "/a b/lib/tavrel");
}

}  // namespace
}  // namespace tavrel::modules
