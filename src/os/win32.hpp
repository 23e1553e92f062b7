// What the Win32 sources of the platform room share (never included
// outside src/os/*_win32.cpp): UTF-8 <-> UTF-16 at the system's edge, long
// paths, and the one mapping of Win32 error codes to <cerrno> numbers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace tavrel::os::win32 {

// UTF-8 (the program's own text) to UTF-16 (every …W call) and back.
// Invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// `path` as a …W call takes it. A path of MAX_PATH - 12 characters or more
// (the limit of CreateDirectoryW) is made absolute and normalized and gets
// the "\\?\" (or "\\?\UNC\") prefix, so it is not cut at 260 characters;
// a shorter one is passed as it is ("/" and "\" both separate).
std::wstring WidePath(std::string_view path);
// A path the system handed back without its "\\?\" prefix when the rest
// fits within MAX_PATH (what users and messages expect).
std::string NarrowPath(std::wstring_view path);

// The <cerrno> number for a Win32 error code.
int ErrnoOf(DWORD code);
// Sets errno from GetLastError() (or `code`) and returns -1: the room's
// failure (src/os/README).
int Fail();
int Fail(DWORD code);

// The Win32 handle behind a C runtime descriptor, or INVALID_HANDLE_VALUE
// (errno EBADF) for one that is not open.
HANDLE HandleOf(int fd);
// A C runtime descriptor that owns `h` (closing the descriptor closes
// `h`), or -1 with errno (`h` then closed).
int DescriptorOf(HANDLE h, int crtFlags);

// Nanoseconds since 1970 for a FILETIME-style count of 100 ns since 1601.
inline long long UnixNs(long long fileTime) { return (fileTime - 116444736000000000LL) * 100; }

}  // namespace tavrel::os::win32
