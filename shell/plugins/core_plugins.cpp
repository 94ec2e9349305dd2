#include "shell/plugins/core_plugins.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "log/page_record.hpp"
#include "platform/paths.hpp"
#include "shell/native.hpp"

namespace tez::shell::plugins {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> string_arg(const PluginCall& call, const char* key) {
    const Json& a = call.args();
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void missing(const PluginCall& call, const char* key, const char* type) {
    call.fail(fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command, type));
}

// ---- app ----

struct AppCommand {
    const char* name;
    void (*run)(PluginCall&, const Identity&);
};
const AppCommand kApp[] = {
    {"name", [](PluginCall& c, const Identity& id) { c.ok(id.product_name); }},
    {"version", [](PluginCall& c, const Identity& id) { c.ok(id.version); }},
    {"shell_version", [](PluginCall& c, const Identity& id) { c.ok(id.version); }},
    {"identifier", [](PluginCall& c, const Identity& id) { c.ok(id.identifier); }},
    // Not installed from a bundle format the program knows.
    {"bundle_type", [](PluginCall& c, const Identity&) { c.ok(nullptr); }},
};

bool handle_app(PluginCall& call) {
    for (const auto& a : kApp) {
        if (call.command != a.name) continue;
        a.run(call, context().identity);
        return true;
    }
    return false;
}

// ---- window ----

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* m) {
    if (m == nullptr) return nullptr;
    GdkRectangle geo{}, work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model ? Json(model) : Json()},
                {"size", size_json(geo.width * scale, geo.height * scale)},
                {"position", pos_json(geo.x * scale, geo.y * scale)},
                {"workArea",
                 {{"size", size_json(work.width * scale, work.height * scale)},
                  {"position", pos_json(work.x * scale, work.y * scale)}}},
                {"scaleFactor", scale}};
}

GdkWindowState gdk_state(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

bool handle_window(PluginCall& call) {
    require_main_thread("window plugin");
    const std::string label = string_arg(call, "label").value_or(call.window);
    const std::string& c = call.command;

    if (c == "show") return call.done(window_show(label)), true;
    if (c == "set_focus") return call.done(window_set_focus(label)), true;
    if (c == "unminimize") return call.done(window_unminimize(label)), true;
    if (c == "get_all_windows") {
        call.ok(window_exists(context().window.label) ? Json::array({context().window.label}) : Json::array());
        return true;
    }

    static const char* const known[] = {
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "inner_position", "inner_size", "outer_position", "outer_size", "scale_factor", "theme", "title",
        "current_monitor", "primary_monitor", "available_monitors", "cursor_position", "monitor_from_point"};
    if (std::find(std::begin(known), std::end(known), c) == std::end(known)) return false;

    GtkWindow* w = native_window(label);
    if (w == nullptr) {
        call.fail("window not found");
        return true;
    }
    GtkWidget* widget = GTK_WIDGET(w);
    const int scale = gtk_widget_get_scale_factor(widget);
    const GdkWindowState st = gdk_state(w);
    GdkDisplay* display = gtk_widget_get_display(widget);

    if (c == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(w)) {
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        }
        call.ok();
    } else if (c == "is_always_on_top") {
        call.ok((st & GDK_WINDOW_STATE_ABOVE) != 0);
    } else if (c == "is_closable") {
        call.ok(gtk_window_get_deletable(w) != FALSE);
    } else if (c == "is_decorated") {
        call.ok(gtk_window_get_decorated(w) != FALSE);
    } else if (c == "is_enabled") {
        call.ok(gtk_widget_is_sensitive(widget) != FALSE);
    } else if (c == "is_focused") {
        call.ok(gtk_window_is_active(w) != FALSE);
    } else if (c == "is_fullscreen") {
        call.ok((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    } else if (c == "is_maximizable" || c == "is_resizable") {
        call.ok(gtk_window_get_resizable(w) != FALSE);
    } else if (c == "is_maximized") {
        call.ok(gtk_window_is_maximized(w) != FALSE);
    } else if (c == "is_minimizable") {
        call.ok(true);
    } else if (c == "is_minimized") {
        call.ok((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (c == "is_visible") {
        call.ok(gtk_widget_get_visible(widget) != FALSE);
    } else if (c == "inner_size") {
        call.ok(size_json(gtk_widget_get_allocated_width(widget) * scale,
                          gtk_widget_get_allocated_height(widget) * scale));
    } else if (c == "outer_size") {
        GdkWindow* g = gtk_widget_get_window(widget);
        GdkRectangle r{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
        if (g) gdk_window_get_frame_extents(g, &r);
        call.ok(size_json(r.width * scale, r.height * scale));
    } else if (c == "inner_position") {
        int x = 0, y = 0;
        if (GdkWindow* g = gtk_widget_get_window(widget)) gdk_window_get_origin(g, &x, &y);
        call.ok(pos_json(x * scale, y * scale));
    } else if (c == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        call.ok(pos_json(x * scale, y * scale));
    } else if (c == "scale_factor") {
        call.ok(static_cast<double>(scale));
    } else if (c == "theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        call.ok(dark ? "dark" : "light");
    } else if (c == "title") {
        const char* t = gtk_window_get_title(w);
        call.ok(t ? t : "");
    } else if (c == "current_monitor") {
        GdkWindow* g = gtk_widget_get_window(widget);
        call.ok(monitor_json(g ? gdk_display_get_monitor_at_window(display, g) : nullptr));
    } else if (c == "primary_monitor") {
        call.ok(monitor_json(gdk_display_get_primary_monitor(display)));
    } else if (c == "available_monitors") {
        Json all = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        call.ok(std::move(all));
    } else if (c == "cursor_position") {
        int x = 0, y = 0;
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            if (GdkDevice* ptr = gdk_seat_get_pointer(seat)) gdk_device_get_position(ptr, nullptr, &x, &y);
        call.ok(pos_json(x * scale, y * scale));
    } else if (c == "monitor_from_point") {
        const Json& a = call.args();
        if (!a.contains("x") || !a["x"].is_number() || !a.contains("y") || !a["y"].is_number()) {
            missing(call, "x", "numbers x and y");
        } else {
            const int x = static_cast<int>(a["x"].get<double>()) / scale;
            const int y = static_cast<int>(a["y"].get<double>()) / scale;
            call.ok(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
        }
    }
    return true;
}

// ---- path ----

std::optional<paths::Dir> directory_named(const std::string& name) {
    static const std::pair<const char*, paths::Dir> dirs[] = {
        {"Home", paths::Dir::Home},           {"Document", paths::Dir::Document},
        {"AppData", paths::Dir::AppData},     {"AppLocalData", paths::Dir::AppLocalData},
        {"AppConfig", paths::Dir::AppConfig}, {"AppCache", paths::Dir::AppCache},
        {"AppLog", paths::Dir::AppLog},       {"Data", paths::Dir::Data},
        {"LocalData", paths::Dir::Data},      {"Config", paths::Dir::Config},
        {"Cache", paths::Dir::Cache},
    };
    for (const auto& [n, d] : dirs)
        if (name == n) return d;
    return std::nullopt;
}

// Lexically normal, without a trailing separator (except the root), "." for nothing.
std::string normal(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

std::optional<std::vector<std::string>> string_list(const PluginCall& call, const char* key) {
    const Json& a = call.args();
    auto it = a.find(key);
    if (it == a.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// A path text holding a NUL is refused here as in every plugin: a path built
// from it would name another file once it reaches the system.
bool holds_nul_path(const PluginCall& call) {
    const Json& a = call.args();
    for (const char* key : {"path", "paths"}) {
        auto it = a.find(key);
        if (it == a.end()) continue;
        const bool nul = it->is_string() ? it->get_ref<const std::string&>().find('\0') != std::string::npos
                         : it->is_array() && std::any_of(it->begin(), it->end(), [](const Json& v) {
                               return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
                           });
        if (nul) {
            call.fail(fmt::format("invalid args `{}` for command `{}`: a path may not contain a NUL character", key,
                                  call.command));
            return true;
        }
    }
    return false;
}

bool handle_path(PluginCall& call) {
    const std::string& c = call.command;
    static const char* const known[] = {"resolve_directory", "join", "resolve", "normalize", "is_absolute",
                                        "basename", "dirname", "extname"};
    if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return c == k; }) == std::end(known))
        return false;
    if (holds_nul_path(call)) return true;
    if (c == "resolve_directory") {
        auto name = string_arg(call, "directory");
        if (!name) return missing(call, "directory", "a directory name"), true;
        auto dir = directory_named(*name);
        if (!dir) return call.fail(fmt::format("unknown directory {}", *name)), true;
        auto base = paths::resolve(*dir);
        if (!base) return call.fail(base.error()), true;
        fs::path out = *base;
        if (auto sub = string_arg(call, "path"); sub && !sub->empty()) out /= *sub;
        call.ok(out.string());
    } else if (c == "join" || c == "resolve") {
        auto parts = string_list(call, "paths");
        if (!parts) return missing(call, "paths", "an array of strings"), true;
        std::error_code ec;
        fs::path out = c == "resolve" ? fs::current_path(ec) : fs::path();
        for (const auto& p : *parts) out /= p;  // an absolute part starts over
        call.ok(normal(out));
    } else if (c == "normalize" || c == "is_absolute" || c == "basename" || c == "dirname" || c == "extname") {
        auto p = string_arg(call, "path");
        if (!p) return missing(call, "path", "a string"), true;
        const fs::path path(*p);
        if (c == "normalize") {
            call.ok(p->empty() ? std::string(".") : normal(path));
        } else if (c == "is_absolute") {
            call.ok(path.is_absolute());
        } else {
            const fs::path n = fs::path(normal(path));
            if (c == "dirname") {
                if (!n.has_parent_path() || n == n.root_path()) return call.fail(fmt::format("path has no parent: {}", *p)), true;
                call.ok(n.parent_path().string());
            } else if (c == "basename") {
                std::string name = n.filename().string();
                if (name.empty() || name == "." || name == "..")
                    return call.fail(fmt::format("path has no file name: {}", *p)), true;
                if (auto ext = string_arg(call, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                                        name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
                    name.resize(name.size() - ext->size());
                call.ok(name);
            } else {
                const std::string ext = n.extension().string();
                if (ext.size() < 2) return call.fail(fmt::format("path has no extension: {}", *p)), true;
                call.ok(ext.substr(1));
            }
        }
    } else {
        return false;
    }
    return true;
}

// ---- log ----

bool handle_log(PluginCall& call) {
    if (call.command != "log") return false;
    const Json* args = std::get_if<Json>(&call.payload);
    call.done(log::write_page_record(args ? *args : Json()));
    return true;
}

// ---- resources ----

bool handle_resources(PluginCall& call) {
    if (call.command != "close") return false;
    const Json& a = call.args();
    if (!a.contains("rid") || !a["rid"].is_number_unsigned() || a["rid"].get<std::uint64_t>() > UINT32_MAX)
        return missing(call, "rid", "a resource id"), true;
    const auto rid = a["rid"].get<ResourceId>();
    if (!resource_close(rid)) return call.fail(fmt::format("resource not found: {}", rid)), true;
    call.ok();
    return true;
}

}  // namespace

Plugin app_plugin() { return Plugin{"app", {}, handle_app}; }
Plugin window_plugin() { return Plugin{"window", {}, handle_window}; }
Plugin path_plugin() { return Plugin{"path", {}, handle_path, true}; }
Plugin log_plugin() { return Plugin{"log", {}, handle_log}; }
Plugin resources_plugin() { return Plugin{"resources", {}, handle_resources}; }

std::vector<Plugin> core_plugins() {
    return {log_plugin(), app_plugin(), window_plugin(), path_plugin(), resources_plugin()};
}

}  // namespace tez::shell::plugins
