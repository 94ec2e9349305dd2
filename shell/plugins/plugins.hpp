#pragma once
// The shell plugins in their fixed registration order, and the hooks start-up
// and the handlers call into them.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tez::shell::plugins {

// single instance, file system, opener, key-value store, deep link, dialog,
// process, HTTP fetch, updater (logging is set up before all of them).
std::vector<Plugin> in_registration_order();

// The main window's permission set.
PermissionCheck permission_check();

// Adds the legacy encrypted key vault (the page's secret-store plugin) to the running application.
Status register_legacy_vault(const std::filesystem::path& salt_path);

// Restores the remembered data folder; never fails.
void restore_data_dir();

// Takes a launch's argument list as a deep link when it is exactly one absolute
// URL of a configured scheme: records it and emits "deep-link://new-url".
void deep_link_handle_args(const std::vector<std::string>& argv);

}  // namespace tez::shell::plugins
