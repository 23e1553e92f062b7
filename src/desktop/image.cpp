#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "desktop/desktop.hpp"
#include "os/files.hpp"

namespace tavrel::desktop {
namespace {

std::string extensionOf(std::string_view path) {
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
  os::FileInfo st;
  if (os::Stat(path, &st) != 0)
    return Fail(errors::Wrapf(fs::osError("stat", path, errno), "system: stat {}: %w", path));
  auto readFailed = [&](Error e) { return Fail(errors::Wrapf(std::move(e), "system: read {}: %w", path)); };
  // Devices and FIFOs report size 0 and never end (or never start): only
  // regular files are images. The open does not wait for a FIFO's writer.
  if (st.kind != os::Kind::File) return readFailed(errors::Errorf("read {}: not a regular file", path));
  if (limit > 0 && static_cast<int64_t>(st.size) > limit) return Fail(ErrImageTooLarge);

  os::Fd fd = os::Open(path, os::kRead | os::kNonBlocking | os::kNoTerminal);
  if (fd < 0) return readFailed(fs::osError("open", path, errno));
  struct closer {
    os::Fd fd;
    ~closer() { os::Close(fd); }
  } guard{fd};
  if (os::StatOf(fd, &st) != 0) return readFailed(fs::osError("stat", path, errno));
  if (st.kind != os::Kind::File) return readFailed(errors::Errorf("read {}: not a regular file", path));

  // The file may grow after the check: never read past limit + 1 bytes.
  std::string bytes;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit > 0) {
      const uint64_t room = static_cast<uint64_t>(limit) + 1 - bytes.size();
      if (room == 0) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, room));
    }
    int64_t n = os::Read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailed(fs::osError("read", path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (limit > 0 && static_cast<int64_t>(bytes.size()) > limit) return Fail(ErrImageTooLarge);
  return "data:" + mimeForImage(path, bytes) + ";base64," + Base64Encode(bytes);
}

Result<std::string> ReadImageFile(const std::string& path) {
  auto url = ImageDataURL(path, PreviewImageLimit);
  if (!url) log::Warn("system: read image failed", {{"path", path}, {"err", url.error()}});
  return url;
}

}  // namespace tavrel::desktop
