// The transcription request body, {"audioBase64":"<Base64 of the file>"},
// produced on the fly from the WAV file: the body is never held whole in
// memory, only one chunk of the file and its encoding at a time.
//
//   AudioUpload body{path};
//   auto stream = TRY(body.open());   // a fresh stream from the first byte
//   while (size_t n = TRY(stream->Read(buf, sizeof buf))) send(buf, n);
//
// Each open() (and each Rewind) starts again from the file's first byte, so
// a retried request sends the whole file again. Thread safety: an
// AudioStream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "os/files.hpp"

namespace tavrel::speech {

class AudioStream {
 public:
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Up to `n` bytes of the body into `buf`; 0 once it is complete. A file
  // that turns out shorter than it was when opened is an error.
  Result<size_t> Read(char* buf, size_t n);
  // Back to the first byte of the body.
  Result<void> Rewind();
  // The whole body's length in bytes, fixed when the stream was opened.
  uint64_t Length() const { return length_; }

 private:
  friend class AudioUpload;
  AudioStream(os::Fd fd, std::string path, uint64_t fileBytes, std::function<void()> sent);
  Result<void> refill();

  os::Fd fd_;
  std::string path_;
  uint64_t fileBytes_;  // bytes of the file that are sent
  uint64_t length_;
  uint64_t fileOffset_ = 0;
  int stage_ = 0;  // 0 prefix, 1 file, 2 suffix, 3 done
  std::string pending_;
  size_t cursor_ = 0;
  std::function<void()> sent_;
  bool told_ = false;  // sent_ was called for this pass over the body
};

// The upload body of one file: only the path; every open() reads afresh.
// `sent`, when set, is called each time a stream has handed out the last
// byte of its body (on the thread that reads it): the audio is then with
// the service, which works on it until it answers.
class AudioUpload {
 public:
  explicit AudioUpload(std::string path, std::function<void()> sent = {})
      : path_(std::move(path)), sent_(std::move(sent)) {}
  const std::string& path() const { return path_; }
  Result<std::unique_ptr<AudioStream>> open() const;

 private:
  std::string path_;
  std::function<void()> sent_;
};

// The length of the body for a file of `fileBytes` bytes (of which at most
// 116 MiB are sent).
uint64_t AudioBodyLength(uint64_t fileBytes);

}  // namespace tavrel::speech
