#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "system/system.hpp"

namespace tavrel::system {
namespace {

std::string extensionOf(std::string_view path) {
  // Scans backwards and stops at a slash, so a dot in a folder name does not count: "a.d/pic"
  // gives "", "a.d/pic.PNG" gives ".png".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') {
      std::string ext(path.substr(i - 1));
      for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return ext;
    }
  }
  return "";
}

}  // namespace

std::string sniffImageMIME(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its size, which varies, so they are left out of the
  // comparison.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  return "";
}

std::string mimeForImage(std::string_view path, std::string_view bytes) {
  if (auto sniffed = sniffImageMIME(bytes); !sniffed.empty()) return sniffed;
  std::string ext = extensionOf(path);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  return "image/png";
}

Result<std::string> ImageDataURL(const std::string& path, int64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Fail(errors::Wrapf(fs::osError("stat", path, errno), "system: stat {}: %w", path));
  if (limit > 0 && static_cast<int64_t>(st.st_size) > limit) return Fail(ErrImageTooLarge);
  auto bytes = fs::readFile(path);
  if (!bytes) return Fail(errors::Wrapf(bytes.error(), "system: read {}: %w", path));
  return "data:" + mimeForImage(path, *bytes) + ";base64," + Base64Encode(*bytes);
}

Result<std::string> ReadImageFile(const std::string& path) {
  auto url = ImageDataURL(path, PreviewImageLimit);
  if (!url) log::Warn("system: read image failed", {{"path", path}, {"err", url.error()}});
  return url;
}

}  // namespace tavrel::system
