// SHA-256 on Linux: OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <new>

#include "os/sha256.hpp"

namespace tavrel::os {

Sha256State::Sha256State() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  impl_ = ctx;
}

Sha256State::~Sha256State() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(impl_)); }

void Sha256State::Update(const void* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(impl_), data, n); }

void Sha256State::Final(unsigned char out[kSize]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(impl_), out, &len);
}

}  // namespace tavrel::os
