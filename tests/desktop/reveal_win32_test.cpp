// Showing a file in Explorer: one "/select,PATH" argument with the
// absolute path in Windows separators, whatever the path's letters.
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

TEST(RevealWin32, ExplorerSelectsTheAbsolutePath) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"C:/Clips/out/clip_001.mp4", "/select,C:\\Clips\\out\\clip_001.mp4"},
      {"C:\\Mixed/sep\\a b.mp4", "/select,C:\\Mixed\\sep\\a b.mp4"},
      {"D:/Møte i morgen/Видео, 'x' [1] %d.mp4", "/select,D:\\Møte i morgen\\Видео, 'x' [1] %d.mp4"},
      {"\\\\server\\share\\clip.mp4", "/select,\\\\server\\share\\clip.mp4"},
  };
  for (const auto& c : cases) {
    const auto cmd = RevealCommand(c.path);
    ASSERT_EQ(cmd.size(), 2u) << c.path;
    EXPECT_TRUE(fs::baseName(cmd[0]) == "explorer.exe" || cmd[0] == "explorer.exe") << cmd[0];
    EXPECT_EQ(cmd[1], c.want) << c.path;
  }
  // A relative path is made absolute, so the argument never starts with
  // anything Explorer could read as another switch.
  const auto rel = RevealCommand("-clip.mp4");
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_TRUE(rel[1].starts_with("/select,")) << rel[1];
  EXPECT_TRUE(fs::isAbs(rel[1].substr(8))) << rel[1];
}

TEST(RevealWin32, AFailureOfExplorerSaysNoFileManagerAnswered) {
  std::vector<std::vector<std::string>> ran;
  auto r = Reveal("C:/x.mp4", [&](const std::vector<std::string>& args) -> Result<void> {
    ran.push_back(args);
    return Fail(errors::New("exit status 3"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(ran.size(), 1u);
  auto cancelled = Reveal("C:/x.mp4", [](const std::vector<std::string>&) -> Result<void> { return Fail(ErrCanceled); });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled));
}

}  // namespace
}  // namespace tavrel::desktop
