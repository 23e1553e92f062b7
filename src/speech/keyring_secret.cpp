// Stored credentials in the desktop's Secret Service, through libsecret.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include "base/json.hpp"
#include "os/system.hpp"
#include "speech/credentials.hpp"

namespace tavrel::speech {

namespace {

// Entries are generic secrets addressed by service and account name.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr const char* secretsName = "org.freedesktop.secrets";

// Whether a Secret Service can be reached: a session bus exists and the
// service's name is owned or can be started on it. libsecret itself would
// report these cases only as assorted bus errors.
bool reachable() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!bus) return false;
  // The connection is the process-wide one libsecret uses too; by default
  // GLib ends the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) g_error_free(e);
    return r;
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", secretsName))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
    g_variant_unref(r);
  }
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr)) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(r, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name))
        if (g_strcmp0(name, secretsName) == 0) found = true;
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return found;
}

Error keyringError(const char* op, GError* e) {
  return errors::New(fmt::format("keyring: {}: {}", op, e ? e->message : "unknown error"));
}

}  // namespace

Result<Login> Keyring::Load() {
  if (!reachable()) return Login{};
  const std::string service = ServiceName();
  GError* raw = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "service", service.c_str(), "account",
                                              Account, nullptr);
  ErrorPtr err(raw);
  if (err) return Fail(keyringError("load", err.get()));
  if (!secret) return Login{};
  std::string text(secret);
  secret_password_free(secret);
  auto login = json::Unmarshal<Login>(text);
  if (!login) return Fail(errors::Wrapf(login.error(), "keyring: decoding stored login: %w"));
  return *login;
}

Result<void> Keyring::Save(const Login& login) {
  if (!reachable()) return Fail(errors::New("keyring: no Secret Service is available"));
  auto text = TRY(json::Marshal(login));
  const std::string service = ServiceName();
  GError* raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), text.c_str(),
                                           nullptr, &raw, "service", service.c_str(), "account", Account, nullptr);
  ErrorPtr err(raw);
  // The secret copy in `text` is wiped before it is freed.
  os::SecureWipe(text.data(), text.size());
  if (!ok || err) return Fail(keyringError("save", err.get()));
  return Ok();
}

Result<void> Keyring::Clear() {
  if (!reachable()) return Ok();
  const std::string service = ServiceName();
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "account", Account, nullptr);
  ErrorPtr err(raw);
  if (err) return Fail(keyringError("clear", err.get()));
  return Ok();
}

}  // namespace tavrel::speech
