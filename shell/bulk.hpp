#pragma once
// Requests on the page's own scheme for replies too large for a script message:
// the relay fetches a large reply by the token the host answered with. A script
// message of many megabytes blocks the window while WebKit copies it into the
// page's script heap. Large calls still go as script messages: sent as requests,
// their bodies stayed in the web process long after.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tez::shell::bulk {

// The relay's bound on one message of several calls; a call longer than this
// goes alone.
inline constexpr std::size_t kMinBytes = 64 * 1024;
// POST "{invoke key}\n{token}" answers the reply held under the token, once.
inline constexpr std::string_view kReplyPath = "/.bridge/reply";

[[nodiscard]] inline bool is_bulk_path(std::string_view path) { return path == kReplyPath; }

// Answers a request to the reply path; `key_ok` tests the invoke key. Main thread.
void serve(WebKitURISchemeRequest* req, std::function<bool(std::string_view)> key_ok);

// Holds a reply until the relay fetches it; returns its token, or nothing when no
// token could be drawn. Main thread.
std::optional<std::string> hold_reply(std::string text);

}  // namespace tez::shell::bulk
