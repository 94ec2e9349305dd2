// The page's own scheme: its security policy, its assets, the large replies' path, and how the shell's schemes answer.
#include <webkit2/webkit2.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "permissions/isolation.hpp"
#include "runtime/runtime.hpp"
#include "shell/large_reply.hpp"
#include "shell/native.hpp"
#include "shell/shell_state.hpp"
#include "util/glib_ptr.hpp"

namespace tez::shell {
using namespace detail;
namespace {

void respond(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const std::string& csp) {
    HeaderList headers{{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
    if (!csp.empty()) headers.emplace_back("Content-Security-Policy", csp);
    scheme_respond(req, body, mime, headers);
}

void fail_request(WebKitURISchemeRequest* req, const char* msg) { scheme_fail(req, msg); }

// The decoded bytes of an entry: those decoded ahead for its first request, else decoded now.
std::optional<std::string> asset_body(const AssetTable& t, const PackedEntry& e) {
    auto& ahead = g_shell->decoded_ahead;
    if (auto it = ahead.find(std::string_view(e.key)); it != ahead.end()) {
        auto body = std::move(it->second);
        ahead.erase(it);
        try {
            return body.get();
        } catch (const std::exception&) {
            // A decode that failed ahead (out of memory) is tried again here.
        }
    }
    return t.read(e);
}

void serve_app_scheme(WebKitURISchemeRequest* req) {
    auto& s = *g_shell;
    if (!uri_in_origin(webkit_uri_scheme_request_get_uri(req), kPageOrigin)) {
        fail_request(req, "unknown origin");
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty()) path = "/";
    if (path == large_reply::kPath) {
        if (!from_own_page()) return fail_request(req, "unknown origin");
        large_reply::serve(req, key_matches);
        return;
    }
    if (s.blank_page) {
        // Test seam, only under --automation: a page without the front end, so
        // tests of the host's commands and plugins meet no page start-up of its own.
        respond(req, "<!doctype html><html><head><meta charset=\"utf-8\"><title>Helper</title></head>"
                     "<body><h1 data-testid=\"product-name\">TEZ Helper</h1></body></html>",
                "text/html", s.page_csp);
        return;
    }
    const AssetTable& t = s.ctx.assets;
    std::string key = path;
    const PackedEntry* e = t.find(key);
    if (e == nullptr) {
        std::string base = path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string stem = base.size() > 1 && base.front() == '/' ? base.substr(1) : base;
        log::debug("helper", "Asset `{}` not found; fallback to {}.html", stem, stem);
        key = base + ".html";
        e = t.find(key);
        if (e == nullptr) {
            log::debug("helper", "Asset `{}` not found; fallback to {}/index.html", stem, stem);
            key = base + "/index.html";
            e = t.find(key);
        }
        if (e == nullptr) {
            log::debug("helper", "Asset `{}` not found; fallback to index.html", stem);
            key = "/index.html";
            e = t.find(key);
        }
    }
    if (e == nullptr) {
        fail_request(req, "asset not found");
        return;
    }
    auto body = asset_body(t, *e);
    if (!body) {
        fail_request(req, "asset could not be decoded");
        return;
    }
    const bool html = key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0;
    respond(req, std::move(*body), mime_for_path(key), html ? s.page_csp : std::string());
}

void respond_with(WebKitURISchemeRequest* req, GBytes* bytes, const char* mime, const HeaderList& headers) {
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, mime);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    auto* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

namespace detail {

std::string csp_for(const AppContext& ctx) {
    std::string csp = ctx.csp;
    std::string scripts = "script-src 'self'";
    for (const auto& h : ctx.script_hashes) scripts += " " + h;
    for (const auto& h : ctx.isolation.script_hashes) scripts += " " + h;
    csp += "; " + scripts;
    if (!ctx.isolation.scheme.empty()) csp += "; frame-src " + ctx.isolation.scheme + ":";
    return isolation::add_policy_hashes(csp, ctx.isolation.style_hashes);
}

// The web process asks for them about half a second after start-up, and
// decoding the script on the main thread would hold its first request.
void decode_page_ahead() {
    auto& s = *g_shell;
    if (s.blank_page) return;
    const AssetTable t = s.ctx.assets;
    for (std::size_t i = 0; i < t.count; ++i) {
        const PackedEntry& e = t.entries[i];
        const std::string_view key = e.key;
        if (!key.ends_with(".html") && !key.ends_with(".js") && !key.ends_with(".css")) continue;
        s.decoded_ahead.emplace(std::string(key), rt::spawn_blocking([t, &e] { return t.read(e); }));
    }
}

// A request that a throw left unanswered is failed, so the page's load or
// fetch ends instead of waiting.
void on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
    if (rt::guarded("page request", [&] { serve_app_scheme(req); })) fail_request(req, "internal error");
}

}  // namespace detail

void scheme_respond(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const HeaderList& headers) {
    respond_with(req, g_bytes_new(body.data(), body.size()), mime, headers);
}

void scheme_respond(WebKitURISchemeRequest* req, std::string&& body, const char* mime, const HeaderList& headers) {
    auto* owned = new std::string(std::move(body));
    respond_with(req,
                 g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned),
                 mime, headers);
}

void scheme_fail(WebKitURISchemeRequest* req, const char* message) {
    const GErr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
    webkit_uri_scheme_request_finish_error(req, e.get());
}

}  // namespace tez::shell
