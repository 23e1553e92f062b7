// What the test suites need the same way on both platforms.
//
// - setenv/unsetenv under their POSIX names on Windows too, over UTF-8:
//   _wputenv_s sets the process's environment, which the program reads.
// - TAVREL_POSIX_ONLY(reason): a test that needs what Windows lacks (shell
//   scripts as tools, symbolic links, FIFOs, POSIX modes) is skipped there,
//   with the reason.
#pragma once

#include <stdlib.h>

#ifdef _WIN32
#include <filesystem>
#include <string>

inline std::wstring envWide(const char* s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s))).wstring();
}
inline int setenv(const char* name, const char* value, int) {
  return ::_wputenv_s(envWide(name).c_str(), envWide(value).c_str());
}
inline int unsetenv(const char* name) { return ::_wputenv_s(envWide(name).c_str(), L""); }
#define TAVREL_POSIX_ONLY(reason) GTEST_SKIP() << (reason)
#else
#define TAVREL_POSIX_ONLY(reason) (void)0
#endif
