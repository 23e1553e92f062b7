// The local check of the one audio format the service accepts: a RIFF WAV
// file of 16 kHz mono 16-bit PCM with exactly one non-empty "data" chunk.
// Only chunk headers and the 16 format bytes are read.
//
//   auto audio = TRY(speech::Open(path));
//   int64_t ms = audio.Duration();
//
// Every error begins with "stt chunk: " (except a failed read of the format
// bytes, which is returned as it is). Thread safety: an Audio is used by one
// thread at a time; Open and Validate may run concurrently.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "os/files.hpp"

namespace tavrel::speech {

// The cause of "stt chunk: audio is missing or empty".
inline const Error ErrAudioEmpty = errors::New("audio is missing or empty");

// A checked WAV file, open for reading. Closes itself when destroyed.
class Audio {
 public:
  Audio() = default;
  Audio(os::Fd fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  Audio(Audio&& o) noexcept;
  Audio& operator=(Audio&& o) noexcept;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  ~Audio();

  int fd() const { return fd_; }
  // Byte position of the first sample and length of the samples in bytes.
  uint64_t Offset() const { return offset_; }
  uint64_t Size() const { return size_; }
  // Length in whole milliseconds, rounded up (32 bytes per millisecond).
  int64_t Duration() const { return static_cast<int64_t>((size_ + 31) / 32); }

  // Closes the file; an Audio without one gives "invalid argument".
  Result<void> Close();

 private:
  friend Result<Audio> Open(const std::string& path);
  os::Fd fd_ = os::kNoFd;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

Result<Audio> Open(const std::string& path);
// Opens, takes the duration in milliseconds and closes.
Result<int64_t> Validate(const std::string& path);

}  // namespace tavrel::speech
