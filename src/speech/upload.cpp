#include "speech/upload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "os/files.hpp"
#include "speech/wire.hpp"

namespace tavrel::speech {

namespace {

constexpr std::string_view bodyPrefix = "{\"audioBase64\":\"";
constexpr std::string_view bodySuffix = "\"}";
// A multiple of 3, so that only the last chunk carries Base64 padding.
constexpr size_t chunkBytes = 3 * 64 * 1024;

}  // namespace

uint64_t AudioBodyLength(uint64_t fileBytes) {
  const uint64_t n = std::min(fileBytes, MaxAudioBytes);
  // Base64 turns each started group of 3 bytes into 4 characters: 4 file bytes give (4 + 2) / 3 *
  // 4 = 8, plus 16 for the prefix and 2 for the suffix, 26 in all.
  return bodyPrefix.size() + (n + 2) / 3 * 4 + bodySuffix.size();
}

Result<std::unique_ptr<AudioStream>> AudioUpload::open() const {
  // The extracted audio is the program's own file: a link or a hard link
  // planted at its name (in a folder others may write) is never uploaded.
  os::FileInfo st;
  const int fd = TRY(fs::openRegular(path_, "open", &st, true));
  return std::unique_ptr<AudioStream>(
      new AudioStream(fd, path_, std::min(static_cast<uint64_t>(st.size), MaxAudioBytes), sent_));
}

AudioStream::AudioStream(os::Fd fd, std::string path, uint64_t fileBytes, std::function<void()> sent)
    : fd_(fd), path_(std::move(path)), fileBytes_(fileBytes), length_(AudioBodyLength(fileBytes)),
      sent_(std::move(sent)) {}

AudioStream::~AudioStream() { os::Close(fd_); }

Result<void> AudioStream::Rewind() {
  fileOffset_ = 0;
  stage_ = 0;
  pending_.clear();
  cursor_ = 0;
  told_ = false;
  return Ok();
}

// Fills `pending_` with the next piece of the body.
Result<void> AudioStream::refill() {
  pending_.clear();
  cursor_ = 0;
  switch (stage_) {
    case 0:
      pending_ = bodyPrefix;
      stage_ = fileBytes_ > 0 ? 1 : 2;
      return Ok();
    case 1: {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunkBytes, fileBytes_ - fileOffset_));
      std::string raw(want, '\0');
      size_t got = 0;
      while (got < want) {
        int64_t r = os::ReadAt(fd_, raw.data() + got, want - got, static_cast<int64_t>(fileOffset_ + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return Fail(fs::osError("read", path_, errno));
        }
        if (r == 0) return Fail(errors::New(fmt::format("read {}: file shrank while uploading", path_)));
        got += static_cast<size_t>(r);
      }
      fileOffset_ += want;
      pending_ = Base64Encode(raw);
      if (fileOffset_ == fileBytes_) stage_ = 2;
      return Ok();
    }
    case 2:
      pending_ = bodySuffix;
      stage_ = 3;
      return Ok();
    default:
      return Ok();
  }
}

Result<size_t> AudioStream::Read(char* buf, size_t n) {
  size_t out = 0;
  while (out < n) {
    if (cursor_ == pending_.size()) {
      if (stage_ == 3) break;
      TRY(refill());
      continue;
    }
    const size_t take = std::min(n - out, pending_.size() - cursor_);
    std::memcpy(buf + out, pending_.data() + cursor_, take);
    cursor_ += take;
    out += take;
  }
  if (stage_ == 3 && cursor_ == pending_.size() && !told_) {
    told_ = true;
    if (sent_) sent_();
  }
  return out;
}

}  // namespace tavrel::speech
