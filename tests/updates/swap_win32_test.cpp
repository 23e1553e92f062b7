// The swap on Windows, where a program file that some process runs can be
// renamed but neither replaced nor removed: while another instance of the
// installed program runs, the old version stages a newer one (from a local
// file, see swap_local_app.cpp), installs it and exits; the helper puts the
// new file in place, starts it with its arguments, and removes the old
// file once that instance has ended. Also: update requests name the
// platform "windows" and the architecture "amd64".
#include <gtest/gtest.h>

#include <winsock2.h>  // before windows.h, as cpp-httplib (support.hpp) wants
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/service_updater.hpp"
#include "base/fs.hpp"
#include "net/http_client.hpp"
#include "os/process.hpp"
#include "support/support.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {
namespace {

using namespace std::chrono_literals;

std::wstring wide(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  w.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                                     static_cast<int>(w.size()))));
  return w;
}

// Starts `args` (the program first) with the standard handles of the test.
HANDLE start(const std::vector<std::string>& args) {
  std::wstring cmd = wide(os::QuoteCommandLine(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wide(args[0]).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The exit status of `p` within `limit`, or -1.
int waitFor(HANDLE p, std::chrono::milliseconds limit) {
  if (::WaitForSingleObject(p, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(p, &code);
  return static_cast<int>(code);
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SwapWin32, AProgramInUseIsRenamedAsideReplacedAndRemovedOnceFree) {
  testsupport::TempDir tmp("swap-win32");
  const std::string install = tmp.file("inst all");
  std::filesystem::create_directories(install);
  const std::string target = install + "\\tavrel.exe";
  std::filesystem::copy_file(SWAP_APP_PATH, target);
  // The new version: the same program with bytes after its image, so that
  // the installed file shows which one it is.
  std::string fresh = fs::readFile(SWAP_APP_PATH).value();
  fresh += "\nversion 1.4.0\n";
  const std::string release = tmp.file("release.exe");
  std::filesystem::copy_file(SWAP_APP_PATH, release);
  {
    FILE* f = std::fopen(release.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("\nversion 1.4.0\n", f);
    std::fclose(f);
  }
  const std::string marker = tmp.file("marker");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVREL_SWAP_MARKER", wide(marker).c_str()));

  // Another instance of the installed program runs throughout the swap.
  HANDLE holder = start({target, "--hold", "6000"});
  ASSERT_NE(holder, nullptr);
  std::this_thread::sleep_for(300ms);
  HANDLE old = start({target, release, tmp.file("staging")});
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(waitFor(old, 60s), 0) << "the old version must stage, install and exit";
  ::CloseHandle(old);

  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker)) << "the new version did not run";
  EXPECT_EQ(::WaitForSingleObject(holder, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the other instance ended before the swap: nothing was in use";
  EXPECT_EQ(fs::readFile(marker).value(), "--after-update\ntwo wørds, два слова\n-x\n");
  EXPECT_EQ(fs::readFile(target).value(), fresh);

  // Once the other instance has ended, only the new file is left.
  EXPECT_EQ(waitFor(holder, 30s), 0);
  ::CloseHandle(holder);
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names = namesIn(install);
    if (names.size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(names, std::set<std::string>{"tavrel.exe"});
}

TEST(UpdateRequest, NamesWindowsAndAmd64) {
  EXPECT_EQ(app::HostPlatform(), "windows");
  EXPECT_EQ(app::HostArch(), "amd64");
  ManifestReader r("https://h:1/update/{{platform}}/{{arch}}/manifest.json", "stable", http::Client());
  EXPECT_EQ(r.RequestURL({"1.3.0", app::HostPlatform(), app::HostArch()}).value(),
            "https://h:1/update/windows/amd64/manifest.json?channel=stable&version=1.3.0");
}

}  // namespace
}  // namespace tavrel::updates
