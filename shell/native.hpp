#pragma once
// GTK and WebKit pieces of the shell that its plugins share. Main thread only.
// The GTK window behind a label, for plugins that query it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tez::shell {

// The origin the shell serves the page from.
inline constexpr std::string_view kPageOrigin = "tez://localhost";

// Whether `uri` is a URL of `origin`: the origin, then "/".
[[nodiscard]] inline bool uri_in_origin(const char* uri, std::string_view origin) {
    if (uri == nullptr) return false;
    const std::string_view u(uri);
    return u.size() > origin.size() && u.starts_with(origin) && u[origin.size()] == '/';
}

// Null when no window has that label.
GtkWindow* native_window(const std::string& label);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers a request of one of the shell's schemes: 200 with `body` and the headers.
void scheme_respond(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const HeaderList& headers);
// The same, handing the body over rather than copying it.
void scheme_respond(WebKitURISchemeRequest* req, std::string&& body, const char* mime, const HeaderList& headers);
// Fails a request of one of the shell's schemes (the page sees a network error).
void scheme_fail(WebKitURISchemeRequest* req, const char* message);

}  // namespace tez::shell
