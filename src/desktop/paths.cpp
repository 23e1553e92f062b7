#include <cctype>
#include <filesystem>

#include "desktop/desktop.hpp"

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

// Elements of a cleaned path (no empty, "." or inner ".." elements).
std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned == "/") return out;
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  return splitSlash(cleaned);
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

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t fixed = 0;  // leading ".." elements of a relative path, never removed
  for (auto el : splitSlash(path)) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (out.size() > fixed) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        ++fixed;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) return ".";
  return s;
}

Result<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (base == targ) return std::string(".");
  const bool baseRooted = base.front() == '/', targRooted = targ.front() == '/';
  if (baseRooted != targRooted)
    return Fail(errors::New("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath)));
  auto b = elements(base), t = elements(targ);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  if (k < b.size() && b[k] == "..")
    return Fail(errors::New("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath)));
  std::string out;
  for (size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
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
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) return Fail(ErrMediaPathEscape);
  const std::string absRoot = cleanPath(absolute.string());

  const std::string rel = slashed(std::string(relIn));
  if (rel.empty()) return Fail(ErrMediaPathEscape);
  if (rel.front() == '/' || hasDriveLetter(rel)) return Fail(ErrMediaPathEscape);
  for (auto el : splitSlash(rel))
    if (el == "..") return Fail(ErrMediaPathEscape);

  std::string joined = cleanPath(absRoot + "/" + cleanPath(rel));
  const std::string prefix = absRoot == "/" ? absRoot : absRoot + "/";
  if (joined != absRoot && !joined.starts_with(prefix)) return Fail(ErrMediaPathEscape);
  return joined;
}

}  // namespace tavrel::desktop
