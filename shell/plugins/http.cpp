// The page's HTTP fetch plugin: fetch checks and starts a request and hands
// back its resource id; fetch_send gives the response head, fetch_read_body
// the whole body; fetch_cancel and fetch_cancel_body end it early.
#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "fetch/page_fetch.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/factories.hpp"
#include "util/base64.hpp"

namespace tez::shell::plugins {
namespace {

constexpr const char* kFetchKind = "http-fetch";

Result<fetch::FetchRequest> request_of(PluginCall& call) {
    fetch::FetchRequest r;
    auto url = string_arg(call, "url");
    if (!url) return err(url.error());
    r.url = *url;
    const Json& a = call.args();
    if (auto m = a.find("method"); m != a.end() && !m->is_null()) {
        if (!m->is_string()) return err(invalid_arg(call, "method", "expected a string"));
        r.method = m->get<std::string>();
    }
    if (auto h = a.find("headers"); h != a.end() && !h->is_null()) {
        if (!h->is_array()) return err(invalid_arg(call, "headers", "expected a list of [name, value]"));
        for (const auto& pair : *h) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return err(invalid_arg(call, "headers", "expected a list of [name, value]"));
            r.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
        }
    }
    if (auto m = a.find("maxRedirections"); m != a.end() && !m->is_null()) {
        if (!m->is_number_unsigned()) return err(invalid_arg(call, "maxRedirections", "expected a whole number"));
        r.max_redirections = static_cast<int>(std::min<std::uint64_t>(m->get<std::uint64_t>(), 1000));
    }
    if (auto d = a.find("data"); d != a.end() && !d->is_null()) {
        auto bytes = take_bytes(call, "data");
        if (!bytes) return err(invalid_arg(call, "data", "expected bytes or base64 text"));
        r.body = std::string(bytes->begin(), bytes->end());
    }
    return r;
}

Json head_json(const fetch::FetchHead& h, ResourceId rid) {
    Json headers = Json::array();
    for (const auto& x : h.headers) headers.push_back(Json::array({x.name, x.value}));
    return Json{{"status", h.status}, {"statusText", h.status_text}, {"headers", headers}, {"url", h.url}, {"rid", rid}};
}

bool handle(PluginCall& call, const UrlScope& url_allowed, const HostAllowed& host_allowed) {
    const std::string& cmd = call.command;
    if (cmd == "fetch") {
        auto req = request_of(call);
        if (!req) return call.fail(req.error()), true;
        fetch::FetchRules rules;
        rules.url_allowed = [scopes = call.scopes, url_allowed](const std::string& u) {
            return url_allowed && url_allowed(scopes, u);
        };
        rules.host_allowed = host_allowed;
        auto f = fetch::PageFetch::start(std::move(*req), std::move(rules));
        if (!f) return call.fail(f.error()), true;
        auto fetch = *f;
        call.ok(resource_add(kFetchKind, fetch, [fetch] { fetch->cancel(); }));
        return true;
    }
    if (cmd != "fetch_send" && cmd != "fetch_read_body" && cmd != "fetch_cancel" && cmd != "fetch_cancel_body")
        return false;
    auto rid = uint_arg(call, "rid");
    if (!rid) return call.fail(rid.error()), true;
    const auto id = static_cast<ResourceId>(*rid);
    auto f = resource_get_as<fetch::PageFetch>(kFetchKind, id);
    if (!f) return call.fail("fetch resource " + std::to_string(id) + " not found"), true;

    if (cmd == "fetch_send") {
        f->on_head([reply = call.reply, id](Result<fetch::FetchHead> h) {
            reply(CommandReply::of(h, [id](const fetch::FetchHead& head) { return head_json(head, id); }));
        });
    } else if (cmd == "fetch_read_body") {
        // The body is handed out once; the request's resource ends with it.
        f->on_body([reply = call.reply, id](Result<std::string> b) {
            reply(b ? CommandReply::success(base64_encode(*b)) : CommandReply::failure(b.error()));
            resource_close(id);
        });
    } else if (cmd == "fetch_cancel") {
        f->cancel();
        call.ok();
    } else {
        resource_close(id);
        call.ok();
    }
    return true;
}

}  // namespace

Plugin http_plugin(UrlScope url_allowed, HostAllowed host_allowed) {
    return Plugin{"http", {}, [url_allowed = std::move(url_allowed), host_allowed = std::move(host_allowed)](PluginCall& call) {
                      return handle(call, url_allowed, host_allowed);
                  }};
}

}  // namespace tez::shell::plugins
