#pragma once
// Questions to the session bus itself. Header-only and GIO only: the launcher,
// which loads nothing else, asks them as the program does.
#include <gio/gio.h>

#include <optional>

namespace tez::bus {

inline constexpr int kAskTimeoutMs = 5'000;

namespace detail {
inline GVariant* ask(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                     int timeout_ms) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                       nullptr, nullptr);
}
}  // namespace detail

// Whether `name` has an owner now; none when the bus gave no answer in time.
inline std::optional<bool> name_has_owner(GDBusConnection* bus, const char* name, int timeout_ms = kAskTimeoutMs) {
    GVariant* r = detail::ask(bus, "NameHasOwner", g_variant_new("(s)", name), "(b)", timeout_ms);
    if (r == nullptr) return std::nullopt;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned != FALSE;
}

// Whether the bus would start a service for `name` on first use; none when
// the bus gave no answer in time.
inline std::optional<bool> name_activatable(GDBusConnection* bus, const char* name, int timeout_ms = kAskTimeoutMs) {
    GVariant* r = detail::ask(bus, "ListActivatableNames", nullptr, "(as)", timeout_ms);
    if (r == nullptr) return std::nullopt;
    const gchar** list = nullptr;
    g_variant_get(r, "(^a&s)", &list);
    bool found = false;
    for (const gchar** n = list; n != nullptr && *n != nullptr; ++n)
        if (g_strcmp0(*n, name) == 0) found = true;
    g_free(list);
    g_variant_unref(r);
    return found;
}

}  // namespace tez::bus
