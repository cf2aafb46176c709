// Owns the desktop portal's name on the session bus, as any program there may, and answers the settings
// portal's "Read" of the colour scheme with the value given. Each line on standard input sends one
// "SettingChanged" signal: "scheme N" a good one with the colour scheme N, "body-ss" one with the body
// (ss), "body-empty" one with the body (), "value-string" a colour scheme that is a string. Prints "holding"
// once the name is its own and "sent" after each signal has gone out.
// Usage: portal-double INITIAL_SCHEME
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <string>

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>)";

GDBusConnection* bus = nullptr;
guint32 initial_scheme = 0;

void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
    // "Read" wraps the value in one more variant than the signal does.
    GVariant* value = g_variant_new_variant(g_variant_new_uint32(initial_scheme));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* body_for(const std::string& line) {
    if (line.rfind("scheme ", 0) == 0)
        return g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                             g_variant_new_uint32(std::strtoul(line.c_str() + 7, nullptr, 10)));
    if (line == "body-ss")
        return g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme");
    if (line == "body-empty")
        return g_variant_new("()");
    if (line == "value-string")
        return g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                             g_variant_new_string("prefer-dark"));
    return nullptr;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        std::exit(0);
    }
    std::string line(text);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    GVariant* body = body_for(line);
    if (body == nullptr) {
        std::fprintf(stderr, "unknown line: %s\n", line.c_str());
        return G_SOURCE_CONTINUE;
    }
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, kPortalPath, kSettings, "SettingChanged", body,
                                       &error) ||
        !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
        std::fprintf(stderr, "signal not sent: %s\n", error->message);
        std::exit(1);
    }
    std::puts("sent");
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: portal-double INITIAL_SCHEME\n", stderr);
        return 2;
    }
    initial_scheme = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, kPortalPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kPortalName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 outcome = 0;
    if (reply != nullptr)
        g_variant_get(reply, "(u)", &outcome);
    if (outcome != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        std::fprintf(stderr, "the name %s is not ours\n", kPortalName);
        return 1;
    }
    g_variant_unref(reply);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
    std::puts("holding");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
