#include "opener/opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "net/url.hpp"
#include "platform/launch_env.hpp"
#include "util/glib_ptr.hpp"

namespace tez::opener {

bool is_external_link(const std::string& url) {
    auto u = net::parse_url(url);
    if (!u) return false;
    return u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" || u->scheme == "tel";
}

Status open_url(const std::string& url) {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch_env::context().get(), &raw)) {
        GErr error(raw);
        return err(fmt::format("open_url {}: {}", url, error ? error->message : "no handler"));
    }
    return {};
}

}  // namespace tez::opener
