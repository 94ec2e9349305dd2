#pragma once
// Requests on the page's own scheme for texts too large for a script message.
// The relay fetches a large reply by the token the host answered with. The call
// path takes a large call's text and answers a token to post in its place; the
// relay does not use it at present, since call bodies sent that way stayed in
// the web process. A script message of many megabytes blocks the window while
// WebKit copies it into the host's script heap.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tez::shell::bulk {

// The relay's bound on one message of several calls; a call longer than this
// goes alone.
inline constexpr std::size_t kMinBytes = 64 * 1024;
// POST "{invoke key}\n{call}" answers the call's token; POST "{invoke key}\n{token}"
// to the reply path answers the reply held under it, once.
inline constexpr std::string_view kCallPath = "/.bridge/call";
inline constexpr std::string_view kReplyPath = "/.bridge/reply";

[[nodiscard]] inline bool is_bulk_path(std::string_view path) {
    return path == kCallPath || path == kReplyPath;
}

// Answers a request to one of the two paths. `key_ok` tests the invoke key; a body
// over `max_bytes` after the key is refused. Main thread.
void serve(WebKitURISchemeRequest* req, std::function<bool(std::string_view)> key_ok, std::size_t max_bytes);

// The call sent under `token`, handed over once. Main thread.
std::optional<std::string> take_call(std::string_view token);

// Holds a reply until the relay fetches it; returns its token, or nothing when no
// token could be drawn. Main thread.
std::optional<std::string> hold_reply(std::string text);

}  // namespace tez::shell::bulk
