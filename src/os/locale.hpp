// The C library's character set for the calling thread.
#pragma once

namespace tavrel::os {

// While alive, the C library's multibyte conversions in the calling thread
// read and write UTF-8 (libraries that convert names to "the locale's
// character set", such as libarchive, then hand back UTF-8); the rest of
// the process keeps its locale. On Windows, where such libraries convert
// through wide characters, it changes nothing.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  void* loc_ = nullptr;
  void* prev_ = nullptr;
};

}  // namespace tavrel::os
