// Events and channels: the page's listeners, the shell's event commands, and what goes to the page.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/guard.hpp"
#include "shell/shell_state.hpp"

namespace tez::shell {
using namespace detail;
namespace {

void event_listen(PluginCall& call) {
    const Json& a = call.args();
    if (!a.contains("event") || !a["event"].is_string()) return call.fail("missing event name");
    auto ch = a.contains("handler") ? parse_channel(a["handler"]) : std::nullopt;
    if (!ch) return call.fail("missing event handler");
    const std::uint32_t id = g_shell->next_event_id++;
    g_shell->listeners[a["event"].get<std::string>()][id] = *ch;
    call.ok(id);
}

// after_page_scripts' answer: the web process runs scripts in the order they
// were sent, so its script's result means every earlier one ran too.
void on_scripts_ran(GObject* view, GAsyncResult* res, gpointer data) {
    const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
    GError* e = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &e);
    g_clear_error(&e);
    if (v != nullptr) g_object_unref(v);
    (*done)(v != nullptr);
}

void event_unlisten(PluginCall& call) {
    const Json& a = call.args();
    if (!a.contains("event") || !a["event"].is_string() || !a.contains("eventId") || !a["eventId"].is_number_unsigned())
        return call.fail("missing event or eventId");
    auto it = g_shell->listeners.find(a["event"].get<std::string>());
    if (it != g_shell->listeners.end()) it->second.erase(a["eventId"].get<std::uint32_t>());
    call.ok();
}

}  // namespace

namespace detail {

bool handle_event_plugin(PluginCall& call) {
    if (call.command == "listen") {
        event_listen(call);
    } else if (call.command == "unlisten") {
        event_unlisten(call);
    } else if (call.command == "emit" || call.command == "emit_to") {
        const Json& a = call.args();
        if (!a.contains("event") || !a["event"].is_string()) {
            call.fail("missing event name");
        } else {
            emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : Json());
            call.ok();
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace detail

std::optional<std::uint64_t> parse_channel(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string& t = v.get_ref<const std::string&>();
    constexpr std::string_view prefix = "tez-channel:";
    if (t.size() <= prefix.size() || t.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = prefix.size(); i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9' || id > (UINT64_MAX - 9) / 10) return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    return id;
}

void channel_send(std::uint64_t channel_id, const Json& message) {
    if (g_shell == nullptr) return;
    std::string script = "window.__TEZ_SHELL__&&window.__TEZ_SHELL__.__deliver(" + std::to_string(channel_id) + "," +
                         dump(message) + ")";
    rt::post_main([script = std::move(script)] {
        if (g_shell->view != nullptr)
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void emit(const std::string& event, const Json& payload) {
    if (g_shell == nullptr) return;  // before the shell exists (a second launch's log) nobody listens
    rt::post_main([event, payload] {
        auto it = g_shell->listeners.find(event);
        if (it == g_shell->listeners.end()) return;
        for (const auto& [id, ch] : it->second) channel_send(ch, Json{{"event", event}, {"id", id}, {"payload", payload}});
    });
}

bool page_listens(const std::string& event) {
    if (g_shell == nullptr) return false;
    auto it = g_shell->listeners.find(event);
    return it != g_shell->listeners.end() && !it->second.empty();
}

void after_page_scripts(std::function<void(bool)> done) {
    if (g_shell == nullptr || g_shell->view == nullptr) return done(false);
    webkit_web_view_evaluate_javascript(g_shell->view, "0", 1, nullptr, nullptr, nullptr, TEZ_GUARDED(on_scripts_ran),
                                        new std::function<void(bool)>(std::move(done)));
}

}  // namespace tez::shell
