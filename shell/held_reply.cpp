// Replies held under a token until the relay fetches them, once, from the page's own scheme.
#include "shell/held_reply.hpp"

#include <gio/gio.h>

#include <map>
#include <memory>

#include "log/log.hpp"
#include "permissions/isolation.hpp"
#include "runtime/runtime.hpp"
#include "shell/native.hpp"
#include "util/glib_ptr.hpp"

namespace tez::shell::held_reply {
namespace {

// What the relay did not claim within this time (the page went away between
// the two steps) is dropped.
constexpr guint kUnclaimedSeconds = 60;

// The invoke key, a newline and a token, with room to spare.
constexpr std::size_t kMaxBodyBytes = 1024;

// Main thread only.
std::map<std::string, std::string, std::less<>> g_replies;

std::optional<std::string> take(std::string_view token) {
    auto it = g_replies.find(token);
    if (it == g_replies.end()) return std::nullopt;
    std::string text = std::move(it->second);
    g_replies.erase(it);
    return text;
}

// Reads the whole body, refusing more than `limit` bytes.
std::optional<std::string> read_body(GInputStream* in, std::size_t limit) {
    constexpr std::size_t kStep = 4096;
    std::string body;
    std::size_t have = 0;
    for (;;) {
        if (body.size() - have < kStep) body.resize(have + kStep);
        GError* e = nullptr;
        const gssize n = g_input_stream_read(in, body.data() + have, body.size() - have, nullptr, &e);
        if (n < 0) {
            log::warn("helper", "bridge request body could not be read: {}", e->message);
            g_error_free(e);
            return std::nullopt;
        }
        if (n == 0) {
            body.resize(have);
            return body;
        }
        have += static_cast<std::size_t>(n);
        if (have > limit) return std::nullopt;
    }
}

void answer(WebKitURISchemeRequest* req, std::string text) {
    scheme_respond(req, std::move(text), "text/plain; charset=utf-8", {{"Cache-Control", "no-store"}});
}

}  // namespace

void serve(WebKitURISchemeRequest* req, std::function<bool(std::string_view)> key_ok) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
    if (method == nullptr || std::string_view(method) != "POST" || body == nullptr) {
        if (body != nullptr) g_object_unref(body);
        scheme_fail(req, "bridge requests are POST requests with a body");
        return;
    }
    g_object_ref(req);
    // Read off the main thread: a request body can block.
    rt::submit_blocking([req, in = std::shared_ptr<GInputStream>(body, g_object_unref), key_ok = std::move(key_ok)]() mutable {
        auto text = read_body(in.get(), kMaxBodyBytes);
        in.reset();
        rt::post_main([req, text = std::move(text), key_ok = std::move(key_ok)]() mutable {
            const GRef<WebKitURISchemeRequest> hold_req(req);
            const auto nl = text ? text->find('\n') : std::string::npos;
            if (nl == std::string::npos || !key_ok(std::string_view(*text).substr(0, nl))) {
                scheme_fail(req, "bridge request refused");
                return;
            }
            auto reply = take(std::string_view(*text).substr(nl + 1));
            if (!reply) {
                scheme_fail(req, "no reply under that token");
                return;
            }
            answer(req, std::move(*reply));
        });
    });
}

std::optional<std::string> hold(std::string text) {
    auto token = isolation::random_uuid();
    if (!token) {
        log::error("helper", "bridge: {}", token.error());
        return std::nullopt;
    }
    g_replies.insert_or_assign(*token, std::move(text));
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kUnclaimedSeconds,
        [](gpointer p) -> gboolean {
            rt::guarded("held reply expiry", [&] { g_replies.erase(*static_cast<std::string*>(p)); });
            return G_SOURCE_REMOVE;
        },
        new std::string(*token), [](gpointer p) { delete static_cast<std::string*>(p); });
    return *token;
}

}  // namespace tez::shell::held_reply
