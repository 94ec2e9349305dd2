#include "commands/transfer.hpp"
#include "data_dir/resolve.hpp"
#include "data_dir/validate.hpp"
#include "log/log.hpp"
#include "shell/plugins/factories.hpp"
#include "shell/plugins/plugins.hpp"
#include "permissions/scope.hpp"
#include "shell/plugins/stronghold.hpp"
#include "shell/plugins/updater.hpp"

namespace tez::shell::plugins {
namespace {

// The refusal texts are the plugins' own (they name the page's path text).
bool fs_scope(const CallScopes& s, const std::filesystem::path& p) { return permissions::check_fs_path(s, p).ok(); }
bool fs_change_scope(const CallScopes& s, const std::filesystem::path& p) {
    return permissions::check_fs_change(s, p).ok();
}
bool fs_opened_scope(const CallScopes& s, const std::filesystem::path& real) {
    return permissions::check_fs_opened_path(s, real, real.native()).ok();
}
bool opener_path_scope(const CallScopes& s, const std::filesystem::path& p) {
    return permissions::check_opener_path(s, p).ok();
}
bool opener_url_scope(const CallScopes& s, const std::string& u) { return permissions::check_opener_url(s, u).ok(); }
bool http_url_scope(const CallScopes& s, const std::string& u) { return permissions::check_http_url(s, u).ok(); }

}  // namespace

std::vector<Plugin> in_registration_order() {
    return {
        Plugin{"single-instance", {}, {}},
        fs_plugin(fs_scope, fs_opened_scope, fs_change_scope,
                  [](const std::filesystem::path& p) { return may_create_in_data_dir(app(), p); },
                  [] { return current_data_dir(app()); }),
        opener_plugin(opener_path_scope, opener_url_scope),
        store_plugin(),
        deep_link_plugin(),
        dialog_plugin(),
        process_plugin(),
        http_plugin(http_url_scope, [](const std::string& host) { return is_allowed_host(host); }),
        updater_plugin(),
    };
}

Status register_legacy_vault(const std::filesystem::path& salt_path) { return add_plugin(stronghold_plugin(salt_path)); }

void restore_data_dir() { tez::restore_data_dir(app()); }

}  // namespace tez::shell::plugins
