#pragma once
// Our desktop web-view shell: one GTK window with a WebKitGTK view, the page
// served from the compiled-in asset table, the message bridge with its
// permission check, events and channels, plugins, tray and single instance.
// Everything here runs on the main thread unless a comment says otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "bridge/plugin.hpp"
#include "commands/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "util/result.hpp"

namespace tez::shell {

using Json = nlohmann::ordered_json;

// The plugin table and the host commands, as the bridge routes to them.
using bridge::CallScopes;
using bridge::InvokeHandler;
using bridge::PermissionCheck;
using bridge::Plugin;
using bridge::PluginCall;

enum class WindowEvent { CloseRequested };
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent ev, bool& prevent_close)>;
using SetupHandler = std::function<Status()>;
using SecondInstanceHandler = std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;

struct Builder {
    std::vector<Plugin> plugins;
    InvokeHandler invoke_handler;
    SetupHandler setup;
    WindowEventHandler window_event;
    SecondInstanceHandler second_instance;
    PermissionCheck permission_check;  // unset: every plugin command is refused
    bool automation = false;           // let WebKitWebDriver drive the main view
};

// Builds the application from the builder and the context and runs its event
// loop. Returns the process's exit code. A second launch hands its arguments to
// the running instance and returns 0 without building anything.
int build_and_run(Builder builder, AppContext context, std::vector<std::string> argv);

// ---- services of the running shell ----

// The host's managed state.
AppHandle& app();
const AppContext& context();

// Emits an event to every page listener of it. Any thread.
void emit(const std::string& event, const Json& payload);
// Whether the page listens for `event` now. Main thread.
[[nodiscard]] bool page_listens(const std::string& event);
// Calls `done` once the page has run every script sent to it before this call
// (events and channel messages among them): true, or false when its web process
// ended first. Main thread.
void after_page_scripts(std::function<void(bool ran)> done);
// Sends one message to a page channel ("tez-channel:{id}" in call arguments). Any thread.
void channel_send(std::uint64_t channel_id, const Json& message);
// Parses a channel argument; nullopt when `v` is not one.
[[nodiscard]] std::optional<std::uint64_t> parse_channel(const Json& v);

// GTK and WebKit belong to the main thread. Window and dialog calls begin with
// this: a call from any other thread is a fault of its caller, so the process
// ends there with `what` named rather than corrupt GTK's state.
void require_main_thread(const char* what);

// Window operations on a window by label; fail with the shell's error text.
Status window_show(const std::string& label);
Status window_hide(const std::string& label);
Status window_set_focus(const std::string& label);
Status window_unminimize(const std::string& label);
[[nodiscard]] bool window_exists(const std::string& label);

// Adds a plugin to the running application (initialising it at once).
Status add_plugin(Plugin plugin);

// Ends the event loop; the process exits with `code`.
void exit_app(int code);
// Relaunches the program with `args` after the event loop ends.
void restart_app(std::vector<std::string> args);

// Resources that outlive a call (a file watch, an HTTP fetch, a pending
// update), by id handed to the page. Any thread.
using ResourceId = std::uint32_t;
// `kind` keeps one plugin from reading another's resource under the same id.
ResourceId resource_add(const char* kind, std::shared_ptr<void> resource, std::function<void()> on_close = {});
std::shared_ptr<void> resource_get(const char* kind, ResourceId id);
// Runs the resource's close action and drops it; false when there is no such id.
bool resource_close(ResourceId id);

template <class T>
std::shared_ptr<T> resource_get_as(const char* kind, ResourceId id) {
    return std::static_pointer_cast<T>(resource_get(kind, id));
}

// True when the program was started with "--automation" (driven by WebKitWebDriver).
[[nodiscard]] bool automation();

// The program's own argument list (program path first), without "--automation".
const std::vector<std::string>& launch_args();

}  // namespace tez::shell
