// The fetch of a large reply, once, from the page's own scheme.
#include "shell/large_reply.hpp"

#include <gio/gio.h>

#include <memory>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/native.hpp"
#include "shell/shell_state.hpp"
#include "util/glib_ptr.hpp"

namespace tez::shell::large_reply {
namespace {

// The invoke key, a newline and a token, with room to spare.
constexpr std::size_t kMaxBodyBytes = 1024;

// Reads the whole body, refusing more than `limit` bytes.
std::optional<std::string> read_body(GInputStream* in, std::size_t limit) {
    constexpr std::size_t kStep = 4096;
    std::string body;
    std::size_t have = 0;
    for (;;) {
        // Each read gets at least 4096 free bytes: the buffer starts at 4096, and after a read of
        // 100 it grows to 4196. As the limit is tested after each read, the buffer never exceeds
        // `limit` plus one step.
        if (body.size() - have < kStep) body.resize(have + kStep);
        GError* e = nullptr;
        const gssize n = g_input_stream_read(in, body.data() + have, body.size() - have, nullptr, &e);
        if (n < 0) {
            log::warn("helper", "bridge request body could not be read: {}", e->message);
            g_error_free(e);
            return std::nullopt;
        }
        // Zero marks the end of the stream. The unused tail is cut off here, or its zero bytes
        // would become part of the token.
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
        // The getter hands over a reference to the stream, so this early return has to release it.
        if (body != nullptr) g_object_unref(body);
        scheme_fail(req, "bridge requests are POST requests with a body");
        return;
    }
    // Keeps the request alive across both thread changes. `owned_req` takes this reference over on
    // the main thread and drops it on whichever return is taken.
    g_object_ref(req);
    // Read off the main thread: a request body can block.
    rt::submit_blocking([req, in = std::shared_ptr<GInputStream>(body, g_object_unref), key_ok = std::move(key_ok)]() mutable {
        auto text = read_body(in.get(), kMaxBodyBytes);
        in.reset();
        rt::post_main([req, text = std::move(text), key_ok = std::move(key_ok)]() mutable {
            const GRef<WebKitURISchemeRequest> owned_req(req);
            // A failed read and a missing newline both give npos, so `*text` is read only when
            // there is text. With "k1\nt7", `nl` is 2, the key is "k1" and the token "t7".
            const auto nl = text ? text->find('\n') : std::string::npos;
            if (nl == std::string::npos || !key_ok(std::string_view(*text).substr(0, nl))) {
                scheme_fail(req, "bridge request refused");
                return;
            }
            // Taking the reply uses it up, so the key is tested first: a request with a wrong key
            // leaves the reply in place.
            auto reply = detail::take_large_reply(std::string_view(*text).substr(nl + 1));
            if (!reply) {
                scheme_fail(req, "no reply under that token");
                return;
            }
            answer(req, std::move(*reply));
        });
    });
}

}  // namespace tez::shell::large_reply
