// A private temporary file (mode 0600, close-on-exec) for one request,
// removed when the request ends: uploaded audio, text for the translator.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace tavrel::service {

class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix = "tavrel-audio-") {
    TempFile t;
    t.path_ = fs::join(dir, std::string(prefix) + "XXXXXX");
    t.fd_ = ::mkostemp(t.path_.data(), O_CLOEXEC);
    if (t.fd_ < 0) return Fail(fs::osError("create", t.path_, errno));
    return t;
  }
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool write(std::string_view data) {
    buf_.append(data);
    return buf_.size() < (1 << 20) || flush();
  }
  bool flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n < 0 ? errno : ENOSPC;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return true;
  }
  const std::string& path() const { return path_; }
  int lastError() const { return err_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
  int err_ = 0;
};

}  // namespace tavrel::service
