#pragma once
// Replies too large for a script message go to the page by a request on its own
// scheme: a script message of many megabytes blocks the window while WebKit
// copies it into the page's script heap. The bridge keeps them under a token.
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace tez::shell::large_reply {

// POST "{invoke key}\n{token}" answers the reply kept under the token, once.
inline constexpr std::string_view kPath = "/.bridge/reply";

// Answers a request to the reply path; `key_ok` tests the invoke key. Main thread.
void serve(WebKitURISchemeRequest* req, std::function<bool(std::string_view)> key_ok);

}  // namespace tez::shell::large_reply
