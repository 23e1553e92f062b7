// SHA-256 from the platform's own provider: OpenSSL's libcrypto on Linux,
// the system's BCrypt on Windows (no OpenSSL is shipped there).
//
//   os::Sha256State h;
//   h.Update(data, n);            // any number of times
//   unsigned char md[32];
//   h.Final(md);                  // once; the state is spent afterwards
//
// A provider that cannot start (out of memory) throws std::bad_alloc, as
// the allocation it is. Thread safety: one state per thread at a time.
#pragma once

#include <cstddef>

namespace tavrel::os {

class Sha256State {
 public:
  static constexpr size_t kSize = 32;
  Sha256State();
  ~Sha256State();
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;
  void Update(const void* data, size_t n);
  void Final(unsigned char out[kSize]);

 private:
  void* impl_ = nullptr;
};

}  // namespace tavrel::os
