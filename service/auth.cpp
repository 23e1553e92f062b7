#include "service/auth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace tavrel::service {

namespace {

// 16 MiB of memory and a few tens of milliseconds per check.
constexpr uint64_t kScryptN = 16384, kScryptR = 8, kScryptP = 1;
constexpr size_t kKeyLen = 32, kSaltLen = 16;

struct UsersFile {
  std::vector<UserRecord> Users;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("users", s.Users);
  }
};

std::optional<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r,
                                  uint64_t p, size_t keyLen) {
  std::string key(keyLen, '\0');
  // The 256 MiB is the memory limit given to OpenSSL. scrypt needs about 128 * N * r bytes: N
  // 16384 with r 8 fits in 16 MiB, while N 2^20 with r 8 would need 1 GiB and yields nullopt.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, 256ull * 1024 * 1024, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1)
    return std::nullopt;
  return key;
}

// Keeps empty fields: "a$$b" gives "a", "" and "b", and an empty string gives one empty part. The
// views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<uint64_t> number(std::string_view s) {
  // Nine digits at most, so `v` stays below 10^9 and cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Base64 without the characters that mean something in URLs and without padding: 32 bytes give 44
// characters with one "=", hence 43 here.
std::string base64url(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = fs::dirName(path);
  std::string tmpl = fs::join(dir, "." + fs::baseName(path) + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(fs::osError("create", tmpl, errno));
  // The error number comes in as an argument because close and unlink may overwrite errno.
  auto failWith = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(fs::osError(op, tmpl, e));
  };
  // mkstemp creates the file with mode 0600, so the wanted mode is set here, before any content is
  // written.
  if (::fchmod(fd, mode) != 0) return failWith("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(fs::osError("close", tmpl, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(fs::osError("rename", path, e));
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {

// A user's entry is some 200 bytes: the cap leaves room for tens of
// thousands of users, and a FIFO or a huge file put in its place is
// refused at once.
constexpr size_t kMaxUsersFileBytes = size_t(16) << 20;

Result<UsersFile> readUsers(const std::string& path) {
  auto text = fs::readRegularFile(path, kMaxUsersFileBytes);
  if (!text) return Fail(errors::Wrapf(text.error(), "users file {}: %w", path));
  auto parsed = json::Unmarshal<UsersFile>(*text);
  if (!parsed) return Fail(errors::Wrapf(parsed.error(), "users file {}: %w", path));
  return parsed;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  std::string salt = RandomBytes(kSaltLen);
  auto key = scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeyLen);
  if (!key) return Fail(errors::New("password hashing failed"));
  return fmt::format("scrypt${}${}${}${}${}", kScryptN, kScryptR, kScryptP, Base64Encode(salt), Base64Encode(*key));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  auto n = number(parts[1]), r = number(parts[2]), p = number(parts[3]);
  // Bounds keep a tampered file from asking for absurd work.
  if (!n || !r || !p || *n < 2 || *n > (1u << 20) || (*n & (*n - 1)) != 0 || *r < 1 || *r > 32 || *p < 1 || *p > 16)
    return false;
  auto salt = Base64Decode(parts[4]);
  auto want = Base64Decode(parts[5]);
  if (!salt || !want || want->empty() || want->size() > 64) return false;
  // Uses the parameters stored with the hash, not the current constants, so existing hashes still
  // verify after the constants change. The key length follows the stored key, which makes both
  // sides equally long for the comparison.
  auto got = scrypt(password, *salt, *n, *r, *p, want->size());
  return got && CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return name.front() != ' ' && name.back() != ' ';
}

Result<void> AddUser(const std::string& path, const std::string& username, std::string_view password, bool replace) {
  if (!ValidUsername(username)) return Fail(errors::New("invalid user name"));
  if (password.empty()) return Fail(errors::New("empty password"));
  UsersFile file;
  if (fs::exists(path)) file = TRY(readUsers(path));
  auto hash = TRY(HashPassword(password));
  bool found = false;
  // The loop does not stop at a match: with `replace`, every record of that name gets the new
  // hash, so a duplicate cannot keep an old password.
  for (auto& u : file.Users) {
    if (u.Username != username) continue;
    if (!replace) return Fail(errors::Errorf("user {} already exists", username));
    u.Hash = hash;
    found = true;
  }
  if (!found) file.Users.push_back({username, hash});
  auto text = TRY(json::Marshal(file));
  return WriteFileAtomic(path, text + "\n", 0600);
}

Result<void> UserStore::Load() {
  std::lock_guard lock(mu_);
  mtimeNs_ = -1;
  return reloadIfChanged();
}

Result<void> UserStore::reloadIfChanged() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return Fail(fs::osError("stat", path_, errno));
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtime == mtimeNs_ && static_cast<int64_t>(st.st_size) == size_) return Ok();
  auto file = TRY(readUsers(path_));
  // Built aside and swapped in only after a successful parse, so a failed read leaves the accounts
  // and the recorded time and size alone, and the next call tries again. For a repeated name the
  // last record wins.
  std::map<std::string, std::string> next;
  for (auto& u : file.Users) next[u.Username] = u.Hash;
  hashes_ = std::move(next);
  mtimeNs_ = mtime;
  size_ = static_cast<int64_t>(st.st_size);
  return Ok();
}

bool UserStore::Check(const std::string& username, std::string_view password) {
  // The hash is copied out so that the lock is free before scrypt runs; otherwise sign-ins would
  // wait for each other's slow check.
  std::string hash;
  {
    std::lock_guard lock(mu_);
    // A file that became unreadable keeps the accounts last read.
    (void)reloadIfChanged();
    auto it = hashes_.find(username);
    if (it != hashes_.end()) hash = it->second;
  }
  if (hash.empty()) {
    // Same work as a real check, so timing does not reveal which names exist.
    static const std::string dummy = HashPassword("unused").value_or("");
    (void)VerifyPassword(password, dummy);
    return false;
  }
  return VerifyPassword(password, hash);
}

IssuedToken TokenStore::Issue(const std::string& username) {
  IssuedToken t{base64url(RandomBytes(32)), Clock::now() + ttl_};
  std::lock_guard lock(mu_);
  // Expired tokens that nobody looks up again would otherwise stay in the map.
  purgeLocked(Clock::now());
  byDigest_[Sha256Hex(t.token)] = {username, t.expiresAt};
  return t;
}

std::optional<std::string> TokenStore::Lookup(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(Sha256Hex(token));
  if (it == byDigest_.end()) return std::nullopt;
  if (Clock::now() >= it->second.expiresAt) {
    byDigest_.erase(it);
    return std::nullopt;
  }
  return it->second.username;
}

bool TokenStore::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(Sha256Hex(token));
  if (it == byDigest_.end()) return false;
  bool live = Clock::now() < it->second.expiresAt;
  byDigest_.erase(it);
  return live;
}

void TokenStore::purgeLocked(Clock::time_point now) {
  for (auto it = byDigest_.begin(); it != byDigest_.end();) {
    if (now >= it->second.expiresAt) it = byDigest_.erase(it);
    else ++it;
  }
}

namespace {

// A map that is still full after its useless entries went: the quarter
// touched longest ago goes, so that pruning stays rare whatever keys
// callers make up.
template <class Map, class Entry>
void eraseOldestQuarter(Map& m, std::chrono::steady_clock::time_point Entry::*touched) {
  if (m.empty()) return;
  std::vector<std::chrono::steady_clock::time_point> ages;
  ages.reserve(m.size());
  for (auto& [k, e] : m) ages.push_back(e.*touched);
  auto cut = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 4);
  std::nth_element(ages.begin(), cut, ages.end());
  const auto oldest = *cut;
  std::erase_if(m, [&](const auto& kv) { return kv.second.*touched <= oldest; });
}

}  // namespace

void RateLimiter::pruneLocked(std::chrono::steady_clock::time_point now) {
  // Buckets that have refilled carry no information.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    double t = it->second.tokens + std::chrono::duration<double>(now - it->second.at).count() * rate_;
    if (t >= burst_) it = buckets_.erase(it);
    else ++it;
  }
  // Still full (a slow or zero rate): see eraseOldestQuarter.
  if (buckets_.size() >= maxKeys_) eraseOldestQuarter(buckets_, &Bucket::at);
}

// Refill is lazy: no timer runs, and the elapsed time is credited when the key is next used. A new
// key starts full; a refused request takes no token.
int64_t RateLimiter::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) pruneLocked(now);
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  } else {
    Bucket& b = it->second;
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.at = now;
  }
  Bucket& b = it->second;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // Without a refill no wait would be long enough, so a fixed hour is reported, which also avoids
  // dividing by zero.
  if (rate_ <= 0) return 3600;
  // With 0.25 tokens and 0.5 per second, 0.75 / 0.5 = 1.5 s, rounded up to 2 so that a whole token
  // is there after the wait.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - b.tokens) / rate_)));
}

void RateLimiter::Refund(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it != buckets_.end()) it->second.tokens = std::min(burst_, it->second.tokens + 1);
}

size_t RateLimiter::Size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

LoginGuard::LoginGuard(Options o)
    : opts_(o), addrs_(o.addrBurst, o.addrPerSecond, o.maxKeys) {
  if (opts_.maxHashes < 1) opts_.maxHashes = 1;
  if (opts_.maxKeys < 1) opts_.maxKeys = 1;
}

std::string LoginGuard::AddressKey(const std::string& remoteAddr) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, remoteAddr.c_str(), &a6) != 1) return remoteAddr;  // IPv4 (or none)
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  // One client's network: the first 64 bits.
  std::memset(a6.s6_addr + 8, 0, 8);
  char net[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, net, sizeof net);
  return std::string(net) + "/64";
}

void LoginGuard::pruneLocked(std::chrono::steady_clock::time_point now) {
  // A name whose back-off is over and that nobody signed in as carries
  // nothing worth keeping.
  for (auto it = users_.begin(); it != users_.end();) {
    const UserState& u = it->second;
    if (u.known.empty() && u.nextTry <= now && now - u.touched > opts_.maxBackoff) it = users_.erase(it);
    else ++it;
  }
  if (users_.size() >= opts_.maxKeys) eraseOldestQuarter(users_, &UserState::touched);
}

int64_t LoginGuard::Admit(const std::string& username, const std::string& remoteAddr) {
  const auto now = std::chrono::steady_clock::now();
  const std::string addr = AddressKey(remoteAddr);
  std::unique_lock lock(mu_);
  // The seconds this name must wait from this address, 0 for none.
  auto userWait = [&]() -> int64_t {
    auto it = users_.find(username);
    if (it != users_.end() && it->second.known.contains(addr)) return 0;
    if (it != users_.end() && it->second.nextTry > now)
      return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(it->second.nextTry - now).count());
    auto busy = checking_.find(username);
    const int running = busy == checking_.end() ? 0 : busy->second;
    const int failures = it == users_.end() ? 0 : it->second.failures;
    if (running > 0 && failures + running >= opts_.freeFailures) return std::max<int64_t>(1, opts_.firstBackoff.count());
    return 0;
  };
  if (int64_t wait = userWait()) return wait;
  if (int64_t wait = addrs_.Take(addr)) return wait;
  // A name signing in from an address it signed in from before has one
  // slot more, so that the owner never waits behind guessers' checks.
  auto known = users_.find(username);
  const int slots = opts_.maxHashes + (known != users_.end() && known->second.known.contains(addr) ? 1 : 0);
  if (hashing_ >= slots) {
    const bool freed = waiting_ < opts_.maxWaiting && [&] {
      ++waiting_;
      const bool got = slotFreed_.wait_for(lock, opts_.hashWait, [&] { return hashing_ < slots; });
      --waiting_;
      return got;
    }();
    // While this one waited, others of the same name may have gone ahead.
    const int64_t wait = freed ? userWait() : 1;
    if (wait) {
      addrs_.Refund(addr);
      return wait;
    }
  }
  ++hashing_;
  ++checking_[username];
  return 0;
}

void LoginGuard::Done(const std::string& username, const std::string& remoteAddr, bool succeeded) {
  const auto now = std::chrono::steady_clock::now();
  const std::string addr = AddressKey(remoteAddr);
  if (succeeded) addrs_.Refund(addr);
  std::lock_guard lock(mu_);
  --hashing_;
  if (auto busy = checking_.find(username); busy != checking_.end() && --busy->second <= 0) checking_.erase(busy);
  // Waiters may want different slot counts: each checks its own.
  slotFreed_.notify_all();
  auto it = users_.find(username);
  if (it == users_.end()) {
    if (users_.size() >= opts_.maxKeys) pruneLocked(now);
    it = users_.emplace(username, UserState{}).first;
  }
  UserState& u = it->second;
  u.touched = now;
  if (succeeded) {
    if (u.known.size() >= kKnownPerUser && !u.known.contains(addr)) u.known.erase(u.known.begin());
    u.known.insert(addr);
    return;
  }
  if (u.failures > 0 && now - u.lastFailure > opts_.maxBackoff) u.failures = 0;
  u.lastFailure = now;
  if (++u.failures > opts_.freeFailures) {
    const int doublings = std::min(u.failures - opts_.freeFailures - 1, 20);
    u.nextTry = now + std::min<std::chrono::seconds>(opts_.firstBackoff * (int64_t{1} << doublings), opts_.maxBackoff);
  }
}

}  // namespace tavrel::service
