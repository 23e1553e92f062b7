// Windows answers about the user, the machine and the program. Known
// folders come from the shell (SHGetKnownFolderPath): configuration in the
// roaming application data, data and cache in the local one.
#include "os/win32.hpp"  // windows.h first: the headers below need its types

#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "os/system.hpp"

namespace tavrel::os {
using namespace win32;
namespace {

std::string knownFolder(REFKNOWNFOLDERID id, const char* below = nullptr) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = Narrow(p);
  ::CoTaskMemFree(p);
  if (!out.empty() && below) out += below;
  return out;
}

std::wstring modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool endsWithNoCase(std::string_view s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = s[s.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

bool absolutePath(std::string_view p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.starts_with("\\\\");
}

}  // namespace

std::string HomeFolder() { return knownFolder(FOLDERID_Profile); }
std::string ConfigFolder() { return knownFolder(FOLDERID_RoamingAppData); }
std::string DataFolder() { return knownFolder(FOLDERID_LocalAppData); }
std::string CacheFolder() { return knownFolder(FOLDERID_LocalAppData); }

// Windows keeps no per-user runtime folder ($XDG_RUNTIME_DIR): "", and the
// callers fall back to their own folder under the data folder.
std::string RuntimeFolder() { return ""; }

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return Narrow(w);
}

// Windows has no name that keeps reaching a replaced program file: the
// module's path, which the updater copies before it replaces the file.
std::string_view SelfExecutableFile() {
  static const std::string self = NarrowPath(modulePath());
  return self;
}

int ExecutablePath(std::string* out) {
  const std::wstring p = modulePath();
  if (p.empty()) return Fail();
  return RealPath(NarrowPath(p), out);
}

// Windows runs a file by its ending: a regular file named ".exe" or ".com"
// is a program (execute rights are an access list the system checks at
// the start).
bool IsExecutableFile(const std::string& p) {
  if (!endsWithNoCase(p, ".exe") && !endsWithNoCase(p, ".com")) return false;
  const DWORD a = ::GetFileAttributesW(WidePath(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The absolute folders of %PATH% (";"-separated, quotes removed) in order;
// a name without ".exe" or ".com" is tried with ".exe" then ".com". The
// current folder is never searched (Windows itself would search it first).
std::optional<std::string> FindOnSearchPath(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring wpath(n, L'\0');
  if (n > 0) wpath.resize(::GetEnvironmentVariableW(L"PATH", wpath.data(), n));
  const std::string path = Narrow(wpath);
  std::vector<std::string> names;
  if (endsWithNoCase(name, ".exe") || endsWithNoCase(name, ".com")) names.emplace_back(name);
  else names = {std::string(name) + ".exe", std::string(name) + ".com"};
  std::string_view rest = path;
  for (;;) {
    const size_t semi = rest.find(';');
    std::string dir(rest.substr(0, semi));
    std::erase(dir, '"');
    if (absolutePath(dir)) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      for (const auto& nm : names)
        if (IsExecutableFile(dir + nm)) return dir + nm;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Windows names users by security identifiers, not numbers: 0 for both.
uint64_t UserId() { return 0; }
uint64_t EffectiveUserId() { return 0; }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

std::string_view PlatformName() { return "windows"; }

// The processor as the kernel reports it, in the Linux names.
std::string MachineName() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "i686";
    default: return "";
  }
}

bool UtcCalendar(std::time_t t, std::tm* out) { return ::gmtime_s(out, &t) == 0; }
bool LocalCalendar(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }
std::time_t UtcSeconds(std::tm tm) { return ::_mkgmtime(&tm); }

void SecureWipe(void* buf, size_t n) { SecureZeroMemory(buf, n); }

bool SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

size_t UsableProcessors() {
  DWORD_PTR mine = 0, all = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &all) && mine != 0)
    return static_cast<size_t>(std::popcount(static_cast<uint64_t>(mine)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tavrel::os
