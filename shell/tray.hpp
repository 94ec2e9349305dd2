#pragma once
// The notification-area icon with its menu (StatusNotifierItem). A desktop
// without a tray host shows nothing and does not fail.
#include <functional>
#include <string>
#include <cstdint>
#include <vector>

#include "util/result.hpp"

namespace tez::shell {

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// The indicator reads its picture from a file: the RGBA icon is written as PNG
// into the application's cache folder, or else its runtime folder. Where neither
// takes it, the tray shows the installed theme icon of the application's name.
Status tray_create(const std::vector<unsigned char>& rgba, int width, int height, const std::vector<TrayMenuItem>& items,
                   std::function<void(const std::string& id)> on_menu_event);

// True while a tray host (a StatusNotifierWatcher on the session bus) can show
// the item, so a hidden window has a way back.
bool tray_host_present();

}  // namespace tez::shell
