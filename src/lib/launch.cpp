// tez-helper-launch: what the desktop starts for the program and for its links.
// A launch while the program runs only hands its command line over; loading the
// program for that (GTK, WebKit and the near two hundred libraries they bring)
// was most of a link's wait. This launcher needs GIO alone: it hands the command
// line to the running instance itself, and otherwise becomes the program that
// lies beside it, with the same arguments.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_identity.hpp"
#include "platform/bus.hpp"
#include "platform/handover.hpp"

namespace {

// A bus that gives no answer counts as no owner: the launch becomes the program.
bool name_has_owner(GDBusConnection* bus, const char* name) {
    return tez::bus::name_has_owner(bus, name).value_or(false);
}

// The running instance's status for the hand-over, or -1 when there is none to
// hand over to and this launch is to become the program. An instance that
// holds the name but cannot take the launch is no reason to start another,
// which could not register either: the user is told, and the launch fails.
int hand_over(int argc, char** argv) {
    const char* id = tez::identity::kIdentifier;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return -1;
    int rc = -1;
    if (name_has_owner(bus, id)) {
        if (!tez::handover::instance_answers(bus, id)) {
            tez::handover::tell_not_handed_over(bus, argc, argv);
            rc = 1;
        } else {
            GApplication* app = g_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE);
            if (g_application_register(app, nullptr, nullptr)) {
                if (g_application_get_is_remote(app)) {
                    rc = g_application_run(app, argc, argv);
                } else {
                    // The instance ended meanwhile and this launch took the name:
                    // the program must find it free.
                    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                }
            } else if (name_has_owner(bus, id)) {
                tez::handover::tell_not_handed_over(bus, argc, argv);
                rc = 1;
            }
            g_object_unref(app);
        }
    }
    g_object_unref(bus);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = hand_over(argc, argv); rc >= 0) return rc;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "cannot find the program: /proc/self/exe: %s\n", ec.message().c_str());
        return 1;
    }
    std::string program = (self.parent_path() / "tez-helper").string();
    std::vector<char*> args{program.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}
