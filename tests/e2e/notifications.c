/* A stand-in for the desktop's notification service on the session bus
 * named by DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.Notifications,
 * answers Notify with an id and writes each notification as one line,
 * "notify<TAB>app<TAB>summary<TAB>body", to standard output. "ready" is
 * written once the name is owned. The end-to-end suite builds it with the
 * system's GIO at test time. */
#include <gio/gio.h>
#include <stdio.h>

static const char *introspection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "</interface></node>";

static guint32 counter = 0;

/* Tabs and line ends inside a text would break the one-line record. */
static void put(const char *s) {
  for (; *s; ++s) putchar(*s == '\t' || *s == '\n' || *s == '\r' ? ' ' : *s);
}

static void on_call(GDBusConnection *conn, const gchar *sender, const gchar *path, const gchar *iface,
                    const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)conn, (void)sender, (void)path, (void)iface, (void)data;
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = NULL, *icon = NULL, *summary = NULL, *body = NULL;
    guint32 replaces = 0;
    gint32 expire = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, NULL, NULL, &expire);
    fputs("notify\t", stdout);
    put(app);
    putchar('\t');
    put(summary);
    putchar('\t');
    put(body);
    putchar('\n');
    fflush(stdout);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++counter));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar *caps[] = {"body", NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "tavrel-e2e", "tavrel", "1", "1.2"));
  }
}

static void on_name(GDBusConnection *conn, const gchar *name, gpointer data) {
  (void)conn, (void)name, (void)data;
  puts("ready");
  fflush(stdout);
}

static void on_lost(GDBusConnection *conn, const gchar *name, gpointer loop) {
  (void)conn, (void)name;
  fputs("notifications stand-in: name lost\n", stderr);
  g_main_loop_quit(loop);
}

int main(void) {
  GError *err = NULL;
  GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &err);
  if (!conn) {
    fprintf(stderr, "notifications stand-in: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name_on_connection(conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name,
                               on_lost, loop, NULL);
  g_main_loop_run(loop);
  return 0;
}
