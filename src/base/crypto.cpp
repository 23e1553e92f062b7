#include "base/crypto.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "os/sha256.hpp"
#include "os/system.hpp"

#include "os/files.hpp"

namespace tavrel {

// The digest is the platform's (OpenSSL on Linux, BCrypt on Windows).
struct Sha256::Impl {
  os::Sha256State state;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) { impl_->state.Update(data, n); }

std::string Sha256::hexDigest() {
  unsigned char md[os::Sha256State::kSize];
  impl_->state.Final(md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

namespace {

Result<std::string> hashFd(const Context* ctx, os::Fd fd, const std::string& path) {
  os::AdviseSequential(fd);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (ctx) {
      if (auto err = ctx->Err()) return Fail(*err);
    }
    const int64_t n = os::Read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.hexDigest();
}

struct FdCloser {
  os::Fd fd;
  ~FdCloser() { os::Close(fd); }
};

}  // namespace

Result<std::string> Sha256File(const std::string& path) {
  const os::Fd fd = os::Open(path, os::kRead);
  if (fd < 0) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  FdCloser closer{fd};
  return hashFd(nullptr, fd, path);
}

Result<std::string> Sha256File(const Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Non-blocking open: a FIFO without writer would otherwise block here.
  const os::Fd fd = os::Open(path, os::kRead | os::kNonBlocking | os::kNoTerminal);
  if (fd < 0) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  FdCloser closer{fd};
  os::FileInfo st;
  if (os::StatOf(fd, &st) != 0) return Fail(errors::Errorf("stat {}: {}", path, std::strerror(errno)));
  if (st.kind != os::Kind::File) return Fail(errors::Errorf("open {}: not a regular file", path));
  return hashFd(&ctx, fd, path);
}

std::string HexEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up still shift down to an index of 0 to 15: 0xaf becomes
  // "af".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The standard alphabet with "=" padding and no line breaks.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (left == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const Error bad = errors::New("illegal base64 data");
  auto decode = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Fail(bad);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the last two places of the last group; elsewhere '=' fails in
      // decode.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Rejects data after padding, as in "TQ=A".
      if (pad > 0) return Fail(bad);
      v[k] = decode(c);
      if (v[k] < 0) return Fail(bad);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Padding drops output bytes: "TQ==" gives 19 and 16, n >> 16 is 77, and the result is just
    // "M".
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile: the compiler may not stop at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!os::SecureRandom(out.data(), n)) {
    // The secure source failing means the process cannot make safe
    // identifiers or tokens at all.
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string newID() { return HexEncode(RandomBytes(12)); }

}  // namespace tavrel
