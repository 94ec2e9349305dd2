// The running shell's state and what its files call in one another; for shell/'s own sources only.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace tez::shell::detail {

inline constexpr const char* kScheme = "tez";

struct Resource {
    const char* kind;
    std::shared_ptr<void> value;
    std::function<void()> on_close;
};

struct Shell {
    Builder builder;
    AppContext ctx;
    AppHandle app;
    std::vector<std::string> argv;
    GtkApplication* gapp = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_ctx = nullptr;
    bool iconified = false;
    // Web-process ends since the page last finished loading, and the pending reload and ping.
    unsigned crashes = 0;
    guint reload_source = 0;
    gint64 ping_sent_us = 0;  // monotonic time of the unanswered ping, 0 for none
    // How long the web process may leave a ping unanswered before it counts as
    // hung, and how often it is asked; a test under --automation shortens them
    // (TEZ_TEST_HANG_MS).
    guint hang_ms = 30000;
    guint ping_ms = 5000;
    // The watchdog's timer and the interval it runs at: ping_ms while the
    // window is shown, hang_ms while it is hidden or minimized.
    guint ping_source = 0;
    guint ping_interval_ms = 0;
    // Whether the watchdog waited for a native dialog at its last tick (g_native_dialogs).
    bool watchdog_paused = false;
    int exit_code = 0;
    std::optional<std::vector<std::string>> restart_args;
    // The program's path as started; an installed update replaces the file there.
    std::string exe_path;
    // The page's security policy, the same for every page of this run.
    std::string page_csp;
    // Test seam, only under --automation (TEZ_TEST_BLANK_PAGE).
    bool blank_page = false;

    // event name -> (event id -> channel id); main thread only
    std::map<std::string, std::map<std::uint32_t, std::uint64_t>> listeners;
    std::uint32_t next_event_id = 1;

    std::mutex res_mu;
    std::map<ResourceId, Resource> resources;
    ResourceId next_resource = 1;

    // Assets of the page's first load, decoded ahead on the blocking pool and
    // each handed out once; main thread only.
    std::map<std::string, std::future<std::optional<std::string>>, std::less<>> decoded_ahead;
};

inline Shell* g_shell = nullptr;
// The thread that runs GTK's loop; set once before it starts.
inline std::thread::id g_main_thread;

inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// page_scheme.cpp
std::string csp_for(const AppContext& ctx);
void on_app_scheme(WebKitURISchemeRequest* req, gpointer);
// Starts decoding the page's document, script and style sheet, which its first load asks for.
void decode_page_ahead();

// bridge.cpp
bool from_own_page();
bool key_matches(std::string_view got);
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer);
void forget_late_replies();
// The large reply kept under `token`, once.
std::optional<std::string> take_large_reply(std::string_view token);
// The relay script with this run's invoke key and the bridge's bounds filled in.
std::string relay_source();

// events.cpp
bool handle_event_plugin(PluginCall& call);

// window.cpp
void create_window();

// resources.cpp
void close_all_resources();

}  // namespace tez::shell::detail
