// tez-helper-launch: what the desktop starts for the program and for its links.
// A launch while the program runs only hands its command line over; loading the
// program for that (GTK, WebKit and the near two hundred libraries they bring)
// was most of a link's wait. This launcher needs GIO alone: it hands the command
// line to the running instance itself, and otherwise starts the program that
// lies beside it, with the same arguments, detached from its caller.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_identity.hpp"
#include "platform/bus.hpp"
#include "platform/detached.hpp"
#include "platform/handover.hpp"

namespace {

// A start that has not taken the name by then is taken for failed; a cold
// start on a loaded machine takes a few seconds.
constexpr guint kStartTimeoutS = 60;

// A bus that gives no answer counts as no owner: the launch becomes the program.
bool name_has_owner(GDBusConnection* bus, const char* name) {
    return tez::bus::name_has_owner(bus, name).value_or(false);
}

// The running instance's status for the hand-over, or -1 when there is none to
// hand over to and this launch is to start the program. An instance that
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

// The started program until it holds its name, ends, or the time is up.
struct Start {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    bool output_closed = false;
    bool ended = false;
    bool timed_out = false;
    int wait_status = 0;

    void settle() {
        // The program closes its end of the output pipe once it holds the name
        // (or when it ends): then the bus says which it was.
        if (ended || timed_out) g_main_loop_quit(loop);
        else if (output_closed && (bus == nullptr || name_has_owner(bus, tez::identity::kIdentifier)))
            g_main_loop_quit(loop);
    }
};

// What the program writes before it holds its name (why it could not start)
// goes on to the caller as it comes.
gboolean on_output(gint fd, GIOCondition, gpointer data) {
    auto* st = static_cast<Start*>(data);
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
        std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
        std::fflush(stderr);
        return G_SOURCE_CONTINUE;
    }
    st->output_closed = true;
    st->settle();
    return G_SOURCE_REMOVE;
}

void on_ended(GPid, gint status, gpointer data) {
    auto* st = static_cast<Start*>(data);
    st->ended = true;
    st->wait_status = status;
    st->settle();
}

gboolean on_timeout(gpointer data) {
    auto* st = static_cast<Start*>(data);
    st->timed_out = true;
    st->settle();
    return G_SOURCE_REMOVE;
}

// The child's side of the start: a session of its own, no terminal, its output
// to the launcher through the pipe until it holds the name (then to nowhere,
// see platform/detached.hpp), none of the caller's other descriptors. The bus
// has started a thread in this process, so the child only calls what is safe
// after a fork; everything it needs was made before.
[[noreturn]] void exec_detached(const char* program, char** args, char** env, const std::string& failed,
                                int out_fd) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
    }
    dup2(out_fd, STDERR_FILENO);
    close_range(3, ~0U, 0);
    execve(program, args, env);
    const char* why = std::strerror(errno);
    [[maybe_unused]] ssize_t w = write(STDERR_FILENO, failed.data(), failed.size());
    w = write(STDERR_FILENO, why, std::strlen(why));
    w = write(STDERR_FILENO, "\n", 1);
    _exit(127);
}

// Starts the program detached from the caller (a browser, xdg-open, a terminal
// that waits for its handler) and returns once it holds its name: 0, or the
// program's status when it ended before that, 1 when it did not start in time.
int start_detached(const std::string& program, std::vector<char*>& args) {
    std::string marker = std::string(tez::detached::kVariable) + "=1";
    std::vector<char*> env{marker.data()};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, marker.data(), std::strlen(tez::detached::kVariable) + 1) != 0) env.push_back(*e);
    env.push_back(nullptr);
    const std::string failed = "cannot start " + program + ": ";

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "cannot start %s: pipe: %s\n", program.c_str(), std::strerror(errno));
        return 1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s: fork: %s\n", program.c_str(), std::strerror(errno));
        return 1;
    }
    if (pid == 0) exec_detached(program.c_str(), args.data(), env.data(), failed, pipe_fds[1]);
    close(pipe_fds[1]);

    Start st;
    st.loop = g_main_loop_new(nullptr, FALSE);
    st.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_unix_fd_add(pipe_fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, &st);
    g_child_watch_add(pid, on_ended, &st);
    g_timeout_add_seconds(kStartTimeoutS, on_timeout, &st);
    g_main_loop_run(st.loop);

    int rc = 0;
    if (st.ended) {
        if (WIFEXITED(st.wait_status) && WEXITSTATUS(st.wait_status) == 0) {
            rc = 0;  // it handed the launch to an instance that came up meanwhile
        } else if (WIFEXITED(st.wait_status)) {
            rc = WEXITSTATUS(st.wait_status);
            std::fprintf(stderr, "TEZ Helper did not start: %s ended with status %d\n", program.c_str(), rc);
        } else {
            rc = 1;
            std::fprintf(stderr, "TEZ Helper did not start: %s ended by signal %d\n", program.c_str(),
                         WTERMSIG(st.wait_status));
        }
    } else if (st.timed_out && (st.bus == nullptr || !name_has_owner(st.bus, tez::identity::kIdentifier))) {
        // Not up after all that time: ended, so that it cannot come up later
        // without a caller and write to a pipe nobody reads.
        kill(pid, SIGKILL);
        rc = 1;
        std::fprintf(stderr, "TEZ Helper did not start: %s did not register on the session bus within %u s\n",
                     program.c_str(), kStartTimeoutS);
    } else if (st.timed_out) {
        // Up, but a process of its still holds the output pipe, which no longer has a reader.
        std::fprintf(stderr, "TEZ Helper started, but %s still held the launcher's output after %u s\n",
                     program.c_str(), kStartTimeoutS);
    }
    if (st.bus != nullptr) g_object_unref(st.bus);
    g_main_loop_unref(st.loop);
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
    return start_detached(program, args);
}
