// The toolchain on Windows: discovery of ffmpeg.exe/ffprobe.exe pairs and
// installation from a ZIP archive of the real Windows tools, served over
// plain HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "os/system.hpp"
#include "support/support.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;

std::filesystem::path u8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string tool(const char* name) {
  auto found = process::LookPath(name);
  EXPECT_TRUE(found) << name;
  return found ? *found : std::string();
}

// A folder holding copies of the real ffmpeg.exe and ffprobe.exe.
void copyPair(const std::string& dir) {
  std::filesystem::create_directories(u8(dir));
  std::filesystem::copy_file(u8(tool("ffmpeg")), u8(dir) / "ffmpeg.exe");
  std::filesystem::copy_file(u8(tool("ffprobe")), u8(dir) / "ffprobe.exe");
}

TEST(WindowsDiscovery, ExeNamesInLocalFoldersAndOnTheSearchPath) {
  TempDir t;
  const std::string local = t.file("Tavrel \xC3\xB8/bin");
  copyPair(local);
  // A pair without the ending is no Windows pair.
  ASSERT_TRUE(fs::mkdirAll(t.file("plain")));
  writeFile(t.file("plain/ffmpeg"), "MZ");
  writeFile(t.file("plain/ffprobe"), "MZ");
  std::string a, b;
  EXPECT_FALSE(pairIn(t.file("plain"), "windows", &a, &b));
  ASSERT_TRUE(pairIn(local, "windows", &a, &b));
  EXPECT_EQ(a, fs::join(local, "ffmpeg.exe"));

  auto m = NewManager({t.file("managed"), {t.file("plain"), local}, "windows", "amd64", {}, {}, {}, std::nullopt});
  auto st = m->Status({});
  ASSERT_TRUE(st.Ready) << st.Reason;
  EXPECT_EQ(st.Source, "bundled");
  EXPECT_EQ(st.FFmpegPath, fs::join(local, "ffmpeg.exe"));
  EXPECT_EQ(st.FFprobePath, fs::join(local, "ffprobe.exe"));
  EXPECT_FALSE(st.Version.empty());

  // The search path: the system's lookup adds ".exe" to the bare names.
  ScopedSearchPath only(local);
  auto onPath = NewManager({t.file("managed"), {}, "windows", "amd64", {}, {}, {}, std::nullopt});
  st = onPath->Status({});
  ASSERT_TRUE(st.Ready) << st.Reason;
  EXPECT_EQ(st.Source, "path");
  EXPECT_TRUE(st.FFmpegPath.ends_with("ffmpeg.exe")) << st.FFmpegPath;
  EXPECT_TRUE(st.FFprobePath.ends_with("ffprobe.exe")) << st.FFprobePath;
}

TEST(WindowsDiscovery, BundledDirsLieBesideTheExecutable) {
  std::string exe;
  ASSERT_EQ(os::ExecutablePath(&exe), 0);
  const auto dir = u8(exe).parent_path();
  auto text = [](const std::filesystem::path& p) {
    auto s = p.lexically_normal().u8string();
    return std::string(s.begin(), s.end());
  };
  EXPECT_EQ(bundledDirs(), (std::vector<std::string>{text(dir / "bin"), text(dir.parent_path() / "Resources" / "bin")}));
}

TEST(WindowsDiscovery, ManagedDirLiesInTheRoamingApplicationData) {
  const char* roaming = std::getenv("APPDATA");
  ASSERT_NE(roaming, nullptr);
  auto dir = ManagedDir();
  ASSERT_TRUE(dir) << dir.error().message();
  std::string want = fs::join(fs::join(roaming, "tavrel"), "bin");
  EXPECT_EQ(*dir, want);
}

TEST(WindowsInstall, ZipOfTheWindowsToolsInstallsIntoTheManagedFolder) {
  TempDir t;
  auto bytes = [](const std::string& path) { return fs::readFile(path).value_or(""); };
  const std::string archive = makeZip({{"ffmpeg.exe", bytes(tool("ffmpeg"))},
                                       {"LICENSE.txt", "GPL"},
                                       {"ffprobe.exe", bytes(tool("ffprobe"))},
                                       {"ffmpeg", "not the Windows tool"}});
  testsupport::TestServer server;
  server.server().Get("/dl/9.0.2/ffmpeg-windows-x64.zip",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_content(archive, "application/zip"); });
  server.Start();
  const Release rel{"9.0.2", "windows", "x64", Sha256Hex(archive), int64_t(archive.size()), server.url("/dl/")};
  http::Options o;
  o.allowHTTP = true;  // loopback only, as dev builds allow
  o.redirects.mode = http::RedirectMode::Follow;
  const std::string managed = t.file("Application Data \xC3\xB8/tavrel/bin");
  auto m = NewManager({managed, {}, "windows", "amd64", {}, {}, std::make_shared<const http::Client>(o), rel});
  auto st = m->Install(Context::Background(), nullptr);
  ASSERT_TRUE(st) << st.error().message();
  const std::string target = fs::join(managed, "9.0.2-windows-x64");
  EXPECT_TRUE(st->Ready);
  EXPECT_EQ(st->Source, "managed");
  EXPECT_EQ(st->FFmpegPath, fs::join(target, "ffmpeg.exe"));
  EXPECT_EQ(st->FFprobePath, fs::join(target, "ffprobe.exe"));
  EXPECT_EQ(listDir(target), (std::vector<std::string>{"ffmpeg.exe", "ffprobe.exe"}));
  EXPECT_EQ(bytes(st->FFmpegPath), bytes(tool("ffmpeg")));
  // The next discovery finds the installed pair first.
  auto again = m->Status({});
  EXPECT_EQ(again.Source, "managed");
  EXPECT_EQ(again.FFmpegPath, st->FFmpegPath);
}

}  // namespace
}  // namespace tavrel::toolchain
