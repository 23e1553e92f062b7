// Dynamic libraries on Windows: LoadLibraryExW with the library's own
// folder searched for what it needs (LOAD_WITH_ALTERED_SEARCH_PATH), never
// the current folder. Every import is bound at load, as RTLD_NOW does.
#include "os/library.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
namespace {

std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? win32::Narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

bool absolute(const std::string& p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.starts_with("\\\\");
}

}  // namespace

std::expected<Library, std::string> OpenLibrary(const std::string& path) {
  if (!absolute(path)) return std::unexpected("cannot open \"" + path + "\": not an absolute path");
  HMODULE m = ::LoadLibraryExW(win32::WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m) return std::unexpected("cannot open " + path + ": " + reason(::GetLastError()));
  return Library{reinterpret_cast<void*>(m), path};
}

std::expected<void*, std::string> LibrarySymbol(const Library& lib, const char* symbol) {
  FARPROC p = ::GetProcAddress(reinterpret_cast<HMODULE>(lib.handle), symbol);
  if (!p) return std::unexpected(lib.path + ": undefined symbol: " + symbol);
  return reinterpret_cast<void*>(p);
}

}  // namespace tavrel::os
