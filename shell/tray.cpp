/*
 * Puts an icon with a menu in the notification area by way of the app indicator library.
 * tray_create first settles which picture to use, then builds the menu and the indicator, and last
 * starts watching the session bus for a tray host. Menu clicks and bus signals arrive later as
 * callbacks and find their state through g_tray, so that is set before any of them is connected.
 * The two watcher callbacks keep the host flag that tray_host_present reports.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "shell/guard.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"

namespace tez::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconFile = "tez-helper-tray.png";

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_event;
    // Position i holds the id of menu item i; a click carries the position and looks the id up
    // here.
    std::vector<std::string> ids;
    bool host = false;
};

Tray* g_tray = nullptr;

void on_activate(GtkMenuItem*, gpointer data) {
    const auto index = GPOINTER_TO_UINT(data);
    if (g_tray && g_tray->on_event && index < g_tray->ids.size()) g_tray->on_event(g_tray->ids[index]);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    if (!g_tray->host) log::debug("helper", "Tray host present, closing the window hides it");
    g_tray->host = true;
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    // GLib also calls this soon after the watch starts when nobody owns the name; the flag is
    // still false then, so nothing is logged.
    if (g_tray->host) log::debug("helper", "Tray host gone, closing the window quits");
    g_tray->host = false;
}

Status write_icon(const std::filesystem::path& dir, GdkPixbuf* pix) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err(ec.message());
    GError* gerr = nullptr;
    if (!gdk_pixbuf_save(pix, (dir / kIconFile).c_str(), "png", &gerr, nullptr)) {
        std::string msg = gerr ? gerr->message : "unknown error";
        g_clear_error(&gerr);
        return err(msg);
    }
    return {};
}

// The icon's file, or the theme icon name when no folder of ours takes it.
std::string icon_for(const std::vector<unsigned char>& rgba, int width, int height) {
    // Four bytes a pixel: a 32 by 32 icon must hold exactly 4096. The pixbuf below trusts the
    // sizes it is given, so a mismatch must not reach it.
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        log::warn("helper", "tray icon: no default window icon; using the theme icon {}", paths::kIdentifier);
        return paths::kIdentifier;
    }
    std::vector<std::filesystem::path> dirs;
    std::string why;
    if (auto cache = paths::resolve(paths::Dir::AppCache)) {
        dirs.push_back(*cache / "tray");
    } else {
        why = cache.error();
    }
    // GLib's runtime folder is $XDG_RUNTIME_DIR, or the cache folder when that is unset.
    dirs.push_back(std::filesystem::path(g_get_user_runtime_dir()) / paths::kIdentifier);
    // The pixbuf borrows the bytes of `rgba` without copying them, so it must be released before
    // they go; a row is width * 4 bytes, 128 for a width of 32.
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                              nullptr, nullptr);
    std::string file;
    for (const auto& dir : dirs) {
        if (auto st = write_icon(dir, pix); !st) {
            // Failures pile up in one text, but it is logged only when no folder took the file.
            why += (why.empty() ? "" : "; ") + dir.string() + ": " + st.error();
            continue;
        }
        file = (dir / kIconFile).string();
        break;
    }
    g_object_unref(pix);
    if (file.empty()) {
        log::warn("helper", "tray icon: {}; using the theme icon {}", why, paths::kIdentifier);
        return paths::kIdentifier;
    }
    return file;
}

}  // namespace

Status tray_create(const std::vector<unsigned char>& rgba, int width, int height, const std::vector<TrayMenuItem>& items,
                   std::function<void(const std::string& id)> on_menu_event) {
    const std::string icon = icon_for(rgba, width, height);

    g_tray = new Tray();
    g_tray->on_event = std::move(on_menu_event);
    g_tray->menu = gtk_menu_new();
    for (std::size_t i = 0; i < items.size(); ++i) {
        GtkWidget* mi = gtk_menu_item_new_with_label(items[i].text.c_str());
        if (mi == nullptr) return err("menu item " + items[i].id);
        gtk_widget_set_sensitive(mi, items[i].enabled);
        // The position itself is packed into the callback's pointer, so there is nothing to
        // allocate or free for a click.
        g_signal_connect(mi, "activate", G_CALLBACK(TEZ_GUARDED(on_activate)), GUINT_TO_POINTER(static_cast<guint>(i)));
        gtk_menu_shell_append(GTK_MENU_SHELL(g_tray->menu), mi);
        gtk_widget_show(mi);
        g_tray->ids.push_back(items[i].id);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_tray->indicator =
        app_indicator_new(paths::kIdentifier, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (g_tray->indicator == nullptr) return err("tray icon could not be created");
    // A new indicator starts passive, which keeps it hidden until this call.
    app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(g_tray->indicator, GTK_MENU(g_tray->menu));
    // The indicator registers itself whenever a watcher takes the name; follow the
    // same name so closing the window knows whether the item can bring it back.
    g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, TEZ_GUARDED(on_watcher_appeared),
                     TEZ_GUARDED(on_watcher_vanished), nullptr, nullptr);
    return {};
}

bool tray_host_present() { return g_tray != nullptr && g_tray->host; }

}  // namespace tez::shell
