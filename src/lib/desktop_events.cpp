// The application's answers to the shell's events: the window's close, the tray menu, a second launch.
#include "lib/app.hpp"
#include "log/log.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/tray.hpp"

namespace tez {
namespace {

void show_and_focus_main() {
    if (!shell::window_exists("main")) return;
    (void)shell::window_show("main");
    (void)shell::window_set_focus("main");
}

}  // namespace

void handle_window_event(const std::string& label, shell::WindowEvent ev, bool& prevent_close) {
    if (ev != shell::WindowEvent::CloseRequested) return;
    if (!shell::tray_host_present()) {
        // A hidden window would have no way back but another launch, and no Quit.
        log::info("helper", "Window closed with no tray host to return from, quitting");
        shell::exit_app(0);
        return;
    }
    log::debug("helper", "Window close intercepted, hiding to tray");
    (void)shell::window_hide(label);
    prevent_close = true;
}

void on_tray_menu_event(const std::string& id) {
    if (id == "show") {
        log::debug("helper", "Tray menu: Show");
        show_and_focus_main();
    } else if (id == "quit") {
        log::info("helper", "Tray menu: Quit");
        shell::exit_app(0);
    }
}

void on_second_instance(const std::vector<std::string>& argv, const std::string& /*cwd*/) {
    shell::plugins::deep_link_handle_args(argv);
    log::info("helper", "Second instance launched, focusing existing window");
    show_and_focus_main();
}

}  // namespace tez
