// Loading modules carried in the executable: the entry is found and runs,
// the module's calls into the program reach this process's own log (one
// logger, not a copy of it), and images that cannot be loaded fail with the
// module's name, once, without a retry on every call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/module.hpp"
#include "test_module_shared.hpp"

struct testModule {
  tavrel::Result<int> (*twice)(int);
};
extern "C" const unsigned char tavrel_test_module_image[];
extern "C" const size_t tavrel_test_module_image_size;

namespace tavrel::modules {
namespace {

TEST(Modules, LoadsAnEmbeddedModuleThatCallsTheProgram) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  const std::span<const unsigned char> image{tavrel_test_module_image, tavrel_test_module_image_size};
  auto entry = Load("tavrel-test", image, "tavrel_test_module");
  ASSERT_TRUE(entry) << entry.error().message();
  const auto* m = static_cast<const testModule*>(*entry);
  EXPECT_EQ(m->twice(21), 42);
  // The module's inline object is the program's, built once.
  (void)&moduletest::shared;
  EXPECT_EQ(moduletest::builds, 1);
  auto failed = m->twice(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "test module: -1 is negative");
  // Loaded once: the second call finds the same entry.
  auto again = Load("tavrel-test", image, "tavrel_test_module");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  auto missing = Load("tavrel-test", image, "no_such_entry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "modules: tavrel-test has no no_such_entry");
  log::SetOutput({});
  int called = 0, loaded = 0;
  for (const auto& l : lines) {
    called += l.find("msg=\"test module: called\" n=21") != std::string::npos;
    loaded += l.find("msg=\"modules: loaded\" module=tavrel-test") != std::string::npos;
  }
  EXPECT_EQ(called, 1) << "the module's log did not reach the program's logger";
  EXPECT_EQ(loaded, 1);
}

TEST(Modules, AnImageThatIsNoSharedObjectFailsWithItsName) {
  static const unsigned char junk[] = "\x7f" "ELF but not really";
  const std::span<const unsigned char> image{junk, sizeof junk};
  for (int i = 0; i < 2; ++i) {
    auto entry = Load("tavrel-junk", image, "anything");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message().rfind("modules: cannot load tavrel-junk: ", 0), 0u) << entry.error().message();
  }
  auto empty = Load("tavrel-empty", {}, "anything");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "modules: cannot load tavrel-empty: empty image");
}

// Where /proc is not mounted (a sandbox), the image is loaded from a private
// temporary file instead, which is gone afterwards: the loading case passes
// in a mount namespace whose /proc is an empty folder. Needs root.
TEST(Modules, WithoutProcTheImageIsLoadedFromATemporaryFile) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reads its options and ends its leak check through /proc";
#endif
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string tmp = ::testing::TempDir() + "modules-tmp";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  const std::string cmd = "TMPDIR='" + tmp + "' /usr/bin/unshare --mount sh -c 'mount -t tmpfs none /proc && exec \"$0\" " +
                          "--gtest_filter=Modules.LoadsAnEmbeddedModuleThatCallsTheProgram' '" + self + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary file was left";
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace tavrel::modules
