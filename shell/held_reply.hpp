#pragma once
// Replies too large for a script message, held under a token until the relay
// fetches them by a request on the page's own scheme: a script message of many
// megabytes blocks the window while WebKit copies it into the page's script heap.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tez::shell::held_reply {

// POST "{invoke key}\n{token}" answers the reply held under the token, once.
inline constexpr std::string_view kPath = "/.bridge/reply";

// Answers a request to the reply path; `key_ok` tests the invoke key. Main thread.
void serve(WebKitURISchemeRequest* req, std::function<bool(std::string_view)> key_ok);

// Holds a reply until the relay fetches it; returns its token, or nothing when no
// token could be drawn. Main thread.
std::optional<std::string> hold(std::string text);

}  // namespace tez::shell::held_reply
