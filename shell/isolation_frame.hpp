#pragma once
// The isolation frame in the shell: its pattern in the context, the scheme that
// serves it, the page script that routes calls through it, and the opening of
// the encrypted messages before they are dispatched.
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "shell/config.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tez::shell {

// The pattern with this start's message key. Throws when the system has no
// secure random bytes (the context thread's failure ends start-up).
IsolationPattern make_isolation_pattern();

// Serves the frame's files under the pattern's scheme, apart from the page's origin.
void register_isolation_scheme(WebKitWebContext* web_ctx, const IsolationPattern& pattern);

// The main-world script that creates the frame and routes every call through it.
std::string isolation_page_script(const IsolationPattern& pattern);

// The arguments of a bridge message that passed the frame, decrypted and
// decoded (any thread); a message that did not pass it is refused. `header` is
// the message's small parts, `body` the ciphertext as base64 text.
Result<Payload> open_isolated_message(const Json& header, std::string_view body, const IsolationPattern& pattern);

// The once-only test of an opened message, in the order the messages arrived.
Status accept_isolated_message(const Json& header);

}  // namespace tez::shell
