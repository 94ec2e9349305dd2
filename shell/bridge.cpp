// The bridge's web-view side: the page's script messages handed to the router
// and its answers handed back, and the relay script.
#include <webkit2/webkit2.h>

#include <chrono>

#include "bridge/router.hpp"
#include "permissions/isolation.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/isolation_frame.hpp"
#include "shell/large_reply.hpp"
#include "shell/native.hpp"
#include "shell/shell_state.hpp"
#include "util/text.hpp"

namespace tez::shell {
using namespace detail;
namespace {

// A script message's reply, kept until it is answered.
struct ScriptReply {
    WebKitScriptMessageReply* reply;
    JSCContext* jsc;
    ScriptReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
    ~ScriptReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = jsc;
        rt::post_main([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // Main thread only.
    void answer(const std::string& text) const {
        JSCValue* v = jsc_value_new_string(jsc, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

using Posted = std::function<void()>;

gboolean run_timed(gpointer data) {
    rt::guarded("bridge timer", *static_cast<Posted*>(data));
    return G_SOURCE_REMOVE;
}

// Whole seconds go on GLib's seconds timer, which wakes the process less often.
void post_main_after(std::chrono::milliseconds delay, Posted fn) {
    auto* data = new Posted(std::move(fn));
    const GDestroyNotify drop = [](gpointer p) { delete static_cast<Posted*>(p); };
    if (delay.count() % 1000 == 0) {
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count() / 1000), run_timed, data, drop);
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_timed, data, drop);
    }
}

// Never destroyed: its thread runs until the process ends.
bridge::Router& router() {
    static auto* r = [] {
        auto& s = *g_shell;
        bridge::Host host{rt::post_main, post_main_after, [] { return g_main_context_is_owner(g_main_context_default()) != FALSE; }};
        bridge::Routes routes{s.builder.plugins, s.builder.permission_check, s.builder.invoke_handler, s.app,
                              s.ctx.window.label};
        std::optional<bridge::Seal> seal;
        if (!s.ctx.isolation.scheme.empty()) {
            const IsolationPattern& pattern = s.ctx.isolation;
            seal = bridge::Seal{[&pattern](const Json& header, std::string_view body) {
                                    return open_isolated_message(header, body, pattern);
                                },
                                accept_isolated_message};
        }
        return new bridge::Router(std::move(host), std::move(routes), s.ctx.invoke_key, std::move(seal));
    }();
    return *r;
}

}  // namespace

namespace detail {

bool from_own_page() {
    return uri_in_origin(webkit_web_view_get_uri(g_shell->view), kPageOrigin);
}

bool key_matches(std::string_view got) { return router().key_matches(got); }

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!from_own_page() || !jsc_value_is_string(value)) return FALSE;  // no reply: the page's promise ends
    JSCContext* jsc = jsc_value_get_context(value);
    const auto keep_reply = [reply, jsc]() -> bridge::Sink {
        auto kept = std::make_shared<ScriptReply>(reply, jsc);
        return [kept](const std::string& text) { kept->answer(text); };
    };
    return router().receive(bridge::MessageText(jsc_value_to_string(value), g_free), keep_reply) ? TRUE : FALSE;
}

void forget_late_replies() { router().forget_late_replies(); }

std::optional<std::string> take_large_reply(std::string_view token) { return router().take_large_reply(token); }

std::string relay_source() {
    std::string relay = replace_all(scripts::relay, "@INVOKE_KEY@", g_shell->ctx.invoke_key);
    relay = replace_all(std::move(relay), "@MAX_MESSAGE@", std::to_string(isolation::kMaxMessageBytes));
    relay = replace_all(std::move(relay), "@BATCH_BYTES@", std::to_string(bridge::kBatchBytes));
    relay = replace_all(std::move(relay), "@BATCH_CALLS@", std::to_string(isolation::kMaxBatchCalls));
    return replace_all(std::move(relay), "@REPLY_URL@", std::string(kPageOrigin) + std::string(large_reply::kPath));
}

}  // namespace detail

}  // namespace tez::shell
