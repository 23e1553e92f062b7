// SHA-256 on Windows: BCrypt, with the algorithm provider opened once for
// the process (it is safe to share between threads).
#include "os/win32.hpp"  // windows.h first: bcrypt.h needs its types

#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "os/sha256.hpp"

namespace tavrel::os {
namespace {

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

Sha256State::Sha256State() {
  BCRYPT_ALG_HANDLE alg = provider();
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) throw std::bad_alloc();
  impl_ = h;
}

Sha256State::~Sha256State() {
  if (impl_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(impl_));
}

void Sha256State::Update(const void* data, size_t n) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(impl_), p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

void Sha256State::Final(unsigned char out[kSize]) {
  ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(impl_), out, kSize, 0);
}

}  // namespace tavrel::os
