#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include "base/fs.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

#ifdef _WIN32
// Windows: drives, shares and both separators; what goes to the page is in
// slash form, what comes back is a path of the platform.
TEST(Paths, WindowsMediaPaths) {
  struct Case {
    std::string root, path, want;
  } rel[] = {
      {"C:\\out", "C:\\out\\rendered\\clip_001.mp4", "rendered/clip_001.mp4"},
      {"C:\\out", "D:\\video.mp4", "D:/video.mp4"},
      {"C:\\out", "C:\\out", "C:/out"},
      {"C:\\out", "C:\\outside\\x.mp4", "C:/outside/x.mp4"},
      {"c:/Out/", "C:\\out\\a.mp4", "a.mp4"},  // one folder whatever the case and separators
      {"\\\\srv\\share\\proj", "\\\\srv\\share\\proj\\rendered\\x.mp4", "rendered/x.mp4"},
  };
  for (const auto& c : rel) EXPECT_EQ(MediaPath(c.root, c.path), c.want) << c.root << " | " << c.path;

  for (const char* bad : {"C:/x", "c:x", "C:\\x", "//server/share", "\\\\server\\share\\x", "..\\x", "a\\..\\b", "/x"}) {
    auto r = MediaPathToAbs("C:\\out", bad);
    ASSERT_FALSE(r) << bad << " -> " << *r;
    EXPECT_TRUE(errors::Is(r.error(), ErrMediaPathEscape)) << bad;
  }
  struct Abs {
    std::string root, rel, want;
  } abs[] = {
      {"C:\\out", "rendered/clip_001.mp4", "C:\\out\\rendered\\clip_001.mp4"},
      {"C:/out/", "rendered\\clip_001.mp4", "C:\\out\\rendered\\clip_001.mp4"},
      {"C:\\", "a.mp4", "C:\\a.mp4"},
      {"\\\\srv\\share\\proj", "x.mp4", "\\\\srv\\share\\proj\\x.mp4"},
  };
  for (const auto& c : abs) {
    auto r = MediaPathToAbs(c.root, c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(MediaPath(c.root, *r), std::string(c.rel == "rendered\\clip_001.mp4" ? "rendered/clip_001.mp4" : c.rel));
  }
}
#else
TEST(Paths, CleanPath) {
  std::pair<std::string, std::string> cases[] = {
      {"", "."},         {".", "."},         {"a/./b", "a/b"},       {"a//b/", "a/b"},   {"a/../b", "b"},
      {"../a", "../a"},  {"a/../..", ".."},  {"/../a", "/a"},        {"/", "/"},         {"//x//y/..", "/x"},
      {"../../x/../y", "../../y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Paths, MediaPathRelativeInsideRootElseCleanedPath) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/out", "/out/rendered/clip_001.mp4", "rendered/clip_001.mp4"},
      {"/out/", "/out/./rendered//clip_001.mp4", "rendered/clip_001.mp4"},
      {"/out", "/video.mp4", "/video.mp4"},          // outside: absolute, so the caller sees it
      {"/out", "/out", "/out"},                      // the root itself
      {"/out", "/outside/x.mp4", "/outside/x.mp4"},  // a sibling sharing the prefix is outside
      {"/out", "/out/../x.mp4", "/x.mp4"},
      {"/out", "relative/x.mp4", "relative/x.mp4"},  // cannot be related to an absolute root
      {"", "/out/a.mp4", "/out/a.mp4"},
      {"  ", "/out/a.mp4", "/out/a.mp4"},
      {"/out", "", ""},
      {"/out", " \t", ""},
      {"/out", "/out/a\\b.mp4", "a/b.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaPath(c.root, c.path), c.want) << c.root << " | " << c.path;
}

TEST(Paths, MediaPathToAbsRefusesEveryEscape) {
  const char* refused[] = {
      "",         "/etc/passwd", "\\etc\\passwd", "C:/x",     "c:x",       "C:\\x",  "//server/share",
      "..",       "../x",        "..\\x",         "a/../b",   "a\\..\\b",  "a/..",   "rendered/../../x",
      "./../x",
  };
  for (const char* rel : refused) {
    auto r = MediaPathToAbs("/out", rel);
    ASSERT_FALSE(r) << rel << " -> " << *r;
    EXPECT_TRUE(errors::Is(r.error(), ErrMediaPathEscape)) << rel;
    EXPECT_EQ(r.error().message(), "system: media path escapes the media root");
  }
  for (const char* root : {"", "   "}) {
    auto r = MediaPathToAbs(root, "rendered/clip_001.mp4");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrMediaPathEscape));
  }
}

TEST(Paths, MediaPathToAbsAcceptsPathsUnderTheRoot) {
  struct Case {
    std::string root, rel, want;
  } cases[] = {
      {"/out", "rendered/clip_001.mp4", "/out/rendered/clip_001.mp4"},
      {"/out", "rendered\\clip_001.mp4", "/out/rendered/clip_001.mp4"},
      {"/out/", "./rendered//clip_001.mp4", "/out/rendered/clip_001.mp4"},
      {"/out/sub/..", "a.mp4", "/out/a.mp4"},
      {"/", "a.mp4", "/a.mp4"},
      {"/out", "..a/b..", "/out/..a/b.."},  // only whole ".." elements are refused
  };
  for (const auto& c : cases) {
    auto r = MediaPathToAbs(c.root, c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A relative root is made absolute against the current folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto r = MediaPathToAbs("proj", "rendered/x.mp4");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cleanPath(std::string(cwd) + "/proj/rendered/x.mp4"));
}

TEST(Paths, MediaPathRoundTrip) {
  const std::string root = "/home/u/Videos/proj";
  for (std::string rel : {"rendered/clip_001.mp4", "a b/c,d.mp4", "deep/er/x.ass"}) {
    auto abs = MediaPathToAbs(root, rel);
    ASSERT_TRUE(abs);
    EXPECT_EQ(MediaPath(root, *abs), rel);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tavrel::desktop
