// SHA-256, standard Base64 and a cryptographically secure random source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tavrel {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 64 lowercase hexadecimal digits; the hasher is spent afterwards.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);

// SHA-256 of a whole file, read in one streaming pass.
Result<std::string> Sha256File(const std::string& path);
// The same, refusing what is not a regular file (a device or FIFO would
// never end, or never start) with "open PATH: not a regular file", and
// returning the context's error, checked between blocks, once it is done.
Result<std::string> Sha256File(const Context& ctx, const std::string& path);

std::string HexEncode(std::string_view bytes);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else is an error.
Result<std::string> Base64Decode(std::string_view text);

// Whether `a` and `b` hold the same bytes, in a time that depends on their
// lengths only (secrets such as tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `n` bytes from the operating system's secure random source.
std::string RandomBytes(size_t n);

// 24 lowercase hexadecimal digits of 12 secure random bytes: job and run
// identifiers, unique suffixes.
std::string newID();

}  // namespace tavrel
