// The WAV check: any file either passes with a sample range inside the file
// or is refused; it never reads out of bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/driver.hpp"
#include "speech/wav.hpp"

using namespace tavrel;

void FuzzOne(std::string_view data) {
  // The process id keeps fuzzers running side by side from overwriting each other's sample; within
  // one process each run truncates and reuses the same path.
  static const std::string path = "/tmp/tavrel-fuzz-wav-" + std::to_string(::getpid()) + ".wav";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FuzzCheck(fd >= 0, "cannot write the sample file");
  // The range check below compares against data.size(), so the file must hold exactly those bytes
  // before it is opened.
  FuzzCheck(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "short write");
  ::close(fd);
  auto a = speech::Open(path);
  if (a) {
    FuzzCheck(a->Offset() + a->Size() <= data.size(), "sample range past the end of the file");
    FuzzCheck(a->Size() > 0, "empty audio accepted");
  }
  ::unlink(path.c_str());
}

const std::vector<std::string>& FuzzDictionary() {
  // The explicit length 4 keeps the zero bytes; built from the bare literal, a std::string would
  // end at the first one.
  static const std::vector<std::string> d = {"RIFF", "WAVE", "fmt ", "data", "LIST", std::string("\x10\0\0\0", 4),
                                             std::string("\x01\0\x01\0", 4), std::string("\x80\x3e\0\0", 4),
                                             std::string("\0\x7d\0\0", 4), std::string("\x02\0\x10\0", 4),
                                             std::string("\xff\xff\xff\xff", 4)};
  return d;
}
