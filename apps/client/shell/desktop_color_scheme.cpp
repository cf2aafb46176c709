#include "desktop_color_scheme.hpp"

#include <cstring>
#include <gio/gio.h>
#include <gtk/gtk.h>

namespace tolvane::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// A portal that does not answer within this leaves the GSettings value in place.
constexpr int kPortalTimeoutMs = 2000;

struct Follower {
    GSettings* gnome = nullptr;
    GDBusConnection* bus = nullptr;
    bool portal_answered = false;
};

void apply(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (static_cast<bool>(now) != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The portal's value, unwrapped from the variants "Read" (older portals) and "ReadOne" put around it.
bool portal_value(GVariant* value, unsigned& out) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    const bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
    if (ok)
        out = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    return ok;
}

void on_gnome_changed(GSettings* settings, const char*, gpointer data) {
    auto* follower = static_cast<Follower*>(data);
    if (follower->portal_answered)
        return;
    gchar* value = g_settings_get_string(settings, kColorScheme);
    apply(gnome_prefers_dark(value));
    g_free(value);
}

void on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, gpointer data) {
    // Whoever owns the portal's name can send any body: one of another shape is not a setting.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    unsigned scheme = 0;
    if (std::strcmp(name_space, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0 &&
        portal_value(value, scheme)) {
        static_cast<Follower*>(data)->portal_answered = true;
        apply(portal_prefers_dark(scheme));
    }
    g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // No portal (or none with this setting): GSettings, where present, stays in charge.
        g_error_free(error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    unsigned scheme = 0;
    if (portal_value(value, scheme)) {
        static_cast<Follower*>(data)->portal_answered = true;
        apply(portal_prefers_dark(scheme));
    }
    g_variant_unref(value);
    g_variant_unref(reply);
}

void follow_gnome(Follower& follower) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
    if (!schema)
        return;
    const bool has_key = g_settings_schema_has_key(schema, kColorScheme);
    g_settings_schema_unref(schema);
    if (!has_key)
        return;
    follower.gnome = g_settings_new(kGnomeInterface);
    g_signal_connect(follower.gnome, "changed::color-scheme", G_CALLBACK(on_gnome_changed), &follower);
    on_gnome_changed(follower.gnome, kColorScheme, &follower);
}

// A session bus to talk to, without ever having one started for us (GLib would launch one).
bool session_bus_present() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    const bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    return present;
}

void follow_portal(Follower& follower) {
    if (!session_bus_present())
        return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_signal, &follower,
                                       nullptr);
    // "Read" is what every portal version answers; it wraps the value once more than "ReadOne".
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, on_portal_read, &follower);
    // Kept for the life of the process: a subscription holds no reference of its own, and the shared
    // connection closes once its last reference goes, taking the subscription with it.
    follower.bus = bus;
}

} // namespace

bool portal_prefers_dark(unsigned value) noexcept {
    return value == 1;
}

bool gnome_prefers_dark(const char* value) noexcept {
    return value != nullptr && std::strcmp(value, "prefer-dark") == 0;
}

void follow_desktop_color_scheme() {
    static Follower follower;
    follow_gnome(follower);
    follow_portal(follower);
}

} // namespace tolvane::shell
