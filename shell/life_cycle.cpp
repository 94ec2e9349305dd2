// The application's life: GApplication start-up, single instance and second launches, build_and_run, exit and restart.
#include <gtk/gtk.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "platform/bus.hpp"
#include "platform/detached.hpp"
#include "platform/handover.hpp"
#include "platform/launch_env.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "shell/guard.hpp"
#include "shell/shell_state.hpp"
#include "util/glib_ptr.hpp"

namespace tez::shell {
using namespace detail;
namespace {

void fatal(const std::string& msg, int code = 101) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// Started by the launcher, which waits on this process's output until it holds its name.
bool g_detached = false;

void on_startup(GApplication* gapp, gpointer) {
    // The name is held from here on: the launcher may return, and the web
    // view's processes started below must not get its pipe.
    if (g_detached) detached::drop_output();
    auto& s = *g_shell;
    g_application_hold(gapp);  // the tray keeps the program alive with its window hidden
    for (auto& p : s.builder.plugins) {
        if (!p.init) continue;
        if (auto st = p.init(); !st) fatal("error while building the application: plugin " + p.name + ": " + st.error());
    }
    create_window();
    if (s.builder.setup) {
        if (auto st = s.builder.setup(); !st)
            fatal("Failed to setup app: error encountered during setup hook: " + st.error());
    }
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
    if (!g_application_command_line_get_is_remote(cl)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    if (g_shell->builder.second_instance) g_shell->builder.second_instance(args, cwd ? cwd : "");
    return 0;
}

bool instance_running(GDBusConnection* bus, const std::string& name) {
    return bus != nullptr && tez::bus::name_has_owner(bus, name.c_str()).value_or(false);
}

// A restart execs in place, so the processes the old image started (its web
// and network processes, which end when the exec closes their sockets) are
// still this process's children, and nothing in the new image waits for them:
// each would stay a zombie until the program ends. Whatever children this
// image finds before it starts any are those; each is reaped when it ends.
void reap_inherited_children() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (long pid = 0; children >> pid;)
            if (pid > 0) g_child_watch_add(static_cast<GPid>(pid), [](GPid, gint, gpointer) {}, nullptr);
    }
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    rt::guarded("posted job", *fn);
    delete fn;
    return G_SOURCE_REMOVE;
}

}  // namespace

void require_main_thread(const char* what) {
    if (std::this_thread::get_id() == g_main_thread) return;
    log::error("helper", "{} called off the main thread", what);
    std::fprintf(stderr, "%s called off the main thread\n", what);
    std::abort();
}

int build_and_run(Builder builder, AppContext context, std::vector<std::string> argv) {
    g_main_thread = std::this_thread::get_id();
    // The view draws without the GPU (its settings), so the DMA-BUF renderer's
    // GL set-up, about a quarter of a second before the window maps, buys
    // nothing. Before the bus and GTK start threads that read the environment.
    launch_env::set_own("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    g_detached = detached::take_request();
    reap_inherited_children();
    // Buffers of large calls come straight from the system and go back to it when
    // freed; glibc's sliding threshold would otherwise keep them in the heap for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    g_shell = new Shell();
    auto& s = *g_shell;
    s.builder = std::move(builder);
    // The shell's own event commands, routed like any plugin's.
    s.builder.plugins.insert(s.builder.plugins.begin(), Plugin{"event", {}, handle_event_plugin});
    s.ctx = std::move(context);
    s.page_csp = csp_for(s.ctx);
    s.blank_page = s.builder.automation && std::getenv("TEZ_TEST_BLANK_PAGE") != nullptr;
    if (const char* hang = std::getenv("TEZ_TEST_HANG_MS"); hang && s.builder.automation) {
        const long ms = std::strtol(hang, nullptr, 10);
        if (ms > 0 && ms <= 30000) {
            s.hang_ms = static_cast<guint>(ms);
            s.ping_ms = std::max(50u, s.hang_ms / 4);
        }
    }
    // Test seam, only under --automation (TEZ_TEST_THROWING_PLUGIN): every call
    // of the named plugin throws, as a handler with a fault would.
    if (const char* faulty = std::getenv("TEZ_TEST_THROWING_PLUGIN"); faulty && s.builder.automation)
        for (auto& p : s.builder.plugins)
            if (p.name == faulty)
                p.handle = [](PluginCall& call) -> bool {
                    throw std::runtime_error("test fault in " + call.plugin + "|" + call.command);
                };
    s.argv = argv;
    if (auto exe = paths::own_executable()) s.exe_path = exe->string();
    rt::set_main_poster([](std::function<void()> fn) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                                   nullptr);
    });

    // A launch that only hands its arguments to the running instance needs no
    // display, and opening one is a good part of the hand-over's time. Should
    // that instance end before the hand-over, the application's own start-up
    // opens the display. The bus stays open for the application to use.
    const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!instance_running(bus.get(), s.ctx.identity.identifier) && !gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fatal(std::string("error while building the application: cannot open display ") +
              (display != nullptr ? display : ""));
    }

    s.gapp = gtk_application_new(s.ctx.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(s.gapp, "startup", G_CALLBACK(TEZ_GUARDED(on_startup)), nullptr);
    g_signal_connect(s.gapp, "command-line", G_CALLBACK(TEZ_GUARDED(on_command_line)), nullptr);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // An instance that holds the name but cannot take this launch would leave
    // its link lost without a word: the user is told, and the launch fails.
    const char* id = s.ctx.identity.identifier.c_str();
    if (instance_running(bus.get(), id) && !handover::instance_answers(bus.get(), id)) {
        handover::tell_not_handed_over(bus.get(), static_cast<int>(argv.size()), cargv.data());
        return 1;
    }
    if (GError* error = nullptr; !g_application_register(G_APPLICATION(s.gapp), nullptr, &error)) {
        const GErr held(error);
        if (instance_running(bus.get(), id)) {
            handover::tell_not_handed_over(bus.get(), static_cast<int>(argv.size()), cargv.data());
        } else {
            std::fprintf(stderr, "Failed to register: %s\n", held ? held->message : "unknown error");
        }
        return 1;
    }
    const int rc = g_application_run(G_APPLICATION(s.gapp), static_cast<int>(argv.size()), cargv.data());
    if (s.restart_args) {
        // Give up the single-instance name before the new process asks for it.
        if (auto* conn = g_application_get_dbus_connection(G_APPLICATION(s.gapp))) {
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", s.ctx.identity.identifier.c_str()),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            g_dbus_connection_flush_sync(conn, nullptr, nullptr);
        }
        launch_env::drop_own();
        std::vector<char*> rargv;
        for (auto& a : *s.restart_args) rargv.push_back(a.data());
        rargv.push_back(nullptr);
        // By path, not /proc/self/exe: that still names the file this process has open, which an
        // installed update has replaced. Only when the path cannot be run does the old image restart.
        if (!s.exe_path.empty()) execv(s.exe_path.c_str(), rargv.data());
        execv("/proc/self/exe", rargv.data());
        std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
        return 1;
    }
    return s.exit_code != 0 ? s.exit_code : rc;
}

AppHandle& app() { return g_shell->app; }
const AppContext& context() { return g_shell->ctx; }
const std::vector<std::string>& launch_args() { return g_shell->argv; }
bool automation() { return g_shell != nullptr && g_shell->builder.automation; }

Status add_plugin(Plugin plugin) {
    if (plugin.init) {
        if (auto st = plugin.init(); !st) return st;
    }
    g_shell->builder.plugins.push_back(std::move(plugin));
    return {};
}

void exit_app(int code) {
    rt::post_main([code] {
        g_shell->exit_code = code;
        g_application_release(G_APPLICATION(g_shell->gapp));
        g_application_quit(G_APPLICATION(g_shell->gapp));
    });
}

void restart_app(std::vector<std::string> args) {
    // A run under a driver stays one after its restart, so that a driver can attach to the new image.
    if (automation() && !args.empty()) args.insert(args.begin() + 1, "--automation");
    rt::post_main([args = std::move(args)] {
        g_shell->restart_args = args;
        g_application_release(G_APPLICATION(g_shell->gapp));
        g_application_quit(G_APPLICATION(g_shell->gapp));
    });
}

}  // namespace tez::shell
