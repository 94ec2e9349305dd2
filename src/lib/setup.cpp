#include "lib/app.hpp"
#include "keychain/keychain_commands.hpp"
#include "log/log.hpp"
#include "permissions/scope.hpp"
#include "desktop/desktop_linux.hpp"
#include "platform/paths.hpp"
#include "shell/folder_picker.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/tray.hpp"

namespace tez {

Status setup_app() {
    auto local = paths::resolve(paths::Dir::AppLocalData);
    if (!local) {
        std::fprintf(stderr, "could not resolve app local data path: %s\n", local.error().c_str());
        std::_Exit(101);
    }
    if (auto st = shell::plugins::register_legacy_vault(*local / "salt.txt"); !st) return st;
    shell::app().desktop = linux_desktop_ops();
    shell::app().desktop.pick_folder = pick_folder_gtk;
    // The data folder widens the file-system plugin's scope once it is known.
    shell::app().allow_directory = permissions::allow_directory;
    shell::plugins::restore_data_dir();
    // Opening the Secret Service session takes tens of milliseconds, which the
    // page's key reads at start would otherwise wait for.
    set_up_credential_store_ahead();

    const auto& ctx = shell::context();
    if (auto st = shell::tray_create(ctx.icon_rgba, ctx.icon_width, ctx.icon_height,
                                     {{"show", "Show", true}, {"quit", "Quit", true}}, on_tray_menu_event);
        !st)
        return st;

    log::info("helper", "TEZ Helper started");
    return {};
}

}  // namespace tez
