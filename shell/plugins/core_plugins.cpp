/*
 * Answers the page's basic calls about the application, its window, paths, log records and
 * resources. Each plugin pairs a name with a handler, which looks the command up, checks its
 * arguments and answers through the call itself. A handler returns false only for a command it
 * does not know, leaving the call unanswered; true means the call was answered, be it with a value
 * or a failure. Window commands must run on the main thread and share one reading of the window's
 * state, while path commands first pass a common NUL test.
 */
#include "shell/plugins/core_plugins.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "log/page_record.hpp"
#include "platform/paths.hpp"
#include "shell/native.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/command_table.hpp"

namespace tez::shell::plugins {
namespace fs = std::filesystem;

namespace {

// Only records the failure; the caller must return straight after it, so that the call is not
// answered a second time.
void missing(const PluginCall& call, const char* key, const char* type) {
    call.fail(invalid_arg(call, key, std::string("expected ") + type));
}

// ---- app ----

struct AppCommand {
    const char* name;
    void (*run)(PluginCall&, const Identity&);
};
// Both version commands give the same text. A null answer for the bundle type is a success, not a
// failure.
const AppCommand kApp[] = {
    {"name", [](PluginCall& c, const Identity& id) { c.ok(id.product_name); }},
    {"version", [](PluginCall& c, const Identity& id) { c.ok(id.version); }},
    {"shell_version", [](PluginCall& c, const Identity& id) { c.ok(id.version); }},
    {"identifier", [](PluginCall& c, const Identity& id) { c.ok(id.identifier); }},
    // Not installed from a bundle format the program knows.
    {"bundle_type", [](PluginCall& c, const Identity&) { c.ok(nullptr); }},
};

// Identity is fetched for each call and handed to the row, so the rows hold no state of their own.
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

// GDK measures in application pixels while the page is given device pixels, hence the
// multiplication by this monitor's own scale: 1920 by 1080 at scale 2 is reported as 3840 by 2160.
// No monitor gives JSON null, which lets the callers pass on GDK's null results untested.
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

// A widget that is not yet realized has no GDK window. Its state then reads as no flags, so the
// tests for above, fullscreen and iconified all answer false.
GdkWindowState gdk_state(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

// What a window command works on, read once per call.
struct Win {
    // The pointers are borrowed from GTK and are valid only for the length of the call; a row must
    // not keep them.
    GtkWindow* w;
    GtkWidget* widget;
    int scale;
    // Taken before the command runs, so it does not show a change that the command itself makes.
    GdkWindowState st;
    GdkDisplay* display;
};

// The commands that act on a window, by name: one table, so a name cannot be
// known without an answer.
const Command<Win> kWindowCommands[] = {
    {"internal_toggle_maximize",
     [](PluginCall& call, const Win& x) {
         // A window of fixed size is left as it is, and the call still succeeds.
         if (gtk_window_get_resizable(x.w)) {
             if (gtk_window_is_maximized(x.w)) gtk_window_unmaximize(x.w);
             else gtk_window_maximize(x.w);
         }
         call.ok();
     }},
    {"is_always_on_top", [](PluginCall& call, const Win& x) { call.ok((x.st & GDK_WINDOW_STATE_ABOVE) != 0); }},
    {"is_closable", [](PluginCall& call, const Win& x) { call.ok(gtk_window_get_deletable(x.w) != FALSE); }},
    {"is_decorated", [](PluginCall& call, const Win& x) { call.ok(gtk_window_get_decorated(x.w) != FALSE); }},
    {"is_enabled", [](PluginCall& call, const Win& x) { call.ok(gtk_widget_is_sensitive(x.widget) != FALSE); }},
    {"is_focused", [](PluginCall& call, const Win& x) { call.ok(gtk_window_is_active(x.w) != FALSE); }},
    {"is_fullscreen", [](PluginCall& call, const Win& x) { call.ok((x.st & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
    {"is_maximizable", [](PluginCall& call, const Win& x) { call.ok(gtk_window_get_resizable(x.w) != FALSE); }},
    {"is_maximized", [](PluginCall& call, const Win& x) { call.ok(gtk_window_is_maximized(x.w) != FALSE); }},
    {"is_minimizable", [](PluginCall& call, const Win&) { call.ok(true); }},
    {"is_minimized", [](PluginCall& call, const Win& x) { call.ok((x.st & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
    {"is_resizable", [](PluginCall& call, const Win& x) { call.ok(gtk_window_get_resizable(x.w) != FALSE); }},
    {"is_visible", [](PluginCall& call, const Win& x) { call.ok(gtk_widget_get_visible(x.widget) != FALSE); }},
    {"inner_size",
     [](PluginCall& call, const Win& x) {
         call.ok(size_json(gtk_widget_get_allocated_width(x.widget) * x.scale,
                           gtk_widget_get_allocated_height(x.widget) * x.scale));
     }},
    {"outer_size",
     [](PluginCall& call, const Win& x) {
         GdkWindow* g = gtk_widget_get_window(x.widget);
         // The widget's allocation stands in as the size until there is a GDK window whose frame,
         // decorations included, can be measured.
         GdkRectangle r{0, 0, gtk_widget_get_allocated_width(x.widget), gtk_widget_get_allocated_height(x.widget)};
         if (g) gdk_window_get_frame_extents(g, &r);
         call.ok(size_json(r.width * x.scale, r.height * x.scale));
     }},
    {"inner_position",
     [](PluginCall& call, const Win& x) {
         // Stays at 0, 0 when the window is not realized; the command succeeds all the same.
         int px = 0, py = 0;
         if (GdkWindow* g = gtk_widget_get_window(x.widget)) gdk_window_get_origin(g, &px, &py);
         call.ok(pos_json(px * x.scale, py * x.scale));
     }},
    {"outer_position",
     [](PluginCall& call, const Win& x) {
         int px = 0, py = 0;
         gtk_window_get_position(x.w, &px, &py);
         call.ok(pos_json(px * x.scale, py * x.scale));
     }},
    {"scale_factor", [](PluginCall& call, const Win& x) { call.ok(static_cast<double>(x.scale)); }},
    {"theme",
     [](PluginCall& call, const Win&) {
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         call.ok(dark ? "dark" : "light");
     }},
    {"title",
     [](PluginCall& call, const Win& x) {
         const char* t = gtk_window_get_title(x.w);
         call.ok(t ? t : "");
     }},
    {"current_monitor",
     [](PluginCall& call, const Win& x) {
         // The monitor is found through the GDK window, so an unrealized window answers null.
         GdkWindow* g = gtk_widget_get_window(x.widget);
         call.ok(monitor_json(g ? gdk_display_get_monitor_at_window(x.display, g) : nullptr));
     }},
    {"primary_monitor",
     [](PluginCall& call, const Win& x) { call.ok(monitor_json(gdk_display_get_primary_monitor(x.display))); }},
    {"available_monitors",
     [](PluginCall& call, const Win& x) {
         Json all = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(x.display); ++i)
             all.push_back(monitor_json(gdk_display_get_monitor(x.display, i)));
         call.ok(std::move(all));
     }},
    {"cursor_position",
     [](PluginCall& call, const Win& x) {
         // Without a seat or a pointer device the answer is 0, 0. The scale applied is that of the
         // window the call names, even when the pointer is on another monitor.
         int px = 0, py = 0;
         if (GdkSeat* seat = gdk_display_get_default_seat(x.display))
             if (GdkDevice* ptr = gdk_seat_get_pointer(seat)) gdk_device_get_position(ptr, nullptr, &px, &py);
         call.ok(pos_json(px * x.scale, py * x.scale));
     }},
    {"monitor_from_point",
     [](PluginCall& call, const Win& x) {
         const Json& a = call.args();
         // The presence tests must come first: indexing a const JSON object with an absent key is
         // undefined behaviour, where a non-const one would insert a null.
         if (!a.contains("x") || !a["x"].is_number() || !a.contains("y") || !a["y"].is_number()) {
             missing(call, "x", "numbers x and y");
             return;
         }
         // Turns the page's device pixels back into GDK's application pixels. The fraction is
         // dropped before the integer division: 2561.7 at scale 2 becomes 2561, then 1280.
         const int px = static_cast<int>(a["x"].get<double>()) / x.scale;
         const int py = static_cast<int>(a["y"].get<double>()) / x.scale;
         call.ok(monitor_json(gdk_display_get_monitor_at_point(x.display, px, py)));
     }},
};

bool handle_window(PluginCall& call) {
    // Aborts the process when called from another thread, before any GTK state is touched.
    require_main_thread("window plugin");
    // A label that is absent or not a string means the window the call came from.
    const std::string label = optional_string_arg(call, "label").value_or(call.window);
    const std::string& c = call.command;

    // These three go through the shell's own functions by label, so they are answered before the
    // GTK window is looked up, and what those functions return settles the call.
    if (c == "show") return call.done(window_show(label)), true;
    if (c == "set_focus") return call.done(window_set_focus(label)), true;
    if (c == "unminimize") return call.done(window_unminimize(label)), true;
    if (c == "get_all_windows") {
        // Reports the one configured window, or an empty list when it does not exist; the label
        // argument plays no part here.
        call.ok(window_exists(context().window.label) ? Json::array({context().window.label}) : Json::array());
        return true;
    }

    // The name is looked up before the window, so an unknown command returns false even when the
    // label is wrong too, instead of failing with "window not found".
    const auto* row = find_command(kWindowCommands, c);
    if (row == nullptr) return false;

    GtkWindow* w = native_window(label);
    if (w == nullptr) {
        call.fail("window not found");
        return true;
    }
    GtkWidget* widget = GTK_WIDGET(w);
    row->run(call, Win{w, widget, gtk_widget_get_scale_factor(widget), gdk_state(w), gtk_widget_get_display(widget)});
    return true;
}

// ---- path ----

std::optional<paths::Dir> directory_named(const std::string& name) {
    // Names match exactly, case included. "LocalData" and "Data" lead to the same directory.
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
    // Normalizing keeps a trailing separator, so "a/./b/" becomes "a/b/" and then "a/b" in the
    // loop. The size test there spares "/", and an empty path, which normalizes to nothing,
    // becomes ".".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// One element that is not a string rejects the whole list. An empty array is valid and gives an
// empty list, which differs from none.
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
        // Looks at the text without copying it. A value of any other type passes, since the
        // command's own argument check deals with it.
        const bool nul = it->is_string() ? it->get_ref<const std::string&>().find('\0') != std::string::npos
                         : it->is_array() && std::any_of(it->begin(), it->end(), [](const Json& v) {
                               return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
                           });
        if (nul) {
            call.fail(invalid_arg(call, key, "a path may not contain a NUL character"));
            return true;
        }
    }
    return false;
}

void resolve_directory(PluginCall& call) {
    auto name = optional_string_arg(call, "directory");
    if (!name) return missing(call, "directory", "a directory name");
    auto dir = directory_named(*name);
    if (!dir) return call.fail(fmt::format("unknown directory {}", *name));
    // May fail even for a known name; the error text goes to the page as it is.
    auto base = paths::resolve(*dir);
    if (!base) return call.fail(base.error());
    fs::path out = *base;
    // An absolute `path` replaces the base, as the operator does for any absolute right side. The
    // result is not normalized, so "a/../b" keeps its dots.
    if (auto sub = optional_string_arg(call, "path"); sub && !sub->empty()) out /= *sub;
    call.ok(out.string());
}

// join, and resolve, which starts from the current folder.
void join_paths(PluginCall& call, bool from_current) {
    auto parts = string_list(call, "paths");
    if (!parts) return missing(call, "paths", "an array of strings");
    std::error_code ec;
    // If the current folder cannot be read, `out` starts empty and resolve gives what join would.
    fs::path out = from_current ? fs::current_path(ec) : fs::path();
    for (const auto& p : *parts) out /= p;  // an absolute part starts over
    // The parts "a" and "../b" join to "b", and an empty list gives ".".
    call.ok(normal(out));
}

// The commands on one "path" argument, which `fn` gets as text.
void on_path(PluginCall& call, void (*fn)(PluginCall&, const std::string& text)) {
    // Checks the argument once for every command that goes through here, so `fn` can rely on
    // having text, though it may be empty.
    auto p = optional_string_arg(call, "path");
    if (!p) return missing(call, "path", "a string");
    fn(call, *p);
}

void path_dirname(PluginCall& call, const std::string& text) {
    // Normalizing first makes "/a/b/" give "/a" rather than "/a/b". The root needs its own test
    // because its parent path is itself, while a bare "a" has no parent at all; both fail.
    const fs::path n(normal(fs::path(text)));
    if (!n.has_parent_path() || n == n.root_path()) return call.fail(fmt::format("path has no parent: {}", text));
    call.ok(n.parent_path().string());
}

void path_basename(PluginCall& call, const std::string& text) {
    std::string name = fs::path(normal(fs::path(text))).filename().string();
    // The root has an empty file name, and "." or ".." names no file, so these fail instead of
    // answering with a misleading text.
    if (name.empty() || name == "." || name == "..") return call.fail(fmt::format("path has no file name: {}", text));
    // The suffix is compared literally, dot included: "a.txt" with ".txt" gives "a", but with
    // "txt" gives "a.". The name must be longer than the suffix, so ".txt" with ".txt" stays whole
    // and the answer is never empty.
    if (auto ext = optional_string_arg(call, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                            name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
        name.resize(name.size() - ext->size());
    call.ok(name);
}

void path_extname(PluginCall& call, const std::string& text) {
    const std::string ext = fs::path(normal(fs::path(text))).extension().string();
    // The extension still has its dot here. "a." yields just "." and ".profile" yields nothing, so
    // both fail; "a.tar.gz" yields ".gz" and is answered with "gz".
    if (ext.size() < 2) return call.fail(fmt::format("path has no extension: {}", text));
    call.ok(ext.substr(1));
}

const Command<> kPathCommands[] = {
    {"resolve_directory", resolve_directory},
    {"join", [](PluginCall& c) { join_paths(c, false); }},
    {"resolve", [](PluginCall& c) { join_paths(c, true); }},
    {"normalize",
     [](PluginCall& c) {
         on_path(c, [](PluginCall& call, const std::string& text) {
             call.ok(text.empty() ? std::string(".") : normal(fs::path(text)));
         });
     }},
    {"is_absolute",
     [](PluginCall& c) {
         on_path(c, [](PluginCall& call, const std::string& text) { call.ok(fs::path(text).is_absolute()); });
     }},
    {"basename", [](PluginCall& c) { on_path(c, path_basename); }},
    {"dirname", [](PluginCall& c) { on_path(c, path_dirname); }},
    {"extname", [](PluginCall& c) { on_path(c, path_extname); }},
};

bool handle_path(PluginCall& call) {
    const auto* command = find_command(kPathCommands, call.command);
    if (command == nullptr) return false;
    // A true result means the call has already been failed, so the command must not run and answer
    // it again. Testing here covers the whole table, including rows added later.
    if (!holds_nul_path(call)) command->run(call);
    return true;
}

// ---- log ----

bool handle_log(PluginCall& call) {
    if (call.command != "log") return false;
    // A payload that is not JSON is passed on as null, leaving it to the record writer to accept
    // or reject it.
    const Json* args = std::get_if<Json>(&call.payload);
    call.done(log::write_page_record(args ? *args : Json()));
    return true;
}

// ---- resources ----

bool handle_resources(PluginCall& call) {
    if (call.command != "close") return false;
    const Json& a = call.args();
    // The type is tested before the value is read, and the range before the conversion to
    // ResourceId: 4294967295 passes, while 4294967296 is refused rather than risk being narrowed
    // to another id.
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
