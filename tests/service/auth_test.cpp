#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "service/auth.hpp"
#include "speech/helpers.hpp"

namespace tavrel::service {
namespace {

using speech::testing::TempDir;

TEST(Passwords, AreSaltedSlowHashesThatOnlyTheRightPasswordMatches) {
  auto a = HashPassword("secret"), b = HashPassword("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "same password, same salt";
  // The prefix holds the scrypt cost, block size and parallelism and is 17 characters long, so
  // substr(17) below keeps the real salt and hash while the cost changes. Scrypt needs 128 * N * r
  // bytes: 16 MiB for 16384, but 1 TiB for 1073741824. 16385 is no power of two, which scrypt
  // requires.
  EXPECT_EQ(a->rfind("scrypt$16384$8$1$", 0), 0u) << *a;
  EXPECT_EQ(a->find("secret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("secret", *a));
  EXPECT_FALSE(VerifyPassword("Secret", *a));
  EXPECT_FALSE(VerifyPassword("secret ", *a));
  EXPECT_FALSE(VerifyPassword("", *a));
  // Damaged or hostile stored forms never match and never ask for absurd work.
  for (std::string bad : {std::string(""), std::string("secret"), std::string("scrypt$16384$8$1$x$y"),
                          "scrypt$1073741824$8$1$" + a->substr(17),
                          "scrypt$16385$8$1$" + a->substr(17), "bcrypt" + a->substr(6)})
    EXPECT_FALSE(VerifyPassword("secret", bad)) << bad;
}

TEST(UsersFile, AddUserWritesPrivateHashedEntriesAndTheStoreSeesChanges) {
  TempDir dir;
  const std::string path = dir.file("users.json");
  ASSERT_TRUE(AddUser(path, "bob", "pw-one", false));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: only the owner may read or
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("pw-one"), std::string::npos) << *text;

  // Without the last argument set, an existing name is refused and its password stays, as the
  // checks for pw-one and pw-two confirm below.
  auto dup = AddUser(path, "bob", "pw-two", false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "user bob already exists");
  for (const char* bad : {"", " bob", "bob ", "a\nb", "tab\there"})
    EXPECT_FALSE(AddUser(path, bad, "pw", false)) << bad;
  EXPECT_FALSE(AddUser(path, "carol", "", false));

  UserStore store(path);
  ASSERT_TRUE(store.Load());
  EXPECT_TRUE(store.Check("bob", "pw-one"));
  EXPECT_FALSE(store.Check("bob", "pw-two"));
  EXPECT_FALSE(store.Check("nobody", "pw-one"));

  // A running store picks up a new password and a new user.
  ASSERT_TRUE(AddUser(path, "bob", "pw-two", true));
  ASSERT_TRUE(AddUser(path, "carol", "pw-c", false));
  // Load is not called again: Check itself has to notice that the file changed.
  EXPECT_TRUE(store.Check("bob", "pw-two"));
  EXPECT_FALSE(store.Check("bob", "pw-one"));
  EXPECT_TRUE(store.Check("carol", "pw-c"));

  // A file damaged later keeps the accounts last read; one damaged at start
  // is refused.
  { std::ofstream(path) << "{not json"; }
  // The stream was closed at the end of its block, so the broken content is on disk before this
  // check.
  EXPECT_TRUE(store.Check("carol", "pw-c"));
  UserStore fresh(path);
  EXPECT_FALSE(fresh.Load());
  UserStore missing(dir.file("none.json"));
  EXPECT_FALSE(missing.Load());
  UserStore folder(dir.path());
  EXPECT_FALSE(folder.Load());
  EXPECT_FALSE(AddUser(dir.file("gone/users.json"), "dan", "pw", false));
}

TEST(UsersFile, AFifoOrAHugeFileIsRefusedAtOnce) {
  // Read before a byte is taken: a FIFO would hold the service at start,
  // 8 GiB of holes would be read into memory.
  TempDir dir;
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "8 GiB of holes");
    const std::string path = dir.file(fifo ? "fifo.json" : "huge.json");
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::ofstream{path};
      ASSERT_EQ(::truncate(path.c_str(), off_t(8) << 30), 0);
    }
    const std::string want =
        "users file " + path + ": read " + path + ": " + (fifo ? "not a regular file" : "file too large");
    UserStore store(path);
    auto loaded = store.Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), want);
    auto added = AddUser(path, "erin", "pw", false);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), want);
  }
}

TEST(Tokens, AreRandomExpireAndCanBeRevoked) {
  TokenStore store(std::chrono::seconds(3600));
  auto a = store.Issue("bob"), b = store.Issue("bob");
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.token.size(), 43u);  // 32 bytes in unpadded Base64url
  EXPECT_EQ(store.Lookup(a.token), "bob");
  EXPECT_EQ(store.Lookup(a.token + "x"), std::nullopt);
  EXPECT_EQ(store.Lookup(""), std::nullopt);
  EXPECT_TRUE(store.Revoke(a.token));
  // Revoke reports whether it removed a token, so the second call returns false. The other token
  // of the same user keeps working.
  EXPECT_FALSE(store.Revoke(a.token));
  EXPECT_EQ(store.Lookup(a.token), std::nullopt);
  EXPECT_EQ(store.Lookup(b.token), "bob");

  // With no lifetime a token is expired once issued, even if the clock has not moved before the
  // lookup.
  TokenStore instant(std::chrono::seconds(0));
  auto c = instant.Issue("bob");
  EXPECT_EQ(instant.Lookup(c.token), std::nullopt);
}

TEST(RateLimiter, AllowsABurstThenNamesTheWaitPerKey) {
  RateLimiter limiter(5, 0.5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.Take("bob"), 0) << i;
  // Take returns 0 when allowed, otherwise the seconds to wait. At 0.5 tokens a second one token
  // takes 2 seconds, less whatever refilled during the loop.
  const int64_t wait = limiter.Take("bob");
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 2);
  EXPECT_EQ(limiter.Take("carol"), 0) << "another user has a bucket of their own";

  // Memory stays bounded whatever the keys and the rate; the buckets that
  // go are the ones touched longest ago, so a recent one keeps its count.
  RateLimiter never(1, 0, 1000);
  EXPECT_EQ(never.Take("recent"), 0);
  // At most about a hundred new keys arrive between touches of "recent", well under the limit of
  // 1000, so it is never among the oldest. A refused Take must count as a touch too; if the bucket
  // were evicted, it would come back full and return 0.
  for (int i = 0; i < 50000; ++i) {
    never.Take("k" + std::to_string(i));
    if (i % 100 == 0) {
      EXPECT_NE(never.Take("recent"), 0) << i;
    }
  }
  EXPECT_LE(never.Size(), 1000u);
  EXPECT_NE(never.Take("recent"), 0);

  RateLimiter refunded(1, 0);
  EXPECT_EQ(refunded.Take("x"), 0);
  refunded.Refund("x");
  refunded.Refund("x");
  EXPECT_EQ(refunded.Take("x"), 0) << "a refund gives the token back";
  EXPECT_NE(refunded.Take("x"), 0) << "but never more than the burst";

  RateLimiter fast(1, 50);
  EXPECT_EQ(fast.Take("x"), 0);
  // At 50 tokens a second the wait is about 20 ms, which is rounded up to a whole second, so that
  // a refusal never looks like the 0 of success.
  EXPECT_EQ(fast.Take("x"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fast.Take("x"), 0) << "the bucket refills";
}

}  // namespace
}  // namespace tavrel::service
