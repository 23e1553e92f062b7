// Windows path rules: "\" and "/" separate; drives, shares and "\\?\"
// paths are roots; names compare as NTFS compares them.
#include "os/paths.hpp"

#include <cerrno>

#include "os/win32.hpp"

namespace tavrel::os {
namespace {

bool isDriveAt(std::string_view p, size_t i) {
  return p.size() >= i + 2 && p[i + 1] == ':' &&
         ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z'));
}

// The end of the name that starts at `i` (the next separator or the end).
size_t nameEnd(std::string_view p, size_t i) {
  while (i < p.size() && !IsPathSeparator(p[i])) ++i;
  return i;
}

// "server\share" from `i` on, with the separator after it when there is
// one; the whole rest when the share name is missing.
size_t shareEnd(std::string_view p, size_t i) {
  const size_t server = nameEnd(p, i);
  if (server == i || server >= p.size()) return p.size();
  const size_t share = nameEnd(p, server + 1);
  if (share == server + 1) return p.size();
  return share < p.size() ? share + 1 : share;
}

}  // namespace

char PathSeparator() { return '\\'; }
bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t PathRootLength(std::string_view p) {
  if (isDriveAt(p, 0)) return p.size() > 2 && IsPathSeparator(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsPathSeparator(p[0]) && IsPathSeparator(p[1])) {
    // "\\?\..." and "\\.\...": the system's own namespaces.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsPathSeparator(p[3])) {
      if (p.size() >= 8 && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
          (p[6] == 'C' || p[6] == 'c') && IsPathSeparator(p[7]))
        return shareEnd(p, 8);
      if (isDriveAt(p, 4)) return p.size() > 6 && IsPathSeparator(p[6]) ? 7 : 6;
      const size_t device = nameEnd(p, 4);
      return device < p.size() ? device + 1 : device;
    }
    return shareEnd(p, 2);
  }
  return !p.empty() && IsPathSeparator(p[0]) ? 1 : 0;
}

bool IsAbsolutePath(std::string_view p) {
  const size_t root = PathRootLength(p);
  if (root >= 3 && isDriveAt(p, 0)) return true;
  return root >= 2 && IsPathSeparator(p[0]) && IsPathSeparator(p[1]);
}

bool SamePathName(std::string_view a, std::string_view b) {
  std::wstring wa = win32::Wide(a), wb = win32::Wide(b);
  for (auto* w : {&wa, &wb})
    for (auto& c : *w)
      if (c == L'/') c = L'\\';
  if (wa.size() != wb.size()) return false;
  if (wa.empty()) return true;
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

int AbsolutePath(const std::string& path, std::string* out) {
  const std::wstring w = win32::WidePath(path.empty() ? std::string(".") : path);
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return win32::Fail();
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0) return win32::Fail();
  if (n >= full.size()) return win32::Fail(ERROR_BUFFER_OVERFLOW);  // the current folder changed meanwhile
  full.resize(n);
  *out = win32::NarrowPath(full);
  return 0;
}

}  // namespace tavrel::os
