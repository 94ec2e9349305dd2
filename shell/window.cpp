// The window and its web view: building them, page loads, crash reload, the hang watchdog, window operations by label.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "log/log.hpp"
#include "permissions/isolation.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/dialog_guard.hpp"
#include "shell/guard.hpp"
#include "shell/isolation_frame.hpp"
#include "shell/native.hpp"
#include "shell/plugins/opener_links.hpp"
#include "shell/shell_state.hpp"
#include "util/glib_ptr.hpp"

namespace tez::shell {
using namespace detail;
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    bool prevent = false;
    if (g_shell->builder.window_event)
        g_shell->builder.window_event(g_shell->ctx.window.label, WindowEvent::CloseRequested, prevent);
    return prevent ? TRUE : FALSE;
}

gboolean on_ping_due(gpointer);

// A hang the user can see is found as soon as before; one in a hidden or
// minimized window within twice the limit, at a ping per limit instead of one
// every few seconds, so an idle program in the tray hardly wakes up.
void schedule_ping() {
    auto& s = *g_shell;
    const bool shown = s.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(s.window)) && !s.iconified;
    const guint interval = shown ? s.ping_ms : std::max(s.ping_ms, s.hang_ms);
    if (s.ping_source != 0 && interval == s.ping_interval_ms) return;
    if (s.ping_source != 0) g_source_remove(s.ping_source);
    s.ping_interval_ms = interval;
    // Whole seconds let GLib wake for this timer together with the others of that second.
    s.ping_source = interval % 1000 == 0 ? g_timeout_add_seconds(interval / 1000, TEZ_GUARDED(on_ping_due), nullptr)
                                         : g_timeout_add(interval, TEZ_GUARDED(on_ping_due), nullptr);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer) {
    g_shell->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    schedule_ping();
    return FALSE;
}

void on_window_visible(GObject*, GParamSpec*, gpointer) { schedule_ping(); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
    // A new document has no listeners, channels or resources yet; end the old page's,
    // so a watch never sends to a channel id the new page hands out again.
    if (ev == WEBKIT_LOAD_COMMITTED) {
        g_shell->listeners.clear();
        forget_late_replies();
        close_all_resources();
    } else if (ev == WEBKIT_LOAD_FINISHED) {
        g_shell->crashes = 0;
    }
}

// A web process that ends under the page leaves a dead window: start the page
// again, as at launch, so it restores its state from its files. A page that
// keeps crashing is retried ever more slowly rather than in a tight loop.
constexpr guint kReloadDelayCapMs = 30000;

void load_page() {
    const std::string url = std::string(kPageOrigin) + "/" + g_shell->ctx.window.url;
    webkit_web_view_load_uri(g_shell->view, url.c_str());
}

gboolean on_reload_due(gpointer) {
    g_shell->reload_source = 0;
    load_page();
    return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    auto& s = *g_shell;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    const guint delay = s.crashes == 0 ? 0 : std::min(kReloadDelayCapMs, 1000u << std::min(s.crashes - 1, 5u));
    ++s.crashes;
    // The dead page's listeners hear nothing more: until the new page listens,
    // a handed-over link is kept for it instead of sent into the void.
    s.listeners.clear();
    log::error("helper", "The page's web process {}; reloading the page", why);
    if (s.reload_source == 0) s.reload_source = g_timeout_add(delay, TEZ_GUARDED(on_reload_due), nullptr);
}

// The host asks the page's process for a trivial answer now and then; one that
// stays unanswered past the limit means a hung process, which is ended (and so
// reloaded as above). Not while a native dialog is open: its work on the main
// loop (a chooser completing a typed path) delays the answer, and a page ended
// then would start again and lose what the dialog was for.
void on_ping_answered(GObject* view, GAsyncResult* res, gpointer) {
    GError* e = nullptr;
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &e)) g_object_unref(v);
    g_clear_error(&e);
    g_shell->ping_sent_us = 0;
}

gboolean on_ping_due(gpointer) {
    auto& s = *g_shell;
    const gint64 now = g_get_monotonic_time();
    const bool paused = g_native_dialogs > 0;
    // The time a dialog was open does not count against the page.
    if (s.watchdog_paused && !paused) s.ping_sent_us = 0;
    s.watchdog_paused = paused;
    if (s.ping_sent_us == 0) {
        s.ping_sent_us = now;
        webkit_web_view_evaluate_javascript(s.view, "0", 1, nullptr, nullptr, nullptr, TEZ_GUARDED(on_ping_answered),
                                            nullptr);
    } else if (now - s.ping_sent_us > static_cast<gint64>(s.hang_ms) * 1000) {
        s.ping_sent_us = 0;
        if (paused) {
            log::info("helper",
                      "The page's web process has not answered for {} ms; left running while a native dialog is open",
                      s.hang_ms);
        } else {
            log::error("helper", "The page's web process stopped answering; ending it");
            webkit_web_view_terminate_web_process(s.view);
        }
    }
    return G_SOURCE_CONTINUE;
}

// The page's background in its light and dark themes (frontend/src/theme/colors.ts).
constexpr const char* kLightBackground = "#F6FBF3";
constexpr const char* kDarkBackground = "#101510";

// Whether the page's "system" theme resolves to dark: the web view's
// prefers-color-scheme follows GTK's dark preference and a dark theme variant.
bool system_prefers_dark() {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    const GChars name(g_ascii_strdown(theme != nullptr ? theme : "", -1));
    g_free(theme);
    const char* env = g_getenv("GTK_THEME");
    return prefer_dark || g_str_has_suffix(name.get(), "-dark") || (env != nullptr && g_str_has_suffix(env, ":dark"));
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer) { return GTK_WIDGET(g_shell->view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_shell->ctx.identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(TEZ_GUARDED(on_automation_create_view)), nullptr);
}

void on_view_close(WebKitWebView*, gpointer) { exit_app(0); }

GtkWindow* window_by_label(const std::string& label) {
    return g_shell && label == g_shell->ctx.window.label ? g_shell->window : nullptr;
}

// A window operation by label: on the main thread, refused for a label with no window.
Status act_on_window(const char* what, const std::string& label, void (*act)(GtkWindow*)) {
    require_main_thread(what);
    auto* w = window_by_label(label);
    if (w == nullptr) return err("window not found");
    act(w);
    return {};
}

}  // namespace

namespace detail {

void create_window() {
    auto& s = *g_shell;
    const WindowConfig& wc = s.ctx.window;

    decode_page_ahead();
    s.web_ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(s.web_ctx, kScheme, on_app_scheme, nullptr, nullptr);
    auto* sec = webkit_web_context_get_security_manager(s.web_ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (s.builder.automation) {
        webkit_web_context_set_automation_allowed(s.web_ctx, TRUE);
        g_signal_connect(s.web_ctx, "automation-started", G_CALLBACK(TEZ_GUARDED(on_automation_started)), nullptr);
    }

    auto* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tez", "tez-bridge");
    g_signal_connect(ucm, "script-message-with-reply-received::tez", G_CALLBACK(TEZ_GUARDED(on_bridge_message)), nullptr);
    const std::string relay = relay_source();
    auto* relay_script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "tez-bridge",
                                                          nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay_script);
    webkit_user_script_unref(relay_script);
    auto* bridge_script = webkit_user_script_new(scripts::bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge_script);
    webkit_user_script_unref(bridge_script);
    if (!s.ctx.isolation.scheme.empty()) {
        register_isolation_scheme(s.web_ctx, s.ctx.isolation);
        const std::string iso = isolation_page_script(s.ctx.isolation);
        auto* iso_script = webkit_user_script_new(iso.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, iso_script);
        webkit_user_script_unref(iso_script);
    }

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_ctx, "user-content-manager", ucm,
                                          "is-controlled-by-automation", s.builder.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    auto* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The page draws no WebGL, video or 3-D: compositing on the GPU only costs the
    // web process its GL buffers (about 44 MiB of private memory) and start-up time.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Until the page's first frame, which comes seconds after the window on a
    // slow start, the view shows its own background: the page's, not white.
    const char* background_colour = system_prefers_dark() ? kDarkBackground : kLightBackground;
    GdkRGBA background;
    gdk_rgba_parse(&background, background_colour);
    webkit_web_view_set_background_color(s.view, &background);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(TEZ_GUARDED(on_load_changed)), nullptr);
    plugins::install_link_interception(s.view);
    g_signal_connect(s.view, "close", G_CALLBACK(TEZ_GUARDED(on_view_close)), nullptr);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(TEZ_GUARDED(on_web_process_terminated)), nullptr);

    auto* win = GTK_WINDOW(gtk_application_window_new(s.gapp));
    s.window = win;
    // The title stays the product name whatever the page's document title.
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    GdkGeometry geom{};
    geom.min_width = wc.min_width;
    geom.min_height = wc.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorations);
    if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (s.ctx.icon_rgba.size() == static_cast<std::size_t>(s.ctx.icon_width * s.ctx.icon_height * 4)) {
        const GRef<GdkPixbuf> pix(gdk_pixbuf_new_from_data(s.ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           s.ctx.icon_width, s.ctx.icon_height, s.ctx.icon_width * 4,
                                                           nullptr, nullptr));
        gtk_window_set_icon(win, pix.get());
    }
    // The window itself shows until the web process has drawn the view once.
    const GRef<GtkCssProvider> css(gtk_css_provider_new());
    const std::string window_css = std::string("window { background-color: ") + background_colour + "; }";
    gtk_css_provider_load_from_data(css.get(), window_css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(win)), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s.view));
    g_signal_connect(win, "delete-event", G_CALLBACK(TEZ_GUARDED(on_delete)), nullptr);
    g_signal_connect(win, "window-state-event", G_CALLBACK(TEZ_GUARDED(on_window_state)), nullptr);
    g_signal_connect(win, "notify::visible", G_CALLBACK(TEZ_GUARDED(on_window_visible)), nullptr);
    schedule_ping();

    load_page();
    gtk_widget_show(GTK_WIDGET(s.view));
    if (wc.visible) gtk_widget_show(GTK_WIDGET(win));
}

}  // namespace detail

bool window_exists(const std::string& label) { return window_by_label(label) != nullptr; }

GtkWindow* native_window(const std::string& label) { return window_by_label(label); }

Status window_show(const std::string& label) {
    return act_on_window("window_show", label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Status window_hide(const std::string& label) {
    return act_on_window("window_hide", label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status window_set_focus(const std::string& label) {
    return act_on_window("window_set_focus", label, [](GtkWindow* w) {
        // Only a visible window that is not minimized takes the focus.
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && !g_shell->iconified) gtk_window_present(w);
    });
}

Status window_unminimize(const std::string& label) {
    return act_on_window("window_unminimize", label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

}  // namespace tez::shell
