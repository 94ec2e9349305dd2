#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/paths.hpp"

namespace tez::shell {
namespace {

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_event;
    std::vector<std::string> ids;
};

Tray* g_tray = nullptr;

void on_activate(GtkMenuItem*, gpointer data) {
    const auto index = GPOINTER_TO_UINT(data);
    if (g_tray && g_tray->on_event && index < g_tray->ids.size()) g_tray->on_event(g_tray->ids[index]);
}

}  // namespace

Status tray_create(const std::vector<unsigned char>& rgba, int width, int height, const std::vector<TrayMenuItem>& items,
                   std::function<void(const std::string& id)> on_menu_event) {
    namespace fs = std::filesystem;
    auto cache = paths::resolve(paths::Dir::AppCache);
    if (!cache) return err("tray icon: " + cache.error());
    std::error_code ec;
    const fs::path dir = *cache / "tray";
    fs::create_directories(dir, ec);
    if (ec) return err("tray icon: " + ec.message());
    const fs::path icon = dir / "tez-helper-tray.png";
    if (rgba.size() != static_cast<std::size_t>(width * height * 4)) return err("tray icon: no default window icon");
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                              nullptr, nullptr);
    GError* gerr = nullptr;
    const gboolean saved = gdk_pixbuf_save(pix, icon.c_str(), "png", &gerr, nullptr);
    g_object_unref(pix);
    if (!saved) {
        std::string msg = gerr ? gerr->message : "unknown error";
        g_clear_error(&gerr);
        return err("tray icon: " + msg);
    }

    g_tray = new Tray();
    g_tray->on_event = std::move(on_menu_event);
    g_tray->menu = gtk_menu_new();
    for (std::size_t i = 0; i < items.size(); ++i) {
        GtkWidget* mi = gtk_menu_item_new_with_label(items[i].text.c_str());
        if (mi == nullptr) return err("menu item " + items[i].id);
        gtk_widget_set_sensitive(mi, items[i].enabled);
        g_signal_connect(mi, "activate", G_CALLBACK(on_activate), GUINT_TO_POINTER(static_cast<guint>(i)));
        gtk_menu_shell_append(GTK_MENU_SHELL(g_tray->menu), mi);
        gtk_widget_show(mi);
        g_tray->ids.push_back(items[i].id);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_tray->indicator =
        app_indicator_new("com.korvash.tez-helper", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (g_tray->indicator == nullptr) return err("tray icon could not be created");
    app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(g_tray->indicator, GTK_MENU(g_tray->menu));
    return {};
}

}  // namespace tez::shell
