// The main window's permission set as the shell's permission check.
#include "permissions/permission_set.hpp"
#include "shell/plugins/plugins.hpp"

namespace tez::shell::plugins {

PermissionCheck permission_check() {
    return [](const std::string& full, const std::string& window) -> Result<CallScopes> {
        // Only the program's own pages reach the bridge (the relay runs on its origin alone).
        auto r = permissions::check_command(permissions::main_permission_set(), full, window,
                                            permissions::Context::Local);
        if (!r) return err(r.error());
        return std::move(*r);
    };
}

}  // namespace tez::shell::plugins
