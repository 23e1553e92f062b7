// Accounts, bearer tokens and the per-user rate limit of the service.
//
// Accounts live in a JSON file {"users": [{"username": …, "hash": …}]}; the
// hash is "scrypt$N$r$p$<salt>$<key>" (Base64 salt and key), so no password
// is ever stored. Tokens are 32 random bytes (Base64url); only their SHA-256
// is kept in memory, mapped to the user and an expiry.
//
// Thread safety: every class here may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavrel::service {

using Clock = std::chrono::system_clock;

// A salted scrypt hash of `password` in the stored form.
Result<std::string> HashPassword(std::string_view password);
// Whether `password` matches `stored`, in time independent of where they differ.
bool VerifyPassword(std::string_view password, std::string_view stored);

struct UserRecord {
  std::string Username;
  std::string Hash;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("username", s.Username);
    v("hash", s.Hash);
  }
};

// A user name is accepted when it is 1 to 128 bytes of printable text
// without surrounding white space.
bool ValidUsername(std::string_view name);

// Writes `data` to `path` with `mode` through a new file of a random name in
// the same folder (created exclusively, so a planted link is never
// followed), synced and renamed over `path`.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Adds `username` to the users file at `path` (created with mode 0600 when
// missing), or replaces its password when `replace` is set. The file is
// rewritten atomically.
Result<void> AddUser(const std::string& path, const std::string& username, std::string_view password, bool replace);

// The accounts of a users file, re-read when the file changes.
class UserStore {
 public:
  explicit UserStore(std::string path) : path_(std::move(path)) {}
  // Reads the file; an unreadable or malformed file is an error.
  Result<void> Load();
  // Whether the user exists and the password matches. Unknown users cost
  // as much time as known ones.
  bool Check(const std::string& username, std::string_view password);

 private:
  Result<void> reloadIfChanged();
  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::string> hashes_;
  int64_t mtimeNs_ = -1;
  int64_t size_ = -1;
};

struct IssuedToken {
  std::string token;
  Clock::time_point expiresAt;
};

class TokenStore {
 public:
  explicit TokenStore(std::chrono::seconds ttl) : ttl_(ttl) {}
  IssuedToken Issue(const std::string& username);
  // The user of a live token.
  std::optional<std::string> Lookup(const std::string& token);
  // Forgets the token; true when it was live.
  bool Revoke(const std::string& token);

 private:
  struct Entry {
    std::string username;
    Clock::time_point expiresAt;
  };
  void purgeLocked(Clock::time_point now);
  std::chrono::seconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> byDigest_;
};

// A token bucket per key: `burst` requests at once, refilled at `perSecond`.
// At most `maxKeys` buckets are kept whatever the keys and the rate: buckets
// that have refilled go first, then the ones touched longest ago.
class RateLimiter {
 public:
  static constexpr size_t kDefaultMaxKeys = 10000;
  RateLimiter(double burst, double perSecond, size_t maxKeys = kDefaultMaxKeys)
      : burst_(burst), rate_(perSecond), maxKeys_(maxKeys ? maxKeys : 1) {}
  // 0 when the request may proceed; otherwise the whole seconds (at least
  // 1) after which one will be allowed again.
  int64_t Take(const std::string& key);
  // Gives back the token of a Take that turned out not to count (a sign-in
  // that succeeded); never above the burst.
  void Refund(const std::string& key);
  size_t Size();

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  void pruneLocked(std::chrono::steady_clock::time_point now);
  double burst_, rate_;
  size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

// The sign-in limits beyond the per (name, address) bucket, so that neither
// many addresses guessing at one name nor one address spraying many names
// gets far, and the scrypt hashes of sign-ins never take over the machine:
//
//  - per address (IPv6 by its /64 network, which one client can fill with
//    addresses) across names: `addrBurst` failed sign-ins, refilled at
//    `addrPerSecond`;
//  - per user name across addresses: `freeFailures` failures, then an
//    exponential back-off (`firstBackoff`, twice that, … at most
//    `maxBackoff`) before the next try is hashed. Failures are forgotten
//    after `maxBackoff` without one; a success does not forgive them (the
//    owner signing in must not hand a guesser new tries). The back-off does
//    not apply to an address this user signed in from before (in this run
//    of the service), so the owner still signs in while others guess; from
//    a new address the owner waits out the back-off like anyone;
//  - at most `maxHashes` password checks at once (and one more for a name
//    at an address it signed in from before); a sign-in that finds
//    them busy waits up to `hashWait` for one (at most `maxWaiting` wait),
//    so that a batch of sign-ins at once (a cluster's tasks) goes through.
//
// Refusals are decided before any hashing and name the seconds to wait.
class LoginGuard {
 public:
  struct Options {
    double addrBurst = 20;
    double addrPerSecond = 0.2;
    int freeFailures = 5;
    std::chrono::seconds firstBackoff{1};
    std::chrono::seconds maxBackoff{300};
    int maxHashes = 2;
    std::chrono::milliseconds hashWait{5000};
    int maxWaiting = 64;
    size_t maxKeys = RateLimiter::kDefaultMaxKeys;
  };
  explicit LoginGuard(Options o);

  // 0: the sign-in may be checked now, and Done must follow. Otherwise the
  // whole seconds (at least 1) to wait; nothing was taken.
  int64_t Admit(const std::string& username, const std::string& remoteAddr);
  void Done(const std::string& username, const std::string& remoteAddr, bool succeeded);

  // The key an address is counted under.
  static std::string AddressKey(const std::string& remoteAddr);

 private:
  struct UserState {
    int failures = 0;
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::steady_clock::time_point lastFailure{};
    std::chrono::steady_clock::time_point touched{};
    std::set<std::string> known;  // addresses with a success, at most kKnownPerUser
  };
  static constexpr size_t kKnownPerUser = 16;
  void pruneLocked(std::chrono::steady_clock::time_point now);

  Options opts_;
  RateLimiter addrs_;
  std::mutex mu_;
  std::condition_variable slotFreed_;
  int hashing_ = 0, waiting_ = 0;
  std::map<std::string, UserState> users_;
  // Checks running now, by user name (at most maxHashes entries): once a
  // name is at its free failures, one check at a time, so that guesses
  // sent at once cannot all slip in before the first failure counts.
  std::map<std::string, int> checking_;
};

}  // namespace tavrel::service
