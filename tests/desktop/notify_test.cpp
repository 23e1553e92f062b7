// Desktop notifications against a real session bus of the test's own
// (dbus-daemon), on which the test plays the notification service.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service on its own connection and main loop.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this, address] {
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeNotifications::onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      g_main_loop_run(loop_);
      g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (ready_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeNotifications() {
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, &expire);
    auto* me = static_cast<FakeNotifications*>(self);
    {
      std::lock_guard lock(me->mu_);
      me->received_ = std::string(app) + "|" + summary + "|" + body;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool ready_ = false;
  std::string received_;
};

TEST(Notify, ReachesTheSessionNotificationServiceAndFailsWithoutOne) {
  FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  std::string address(line);
  address.erase(address.find_last_not_of("\r\n") + 1);
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  const pid_t daemon = static_cast<pid_t>(std::atol(line));
  ::pclose(p);
  ASSERT_GT(daemon, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // No service owns the name yet.
  auto none = Notify("Tavrel", "Tavrel", "Your clips are rendered.");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("system: notification: ", 0), 0u) << none.error().message();

  {
    FakeNotifications service(address);
    auto sent = Notify("Tavrel", "Tavrel", "Клипы готовы — 3 of 4 \"done\"");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(service.received(), "Tavrel|Tavrel|Клипы готовы — 3 of 4 \"done\"");
  }
  ::kill(daemon, SIGTERM);
}

}  // namespace
}  // namespace tavrel::desktop
