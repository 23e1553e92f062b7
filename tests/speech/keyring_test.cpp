// Keyring against the real Secret Service: a private session bus started
// with dbus-run-session and gnome-keyring on it, with an unlocked login
// keyring in a temporary home. libsecret keeps its bus connection for the
// life of the process, so this suite has a binary of its own.
#include <libsecret/secret.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "speech/credentials.hpp"
#include "speech/helpers.hpp"

namespace tavrel::speech {
namespace {

// The entry as any Secret Service client sees it: looked up by attributes
// alone, whatever schema name wrote it.
const SecretSchema* anySchema() {
  // Static storage keeps the returned pointer valid after the call. The entry with a null name
  // ends the attribute list, and the zero and nulls after it fill the struct's reserved fields.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Gives nullopt for a missing entry and for a service error alike, but an error also marks the
// test as failed. A caller can therefore use an empty result to check that an entry is gone.
std::optional<std::string> lookup(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  // The attributes go in as name and value pairs closed by a null pointer; without it the variadic
  // call would read past its arguments.
  gchar* s = secret_password_lookup_sync(anySchema(), nullptr, &err, "service", service.c_str(), "account",
                                         account.c_str(), nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return std::nullopt;
  }
  if (!s) return std::nullopt;
  // Copied first, because the buffer is the caller's to release and secret_password_free wipes it.
  std::string out(s);
  secret_password_free(s);
  return out;
}

// Writes around Keyring, so a test can plant a secret that Save would not produce. The account is
// the fixed "current" that Keyring's own entries carry.
void storeRaw(const std::string& service, const std::string& secret) {
  GError* err = nullptr;
  secret_password_store_sync(anySchema(), SECRET_COLLECTION_DEFAULT, "raw", secret.c_str(), nullptr, &err,
                             "service", service.c_str(), "account", "current", nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
}

// The state is static because one bus and one daemon serve the whole suite. The tests share that
// store too, and stay apart by using different origins and clearing what they wrote.
class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The variables are set before the child starts, so that the daemon inherits the temporary
    // home, and before the thread below exists, since setenv must not race with another thread
    // reading the environment.
    home_ = new testing::TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_->file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->file("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
    ::unsetenv("DISPLAY");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = new CancelFunc(cancel);
    // The shell prints the bus address once gnome-keyring owns the
    // Secret Service name, then waits to be killed with its group.
    const std::string script =
        "printf 'tavrel-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
        "for i in $(seq 300); do\n"
        "  dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
        "  sleep 0.1\n"
        "done\n"
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
        "exec sleep 3600\n";
    // RunLines lasts as long as the shell does, hence the thread. The context and script are
    // captured by copy because the thread outlives this function.
    bus_ = new std::thread([ctx = ctx, script] {
      process::RunLines(ctx, {{"dbus-run-session", "--", "sh", "-c", script}, ""}, [](std::string_view line) {
        std::lock_guard lock(mu_);
        if (address_.empty()) address_ = std::string(line);
        cv_.notify_all();
      });
      // Reached when the shell ends for whatever reason, so an early exit wakes the wait below at
      // once instead of after the full minute.
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The shell's loop sleeps at most 300 times 0.1 s, about 30 s, so a minute leaves room for
    // starting the processes.
    cv_.wait_for(lock, std::chrono::seconds(60), [] { return !address_.empty() || ended_; });
    ASSERT_FALSE(address_.empty()) << "the private session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Cancelling must come before the join, which would otherwise wait for the shell's hour-long
    // sleep. The folder goes last, once the run that uses it is over. The null checks cover a
    // set-up that stopped early.
    if (cancel_) (*cancel_)();
    if (bus_) bus_->join();
    delete bus_;
    delete cancel_;
    delete home_;
  }

  // Held by pointer so that their lifetime ends in TearDownTestSuite; a std::thread object still
  // joinable at process exit would call std::terminate.
  static inline testing::TempDir* home_ = nullptr;
  static inline std::thread* bus_ = nullptr;
  static inline CancelFunc* cancel_ = nullptr;
  // Guards address_ and ended_, which the bus thread writes while the set-up waits.
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::string address_;
  static inline bool ended_ = false;
};

TEST_F(KeyringTest, StoresTheJSONLoginUnderServiceAndAccount) {
  Keyring k("https://api.example.test:8443");
  EXPECT_EQ(k.ServiceName(), "Tavrel:https://api.example.test:8443");
  EXPECT_EQ(k.Load().value(), Login{});  // nothing stored yet
  EXPECT_TRUE(k.Clear());                // a missing entry is success

  // The outer spaces and the inner quote show that the password is kept exactly: nothing trimmed,
  // and the quote escaped in the JSON.
  const Login ann{"ann", " pa\"ss word "};
  ASSERT_TRUE(k.Save(ann));
  auto raw = lookup("Tavrel:https://api.example.test:8443", "current");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"username":"ann","password":" pa\"ss word "})");
  EXPECT_EQ(k.Load().value(), ann);

  // One entry per origin; a new sign-in overwrites it.
  Keyring other("https://other.example.test");
  EXPECT_EQ(other.Load().value(), Login{});
  ASSERT_TRUE(k.Save(Login{"bob", "x"}));
  EXPECT_EQ(k.Load().value(), (Login{"bob", "x"}));
  EXPECT_EQ(*lookup("Tavrel:https://api.example.test:8443", "current"), R"({"username":"bob","password":"x"})");

  ASSERT_TRUE(k.Clear());
  // Load gives an empty Login for a missing entry, so the raw lookup is what proves the entry
  // itself is gone.
  EXPECT_FALSE(lookup("Tavrel:https://api.example.test:8443", "current"));
  EXPECT_EQ(k.Load().value(), Login{});
}

TEST_F(KeyringTest, UndecodableSecretIsAnError) {
  // A readable secret that is not JSON must give an error; an empty Login would look the same as
  // nothing stored.
  storeRaw("Tavrel:https://garbled.example.test", "not json");
  Keyring k("https://garbled.example.test");
  auto got = k.Load();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("keyring: decoding stored login"), std::string::npos);
  // A damaged entry can still be cleared, after which the origin behaves as if it never had one.
  EXPECT_TRUE(k.Clear());
  EXPECT_EQ(k.Load().value(), Login{});
}

}  // namespace
}  // namespace tavrel::speech

namespace tavrel::speech {
namespace {

TEST(LegacyCredentials, RemovedFromTheConfigFolder) {
  testing::TempDir dir;
  const std::string file = dir.file("tavrel/credentials.json");
  EXPECT_TRUE(RemoveLegacyCredentials(dir.path()));  // nothing there: success
  std::filesystem::create_directories(dir.file("tavrel"));
  testing::writeFile(file, R"({"username":"ann","password":"pw"})");
  ASSERT_TRUE(RemoveLegacyCredentials(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir.file("tavrel")));

  // Something that cannot be removed as a file is reported.
  std::filesystem::create_directories(dir.file("tavrel/credentials.json/x"));
  // The inner folder matters: an empty directory could still be removed by a plain remove, a
  // filled one cannot.
  EXPECT_FALSE(RemoveLegacyCredentials(dir.path()));

  // Copied at once, because a later setenv may invalidate the pointer getenv gave. After that
  // `saved` just tells whether the variable was set.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(UserConfigDir().value(), dir.path());
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative value is ignored and the default under HOME is used, so HOME must be set for this
  // check.
  EXPECT_EQ(UserConfigDir().value(), std::string(std::getenv("HOME")) + "/.config");
  if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tavrel::speech
