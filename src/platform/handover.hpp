#pragma once
// Handing a launch (a link) to the running instance over the session bus, and
// telling the user when that instance cannot take it. Header-only and GIO
// only: the launcher, which loads nothing else, uses it as the program does.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace tez::handover {

// Long enough for an instance under heavy load; a stopped or frozen process
// never answers at all, and GApplication would wait 25 s on it, twice.
inline constexpr int kAnswerTimeoutMs = 10'000;
inline constexpr int kNotifyTimeoutMs = 5'000;

inline constexpr char kSummary[] = "TEZ Helper is not responding";
inline constexpr char kBody[] =
    "The link could not be handed to the running TEZ Helper, so it was not opened. "
    "Close TEZ Helper (or end it if it does not close), then click the link again.";

// Whether the process that owns `name` answers on the bus. The bus library
// answers a peer's ping on a thread of its own, so a busy window still answers;
// a stopped or wedged process does not.
inline bool instance_answers(GDBusConnection* bus, const char* name, int timeout_ms = kAnswerTimeoutMs) {
    GVariant* r = g_dbus_connection_call_sync(bus, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
}

// Tells the user that the launch with these arguments was not handed over: a
// desktop notification when the desktop has a notification service, and a
// line on standard error in any case.
inline void tell_not_handed_over(GDBusConnection* bus, int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    std::fprintf(stderr, "%s: %s%s%s\n", kSummary, kBody, args.empty() ? "" : " Not handed over: ", args.c_str());
    if (bus == nullptr) return;
    const gchar* const no_actions[] = {nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss^asa{sv}i)", "TEZ Helper", 0u, "dialog-warning", kSummary, kBody, no_actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
}

}  // namespace tez::handover
