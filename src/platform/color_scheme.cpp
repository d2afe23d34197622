/*
 * Copies the desktop's colour preference from the settings portal into GTK's prefer-dark setting,
 * once at start-up and again at each change signal. followSystemColorScheme reads the current
 * value with a blocking call, then leaves a proxy listening; both paths end in apply, which copes
 * with their different nesting. Later changes arrive through the GLib main loop, so they need one
 * running.
 */
#include "color_scheme.h"

#include <gtk/gtk.h>

namespace vekko::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kPortalTimeoutMs = 300;  // start-up must not hang on a slow bus

// The portal's value: 0 no preference, 1 prefer dark, 2 prefer light.
void apply(GVariant* value) {
    if (value == nullptr) return;
    GVariant* inner = g_variant_ref(value);
    // The value from a Read reply can still be a variant holding uint32 1, while a change signal
    // hands over uint32 1 itself; unwrapping down to a plain type serves both.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {  // Read() nests it
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // Values 0 and 2 both clear the dark preference; a value of another type leaves GTK as it was.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const gboolean dark = g_variant_get_uint32(inner) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    g_variant_unref(inner);
}

void onSettingChanged(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings borrow from params, but v hands over a reference, so only value is released.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
    g_variant_unref(value);
}

}  // namespace

void followSystemColorScheme() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;  // no bus: nothing to ask
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kPortalName,
        kPortalPath, kSettingsInterface, nullptr, nullptr);
    if (proxy == nullptr) return;
    GVariant* reply =
        g_dbus_proxy_call_sync(proxy, "Read", g_variant_new("(ss)", kNamespace, kKey),
                               G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        apply(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    // The proxy lives as long as the process, to hear later changes.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(onSettingChanged), nullptr);
}

}  // namespace vekko::platform
