// Extraction of the tool pair from a ZIP archive, through libarchive. The
// archive is read twice: a first pass checks every entry from the central
// directory before anything is written, the second copies the two selected
// entries.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "os/locale.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {

namespace {

struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// A reader over a descriptor this program opened: the platform's open
// reads the UTF-8 path (libarchive's own would take it in the ANSI code
// page on Windows). The reader is freed before the descriptor is closed.
class archivePtr {
 public:
  archivePtr() = default;
  archivePtr(archivePtr&& o) noexcept : a_(std::move(o.a_)), fd_(std::exchange(o.fd_, -1)) {}
  archivePtr& operator=(archivePtr&&) = delete;
  ~archivePtr() {
    a_.reset();
    if (fd_ >= 0) os::Close(fd_);
  }
  struct archive* get() const { return a_.get(); }

 private:
  friend Result<archivePtr> openZip(const std::string& path);
  std::unique_ptr<struct archive, archiveCloser> a_;
  os::Fd fd_ = -1;
};

std::string archiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? std::string(trimSpace(msg)) : "unknown archive error";
}

Result<archivePtr> openZip(const std::string& path) {
  archivePtr a;
  a.a_.reset(archive_read_new());
  if (!a.get()) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening archive: out of memory"));
  // The seekable reader trusts the central directory, as every ZIP tool
  // that lists an archive does.
  archive_read_support_format_zip_seekable(a.get());
  a.fd_ = os::Open(path, os::kRead);
  if (a.fd_ < 0) {
    return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening archive: {}", fs::osError("open", path, errno).message()));
  }
  if (archive_read_open_fd(a.get(), a.fd_, ReadBufferBytes) != ARCHIVE_OK) {
    return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening archive: {}", archiveError(a.get())));
  }
  return a;
}

std::string entryName(struct archive_entry* e) {
  // Names are converted to the thread's character set (UTF-8 under
  // os::Utf8ThreadLocale); on Windows the UTF-8 accessor is the one that
  // holds every letter.
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  if (const char* n = archive_entry_pathname(e)) return n;
  return {};
}

// A plain file name at the archive's root.
bool plainName(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find("..") != std::string::npos) return false;
  return true;
}

struct selected {
  size_t index = 0;
  std::string name;
  int64_t declared = 0;
};

Result<void> extractFile(struct archive* a, const std::string& name, const std::string& dest) {
  os::Fd fd = os::Open(dest, os::kCreate | os::kExclusive | os::kWrite, 0755);
  if (fd < 0) {
    // Formatted in one step: a "%w" inside the path must stay text.
    Error cause = fs::osError("open", dest, errno);
    return Fail(errors::Wrap(cause, fmt::format("ffmpegsetup: creating {}: {}", dest, cause.message())));
  }
  constexpr int64_t limit = MaxEntryBytes + 1;
  int64_t copied = 0;
  std::optional<Error> copyErr;
  std::string buf(ReadBufferBytes, '\0');
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) {
      copyErr = errors::New(archiveError(a));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      int64_t w = os::Write(fd, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = fs::osError("write", dest, errno);
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    if (copyErr) break;
    copied += n;
  }
  const int closed = os::Close(fd);
  const int closeErrno = errno;
  if (copyErr) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: extracting {}: {}", name, copyErr->message()));
  if (closed != 0) {
    Error cause = fs::osError("close", dest, closeErrno);
    return Fail(errors::Wrap(cause, fmt::format("ffmpegsetup: closing {}: {}", dest, cause.message())));
  }
  if (copied >= limit) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: {} exceeds size limit", name));
  return {};
}

}  // namespace

Result<void> extractPair(const std::string& archivePath, const std::string& dir, std::string_view goos) {
  const os::Utf8ThreadLocale locale;
  const bool windows = goos == "windows";
  const std::string wanted[2] = {windows ? "ffmpeg.exe" : "ffmpeg", windows ? "ffprobe.exe" : "ffprobe"};

  std::vector<selected> picks;
  {
    auto a = TRY(openZip(archivePath));
    struct archive_entry* e = nullptr;
    for (size_t index = 0;; ++index) {
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening archive: {}", archiveError(a.get())));
      }
      const std::string name = entryName(e);
      if (!plainName(name)) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: unexpected entry {}", quote(name)));
      const auto type = archive_entry_filetype(e);
      if (type == AE_IFLNK || type == AE_IFDIR) {
        return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: unsupported entry {}", quote(name)));
      }
      for (const auto& w : wanted) {
        if (name != w) continue;
        for (const auto& p : picks) {
          if (p.name == name) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: duplicate entry {}", quote(name)));
        }
        picks.push_back({index, name, archive_entry_size_is_set(e) ? archive_entry_size(e) : 0});
      }
    }
  }
  for (const auto& w : wanted) {
    bool found = false;
    for (const auto& p : picks) found = found || p.name == w;
    if (!found) return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: missing {}", w));
  }

  if (auto r = fs::mkdirAll(dir, 0755); !r) {
    return Fail(errors::Wrapf(r.error(), "ffmpegsetup: creating extraction directory: %w"));
  }

  auto a = TRY(openZip(archivePath));
  struct archive_entry* e = nullptr;
  size_t index = 0;
  for (const auto& pick : picks) {
    if (pick.declared > MaxEntryBytes) {
      return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: {} expands to {} bytes", pick.name, pick.declared));
    }
    // Walk to the selected entry; the ones between are skipped unread.
    for (;;) {
      const int r = archive_read_next_header(a.get(), &e);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        std::string why = r == ARCHIVE_EOF ? "entry vanished" : archiveError(a.get());
        return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening {}: {}", pick.name, why));
      }
      if (index++ == pick.index) break;
    }
    if (entryName(e) != pick.name) {
      return Fail(errors::Wrapf(ErrUnsafeArchive, "%w: opening {}: entry changed", pick.name));
    }
    TRY(extractFile(a.get(), pick.name, fs::join(dir, pick.name)));
  }
  return {};
}

}  // namespace tavrel::toolchain
