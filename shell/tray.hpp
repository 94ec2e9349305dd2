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
// into the application's cache folder.
Status tray_create(const std::vector<unsigned char>& rgba, int width, int height, const std::vector<TrayMenuItem>& items,
                   std::function<void(const std::string& id)> on_menu_event);

}  // namespace tez::shell
