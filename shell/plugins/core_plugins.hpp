#pragma once
// The shell's small core plugins the page calls: app, window, path, log and
// resources. A granted command that is not implemented here answers like an
// unknown command.
#include "shell/shell.hpp"

namespace tez::shell::plugins {

Plugin app_plugin();        // name, version, identifier, shell_version, bundle_type
Plugin window_plugin();     // show, set_focus, unminimize, internal_toggle_maximize and the queries
Plugin path_plugin();       // resolve_directory and the path helpers
Plugin log_plugin();        // log
Plugin resources_plugin();  // close

// All five, in this order.
std::vector<Plugin> core_plugins();

}  // namespace tez::shell::plugins
