// Keyring against the real Credential Manager (under Wine: the prefix's
// own store). Every entry is a generic credential named "Tavrel:" + origin
// whose secret is the login's JSON text; the test reads and writes them
// raw through the platform room as any other program would see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/credentials.hpp"
#include "speech/credentials.hpp"
#include "speech/helpers.hpp"

namespace tavrel::speech {
namespace {

// Origins of this suite only, cleared before and after.
class KeyringWin32 : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* o : {kOrigin, kOther, kGarbled}) ASSERT_EQ(os::DeleteCredential(Keyring(o).ServiceName()), 0);
  }
  static std::optional<std::string> raw(const std::string& target) {
    std::string secret;
    const int found = os::ReadCredential(target, &secret);
    EXPECT_GE(found, 0) << target;
    if (found != 1) return std::nullopt;
    return secret;
  }
  static constexpr const char* kOrigin = "https://api.example.test:8443";
  static constexpr const char* kOther = "https://other.example.test";
  static constexpr const char* kGarbled = "https://garbled.example.test";
};

TEST_F(KeyringWin32, SavesLoadsAndClearsTheJSONLoginPerOrigin) {
  Keyring k(kOrigin);
  EXPECT_EQ(k.Load().value(), Login{});  // nothing stored yet
  EXPECT_TRUE(k.Clear());                // a missing entry is success

  // Quotes, spaces and letters outside any one code page come back whole.
  const Login ann{"ann", " pa\"ss wørd пароль "};
  ASSERT_TRUE(k.Save(ann));
  EXPECT_EQ(raw("Tavrel:https://api.example.test:8443").value_or("<none>"),
            R"({"username":"ann","password":" pa\"ss wørd пароль "})");
  EXPECT_EQ(k.Load().value(), ann);
  EXPECT_EQ(Keyring(kOrigin).Load().value(), ann) << "another Keyring of the same origin";

  // One entry per origin; a new sign-in overwrites it.
  EXPECT_EQ(Keyring(kOther).Load().value(), Login{});
  ASSERT_TRUE(k.Save(Login{"bob", "x"}));
  EXPECT_EQ(k.Load().value(), (Login{"bob", "x"}));

  ASSERT_TRUE(k.Clear());
  EXPECT_FALSE(raw("Tavrel:https://api.example.test:8443"));
  EXPECT_EQ(k.Load().value(), Login{});
  EXPECT_TRUE(k.Clear());
}

TEST_F(KeyringWin32, UndecodableOrOversizedSecretsAreErrors) {
  ASSERT_EQ(os::WriteCredential(Keyring(kGarbled).ServiceName(), Keyring::Account, "not json"), 0);
  Keyring g(kGarbled);
  auto got = g.Load();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("keyring: decoding stored login"), std::string::npos)
      << got.error().message();
  EXPECT_TRUE(g.Clear());
  EXPECT_EQ(g.Load().value(), Login{});

  // Past the store's 2560 bytes: refused, and what was stored stays.
  Keyring k(kOrigin);
  ASSERT_TRUE(k.Save(Login{"ann", "short"}));
  auto big = k.Save(Login{"ann", std::string(3000, 'p')});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("keyring: save"), std::string::npos) << big.error().message();
  EXPECT_EQ(k.Load().value(), (Login{"ann", "short"}));
}

TEST(LegacyCredentials, RemovedFromTheConfigFolder) {
  testing::TempDir dir;
  const std::string file = dir.file("tavrel/credentials.json");
  EXPECT_TRUE(RemoveLegacyCredentials(dir.path()));  // nothing there: success
  std::filesystem::create_directories(dir.file("tavrel"));
  testing::writeFile(file, R"({"username":"ann","password":"pw"})");
  ASSERT_TRUE(RemoveLegacyCredentials(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir.file("tavrel")));
  // Windows keeps the configuration in the roaming application data.
  EXPECT_NE(UserConfigDir().value_or("").find("Roaming"), std::string::npos) << UserConfigDir().value_or("");
}

}  // namespace
}  // namespace tavrel::speech
