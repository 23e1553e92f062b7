// Desktop notifications through GIO: org.freedesktop.Notifications.Notify
// on the session bus, which every Linux desktop's notification service
// answers.
#include <gio/gio.h>

#include <memory>

#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

constexpr int kCallTimeoutMs = 3000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

}  // namespace

Result<void> Notify(const std::string& appName, const std::string& title, const std::string& body) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (!bus) return Fail(errors::Errorf("system: notification: {}", err ? err->message : "no session bus"));
  // (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                                 &hints, -1);
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &raw);
  err.reset(raw);
  if (!reply) return Fail(errors::Errorf("system: notification: {}", err ? err->message : "no answer"));
  g_variant_unref(reply);
  return {};
}

}  // namespace tavrel::desktop
