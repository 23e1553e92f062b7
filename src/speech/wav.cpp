#include "speech/wav.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs.hpp"
#include "os/files.hpp"

namespace tavrel::speech {

Audio::Audio(Audio&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), size_(o.size_) {}

Audio& Audio::operator=(Audio&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) os::Close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    size_ = o.size_;
  }
  return *this;
}

Audio::~Audio() {
  if (fd_ >= 0) os::Close(fd_);
}

Result<void> Audio::Close() {
  if (fd_ < 0) return Fail(errors::New("invalid argument"));
  int fd = std::exchange(fd_, -1);
  if (os::Close(fd) != 0) return Fail(fs::osError("close", "audio", errno));
  return Ok();
}

namespace {

uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift, since a top byte of 0x80 or more would not fit a signed
  // int. The bytes 80 3E 00 00 give 0x3E80 = 16000.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads exactly `n` bytes at `off`; a short read is "unexpected EOF".
Result<void> readAt(os::Fd fd, const std::string& path, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    int64_t r = os::ReadAt(fd, p + got, n - got, static_cast<int64_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::osError("read", path, errno));
    }
    if (r == 0) return Fail(errors::New("unexpected EOF"));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Error chunkError(const char* what) { return errors::New(std::string("stt chunk: ") + what); }

}  // namespace

Result<Audio> Open(const std::string& path) {
  // Only the program's own file: a FIFO in its place does not block, and a
  // link or a hard link planted at its name is refused (see fs::openRegular).
  os::FileInfo st;
  auto opened = fs::openRegular(path, "open", &st, true);
  if (!opened) return Fail(errors::Wrapf(opened.error(), "stt chunk: %w"));
  const int fd = *opened;
  Audio guard(fd, 0, 0);  // closes the file on every failure below
  const auto fileSize = static_cast<uint64_t>(st.size);
  if (fileSize == 0) return Fail(errors::Wrapf(ErrAudioEmpty, "stt chunk: %w"));

  unsigned char head[12];
  if (fileSize < 12 || !readAt(fd, path, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return Fail(chunkError("expected RIFF WAV"));
  const uint64_t riff = le32(head + 4);
  if (fileSize < riff + 8 || riff < 4) return Fail(chunkError("truncated RIFF"));

  bool formatOK = false;
  uint64_t dataOffset = 0, dataSize = 0;
  uint64_t pos = 12;
  while (pos + 8 <= riff + 8) {
    unsigned char hdr[8];
    if (auto r = readAt(fd, path, hdr, 8, pos); !r) return Fail(errors::Wrapf(r.error(), "stt chunk: WAV header: %w"));
    const uint64_t size = le32(hdr + 4);
    if (size > riff - pos) return Fail(chunkError("truncated WAV chunk"));
    if (std::memcmp(hdr, "data", 4) == 0) {
      if (dataSize > 0) return Fail(chunkError("multiple WAV data chunks unsupported"));
      dataOffset = pos + 8;
      dataSize = size;
    } else if (std::memcmp(hdr, "fmt ", 4) == 0) {
      if (size < 16) return Fail(chunkError("short WAV format"));
      unsigned char f[16];
      TRY(readAt(fd, path, f, 16, pos + 8));
      formatOK = le16(f) == 1 && le16(f + 2) == 1 && le32(f + 4) == 16000 && le32(f + 8) == 32000 &&
                 le16(f + 12) == 2 && le16(f + 14) == 16;
    }
    pos += 8 + size + (size & 1);
  }
  if (!formatOK) return Fail(chunkError("expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio"));
  if (dataSize == 0) return Fail(errors::Wrapf(ErrAudioEmpty, "stt chunk: %w"));
  if (dataSize % 2 != 0) return Fail(chunkError("incomplete PCM sample"));
  guard.offset_ = dataOffset;
  guard.size_ = dataSize;
  return guard;
}

Result<int64_t> Validate(const std::string& path) {
  Audio audio = TRY(Open(path));
  const int64_t ms = audio.Duration();
  // Closed explicitly so that a close error is reported; the destructor would drop it.
  TRY(audio.Close());
  return ms;
}

}  // namespace tavrel::speech
