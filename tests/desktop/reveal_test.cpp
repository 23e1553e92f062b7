#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

using Args = std::vector<std::string>;

// Points PATH at a folder holding only the named fake programs.
class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system-reveal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_.c_str(), 1);
    (void)fs::removeAll(dir_);
  }
  void tool(const std::string& name) {
    std::string p = dir_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  std::string dir_, saved_;
};

TEST_F(Reveal, ShowItemsThroughGdbusThenFolderFallback) {
  tool("gdbus");
  tool("dbus-send");
  tool("xdg-open");
  auto cmds = RevealCommands("/home/u/My Clips/it's,here/clip_001.mp4");
  ASSERT_EQ(cmds.size(), 2u);
  const std::string uri = "file:///home/u/My%20Clips/it%27s%2Chere/clip_001.mp4";
  EXPECT_EQ(cmds[0], (Args{dir_ + "/gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                           "--object-path", "/org/freedesktop/FileManager1", "--method",
                           "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"}));
  EXPECT_EQ(cmds[1], (Args{dir_ + "/xdg-open", "/home/u/My Clips/it's,here"}));
  EXPECT_EQ(RevealCommand("/a/b"), cmds[0].size() ? RevealCommands("/a/b")[0] : Args{});
}

TEST_F(Reveal, DbusSendWhenNoGdbusAndFolderOnlyWithoutBusTools) {
  tool("dbus-send");
  auto cmds = RevealCommands("/out/x y.mp4");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (Args{dir_ + "/dbus-send", "--session", "--print-reply", "--type=method_call",
                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems", "array:string:file:///out/x%20y.mp4",
                           "string:"}));
  EXPECT_EQ(cmds[1], (Args{"xdg-open", "/out"}));

  ::unlink((dir_ + "/dbus-send").c_str());
  EXPECT_EQ(RevealCommands("/out/x.mp4"), (std::vector<Args>{{"xdg-open", "/out"}}));
}

TEST_F(Reveal, RelativePathIsMadeAbsoluteSoNoArgumentLooksLikeAnOption) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto cmds = RevealCommands("-rf/../--help/clip.mp4");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0][1], cleanPath(std::string(cwd) + "/--help"));
}

TEST_F(Reveal, RunsCommandsInOrderUntilOneSucceeds) {
  tool("gdbus");
  std::vector<std::string> ran;
  auto ok = desktop::Reveal("/out/a.mp4", [&](const Args& a) -> Result<void> {
    ran.push_back(fs::baseName(a[0]));
    if (ran.size() == 1) return Fail(errors::New("no file manager on the bus"));
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(ran, (std::vector<std::string>{"gdbus", "xdg-open"}));

  ran.clear();
  auto first = desktop::Reveal("/out/a.mp4", [&](const Args& a) -> Result<void> {
    ran.push_back(fs::baseName(a[0]));
    return {};
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(ran, (std::vector<std::string>{"gdbus"}));

  auto all = desktop::Reveal("/out/a.mp4", [&](const Args& a) -> Result<void> {
    return Fail(errors::New("failed: " + fs::baseName(a[0])));
  });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "system: no file manager was found: failed: xdg-open");
}

// The bus commands really reach a session bus: on a private bus without a
// file manager, gdbus and dbus-send both accept their options (dbus-send
// also its typed arguments), send the call and get "service unknown" back;
// a wrong option or argument type fails before anything is sent.
TEST(RevealOnBus, ShowItemsCallIsWellFormed) {
  auto runSession = process::LookPath("dbus-run-session");
  if (!runSession) GTEST_SKIP() << "no dbus-run-session";
  const std::string path = "/tmp/it's, a \"clip\" [1].mp4";
  for (const char* tool : {"gdbus", "dbus-send"}) {
    auto bin = process::LookPath(tool);
    if (!bin) continue;
    char tmpl[] = "/tmp/system-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ::symlink(bin->c_str(), (dir + "/" + tool).c_str());
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", dir.c_str(), 1);
    auto cmds = RevealCommands(path);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(cmds.size(), 2u);
    process::Command cmd{{*runSession, "--"}, ""};
    cmd.args.insert(cmd.args.end(), cmds[0].begin(), cmds[0].end());
    std::string out;
    process::Exit ex = process::RunCollect(Context::Background(), cmd, &out);
    EXPECT_TRUE(ex.started);
    EXPECT_NE(ex.code, 0);
    EXPECT_NE(ex.stderrTail.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << tool << ": " << ex.stderrTail;
    (void)fs::removeAll(dir);
  }
}

}  // namespace
}  // namespace tavrel::desktop
