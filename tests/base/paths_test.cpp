// Paths as text by the platform's rules, and the few helpers that take a
// path to the system (absolute form, removal of a tree). One table where
// both platforms agree, a table per platform where they do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "os/system.hpp"

namespace tavrel::fs {
namespace {

struct PathCase {
  std::string in, want;
};

// Rows for which both platforms give the same answer.
const PathCase kBaseBoth[] = {
    {"a/b", "b"}, {"a/b/", "b"}, {"a//b", "b"}, {"b", "b"}, {"", ""}, {"/", "/"}, {"/x", "x"},
};
const PathCase kDirBoth[] = {
    {"a/b", "a"}, {"a/b/", "a"}, {"b", "."}, {"", "."}, {"/", "/"}, {"/x", "/"}, {"/a/b", "/a"}, {"a/", "."},
};

#ifdef _WIN32
const PathCase kBase[] = {
    {"C:\\x\\y", "y"},       {"C:\\", "C:\\"},   {"C:", "C:"},        {"C:x", "x"},
    {"C:/x/y/", "y"},        {"a\\b/c", "c"},    {"\\\\srv\\share\\x", "x"},
    {"\\\\srv\\share\\", "\\\\srv\\share\\"},    {"\\\\?\\C:\\long\\name", "name"},
    {"\\\\?\\C:\\", "\\\\?\\C:\\"}, {"//", "//"},  // the start of a share
};
const PathCase kDir[] = {
    {"C:\\x", "C:\\"},
    {"C:\\x\\y", "C:\\x"},
    {"C:/x/y/", "C:/x"},
    {"C:x", "C:"},
    {"C:", "C:"},
    {"C:\\", "C:\\"},
    {"\\x", "\\"},
    {"a\\b", "a"},
    {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
    {"\\\\srv\\share", "\\\\srv\\share"},
    {"//srv/share/x/y", "//srv/share/x"},
    {"\\\\?\\C:\\x", "\\\\?\\C:\\"},
    {"\\\\?\\UNC\\srv\\share\\x\\y", "\\\\?\\UNC\\srv\\share\\x"},
    {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\"},
};
const PathCase kClean[] = {
    {"C:/out/../x", "C:\\x"},
    {"C:\\..", "C:\\"},
    {"C:", "C:."},
    {"C:a\\..\\..", "C:.."},
    {"c:\\A\\.\\b\\", "c:\\A\\b"},
    {"a/b\\c", "a\\b\\c"},
    {"/x//y", "\\x\\y"},
    {"\\\\srv\\share\\a\\..\\..", "\\\\srv\\share\\"},
    {"//srv/share/a", "\\\\srv\\share\\a"},
    {"\\\\srv\\share", "\\\\srv\\share"},
    {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
    {"..\\a/../..", "..\\.."},
};
#else
const PathCase kBase[] = {
    {"a\\b", "a\\b"}, {"C:\\x", "C:\\x"}, {"C:", "C:"}, {"///x", "x"}, {"//", "/"},
};
const PathCase kDir[] = {
    {"C:\\x", "."}, {"//a", "/"}, {"/a//b", "/a/"}, {"a\\b", "."},
};
const PathCase kClean[] = {
    {"a\\..\\b", "a\\..\\b"}, {"C:/out/../x", "C:/x"}, {"//x//y/..", "/x"}, {"/..", "/"}, {"../a/..", ".."},
};
#endif

TEST(FsPaths, BaseAndDirNames) {
  for (const auto& c : kBaseBoth) EXPECT_EQ(baseName(c.in), c.want) << c.in;
  for (const auto& c : kBase) EXPECT_EQ(baseName(c.in), c.want) << c.in;
  for (const auto& c : kDirBoth) EXPECT_EQ(dirName(c.in), c.want) << c.in;
  for (const auto& c : kDir) EXPECT_EQ(dirName(c.in), c.want) << c.in;
}

TEST(FsPaths, Join) {
  const std::string sep(1, os::PathSeparator());
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"a", "b", "a" + sep + "b"}, {"a/", "b", "a/b"}, {"a/", "/b", "a/b"}, {"", "b", "b"}, {"a", "", "a"},
      {"/", "x", "/x"},
#ifdef _WIN32
      {"C:\\x", "y", "C:\\x\\y"}, {"C:\\", "y", "C:\\y"}, {"C:", "y", "C:y"}, {"C:/x/", "\\y", "C:/x/y"},
      {"\\\\srv\\share", "x", "\\\\srv\\share\\x"}, {"a\\", "\\\\b", "a\\b"},
#else
      {"a\\", "b", "a\\/b"}, {"a", "\\b", "a/\\b"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(FsPaths, AbsoluteAndClean) {
#ifdef _WIN32
  for (const char* p : {"C:\\x", "c:/x", "C:\\", "\\\\srv\\share\\x", "//srv/share", "\\\\?\\C:\\x",
                        "\\\\?\\UNC\\srv\\share\\x"})
    EXPECT_TRUE(isAbs(p)) << p;
  for (const char* p : {"C:", "C:x", "\\x", "/x", "x", "", ".\\x"}) EXPECT_FALSE(isAbs(p)) << p;
#else
  EXPECT_TRUE(isAbs("/x"));
  for (const char* p : {"C:\\x", "c:/x", "\\\\srv\\share\\x", "x", ""}) EXPECT_FALSE(isAbs(p)) << p;
#endif
  for (const auto& c : kClean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(FsPaths, RelativePathsByThePlatformsRules) {
  struct Case {
    std::string base, target, want;  // want "" = refused
  } cases[] = {
      {"a", "a/b/c", "b/c"},
      {"a/b", "a/c", "../c"},
      {"/out", "/x", "../x"},
      {"/a", "b", ""},
      {"../a", "b", ""},
#ifdef _WIN32
      {"C:\\out", "C:\\out\\rendered\\clip_001.mp4", "rendered\\clip_001.mp4"},
      {"C:\\Out", "c:/out/x", "x"},  // names compare without regard to case
      {"C:\\out", "C:\\outside\\x", "..\\outside\\x"},
      {"C:\\out", "D:\\video.mp4", ""},
      {"C:\\out", "C:out\\x", ""},
      {"\\\\srv\\share\\a", "\\\\SRV\\share\\a\\b", "b"},
      {"\\\\srv\\share\\a", "\\\\srv\\other\\a", ""},
#else
      {"/A", "/a/x", "../a/x"},  // names compare byte for byte
#endif
  };
  for (auto c : cases) {
    for (char& ch : c.want)
      if (ch == '/') ch = os::PathSeparator();
    auto r = relPath(c.base, c.target);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.base << " | " << c.target << " -> " << *r;
      EXPECT_EQ(r.error().message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r) << c.base << " | " << c.target << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " | " << c.target;
    }
  }
}

// A fresh folder under the temporary folder, removed at the end.
class PathFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = join(os::TempFolder(), "fs-paths-XXXXXX");
    ASSERT_EQ(os::MakeTempFolder(pattern), 0);
    root_ = pattern;
  }
  void TearDown() override { (void)removeAll(root_); }
  std::string root_;
};

// Names beyond ASCII are UTF-8 inside the program: the absolute form and
// the removal of a tree keep them (a narrow std::filesystem path of the
// Windows C runtime would read them in the ANSI code page).
TEST_F(PathFiles, AbsoluteFormAndRemovalKeepNamesBeyondAscii) {
  // "prosjekt-æøå-дЁ": the second byte of "Ё" has no place in an ANSI code page.
  const std::string name = "prosjekt-\xc3\xa6\xc3\xb8\xc3\xa5-\xd0\xb4\xd0\x81";
  const std::string dir = join(root_, name);
  ASSERT_TRUE(mkdirAll(join(join(dir, "sub"), "deeper")));
  const os::Fd fd = os::Open(join(dir, "sub/f.txt"), os::kWrite | os::kCreate, 0444);  // read-only
  ASSERT_GE(fd, 0);
  os::Close(fd);

  auto abs = absolutePath(dir);
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_TRUE(isAbs(*abs)) << *abs;
  EXPECT_EQ(baseName(*abs), name);
  EXPECT_TRUE(isDir(*abs));
  auto dot = absolutePath(join(dir, "sub/../."));
  ASSERT_TRUE(dot);
  EXPECT_EQ(*dot, *abs);

  ASSERT_TRUE(removeAll(dir)) << "a tree with a read-only file goes whole";
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(removeAll(dir)) << "a missing path is success";
}

}  // namespace
}  // namespace tavrel::fs
