#include <cctype>

#include "base/fs.hpp"
#include "desktop/desktop.hpp"
#include "os/paths.hpp"

namespace tavrel::desktop {
namespace {

bool isBlank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string slashed(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool hasDriveLetter(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

}  // namespace

std::string cleanPath(std::string_view path) { return fs::cleanPath(path); }

Result<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  return fs::relPath(basePath, targPath);
}

std::string MediaPath(std::string_view root, std::string_view path) {
  if (isBlank(path)) return "";
  std::string cleaned = cleanPath(path);
  if (!isBlank(root)) {
    if (auto rel = relPath(root, cleaned)) {
      std::string r = slashed(*rel);
      if (r != "." && r != ".." && !r.starts_with("../")) return r;
    }
  }
  return slashed(cleaned);
}

Result<std::string> MediaPathToAbs(std::string_view root, std::string_view relIn) {
  if (isBlank(root)) return Fail(ErrMediaPathEscape);
  auto absolute = fs::absolutePath(root);
  if (!absolute) return Fail(ErrMediaPathEscape);
  const std::string& absRoot = *absolute;

  const std::string rel = slashed(std::string(relIn));
  if (rel.empty()) return Fail(ErrMediaPathEscape);
  if (rel.front() == '/' || hasDriveLetter(rel) || os::PathRootLength(rel) > 0) return Fail(ErrMediaPathEscape);
  for (auto el : splitSlash(rel))
    if (el == "..") return Fail(ErrMediaPathEscape);

  std::string joined = cleanPath(fs::join(absRoot, cleanPath(rel)));
  const std::string prefix = os::IsPathSeparator(absRoot.back()) ? absRoot : absRoot + os::PathSeparator();
  if (joined != absRoot && !joined.starts_with(prefix)) return Fail(ErrMediaPathEscape);
  return joined;
}

}  // namespace tavrel::desktop
