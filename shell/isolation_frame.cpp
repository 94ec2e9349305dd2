#include "shell/isolation_frame.hpp"
#include "shell/native.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "log/log.hpp"
#include "permissions/isolation.hpp"
#include "permissions/isolation_ids.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_scripts.hpp"

namespace tez::shell {
namespace {

const IsolationPattern* g_pattern = nullptr;
isolation::ReplayGuard g_replay;

std::string origin_of(const IsolationPattern& p) { return p.scheme + "://localhost"; }

void finish(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const std::string& csp) {
    HeaderList headers{{"Cache-Control", "no-store"}};
    if (!csp.empty()) headers.emplace_back("Content-Security-Policy", csp);
    scheme_respond(req, body, mime, headers);
}

void not_found(WebKitURISchemeRequest* req) { scheme_fail(req, "not found"); }

void serve_isolation_scheme(WebKitURISchemeRequest* req);

void on_isolation_scheme(WebKitURISchemeRequest* req, gpointer) {
    if (rt::guarded("isolation frame request", [&] { serve_isolation_scheme(req); })) not_found(req);
}

void serve_isolation_scheme(WebKitURISchemeRequest* req) {
    const IsolationPattern& p = *g_pattern;
    if (!uri_in_origin(webkit_uri_scheme_request_get_uri(req), origin_of(p))) return not_found(req);
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = "/index.html";
    const PackedEntry* e = p.assets.find(path);
    if (e == nullptr) return not_found(req);
    auto body = p.assets.read(*e);
    if (!body) return not_found(req);
    if (path != "/index.html") return finish(req, std::move(*body), mime_for_path(path), "default-src 'none'");

    // A fresh nonce for each load of the frame; the key goes in as data, so the
    // inline scripts keep the hashes taken from the file.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return not_found(req);
    const std::string nonce = base64_encode(raw, sizeof raw);
    std::string csp = "default-src 'none'; script-src 'nonce-" + nonce + "'";
    for (const auto& h : isolation::inline_script_hashes(*body)) csp += " " + h;
    finish(req, isolation::fill_frame_page(*body, nonce, p.key, kPageOrigin, g_replay.open_frame()), "text/html; charset=utf-8", csp);
}

}  // namespace

IsolationPattern make_isolation_pattern() {
    IsolationPattern p;
    p.scheme = permissions::kIsolationScheme;
    p.key_id = permissions::kIsolationKeyId;
    auto key = isolation::draw_message_key();
    if (!key) throw std::runtime_error(key.error());
    p.key = *key;
    p.assets = isolation_assets::table();
    for (const char* const* h = p.assets.script_hashes; h != nullptr && *h != nullptr; ++h) p.script_hashes.emplace_back(*h);
    p.style_hashes.push_back(isolation::csp_hash(isolation::kFrameHideRule));
    return p;
}

void register_isolation_scheme(WebKitWebContext* web_ctx, const IsolationPattern& pattern) {
    if (pattern.scheme.empty()) return;
    g_pattern = &pattern;
    webkit_web_context_register_uri_scheme(web_ctx, pattern.scheme.c_str(), on_isolation_scheme, nullptr, nullptr);
    // A secure context, so the frame has WebCrypto.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_ctx),
                                                          pattern.scheme.c_str());
}

std::string isolation_page_script(const IsolationPattern& pattern) {
    std::string s = scripts::isolation_page;
    s = replace_all(std::move(s), "@ISOLATION_ORIGIN@", origin_of(pattern));
    s = replace_all(std::move(s), "@FRAME_ID@", isolation::kFrameElementId);
    s = replace_all(std::move(s), "@BATCH_CALLS@", std::to_string(isolation::kMaxBatchCalls));
    return replace_all(std::move(s), "@HIDE_RULE@", isolation::kFrameHideRule);
}

namespace {

std::optional<std::uint64_t> number_in(const Json& header, const char* name) {
    auto it = header.find(name);
    if (it == header.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

Result<Payload> open_isolated_message(const Json& header, std::string_view body, const IsolationPattern& pattern) {
    const auto fail = [](std::string_view what) { return err(std::string(isolation::kErrorPrefix) + std::string(what)); };
    auto it = header.find("isolation");
    if (it == header.end() || *it != true) return fail("the message did not pass the isolation frame");
    const auto frame = number_in(header, "frame");
    const auto counter = number_in(header, "counter");
    auto type = header.find("contentType");
    auto nonce = header.find("nonce");
    if (!frame || !counter || type == header.end() || !type->is_string() || nonce == header.end() || !nonce->is_string())
        return fail("the message is not an encrypted payload");
    isolation::Sealed sealed;
    sealed.cmd = header["cmd"].get<std::string>();
    sealed.content_type = type->get<std::string>();
    sealed.frame = *frame;
    sealed.counter = *counter;
    sealed.nonce_b64 = nonce->get_ref<const std::string&>();
    sealed.payload_b64 = body;
    return isolation::open_sealed(pattern.key, sealed);
}

Status accept_isolated_message(const Json& header) {
    return g_replay.accept(number_in(header, "frame").value_or(0), number_in(header, "counter").value_or(0));
}

}  // namespace tez::shell
