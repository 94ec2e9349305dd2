#include "updater/http_fetch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace tez::updater {

Fetcher http_fetcher(FetchPolicy policy) {
    return [policy](const std::string& url_text, std::uint64_t max_bytes,
                    const FetchProgress& progress) -> Result<FetchResponse> {
        auto url = net::parse_url(url_text);
        if (!url) return err("invalid url: " + url.error());
        auto allowed = [policy](const net::Url& u) { return u.scheme == "https" || !policy.require_https; };
        if (!allowed(*url)) return err("only https URLs are accepted");

        net::ClientConfig cfg;
        cfg.connect_timeout = policy.connect_timeout;
        cfg.overall_timeout = policy.overall_timeout;
        cfg.allow_redirect = allowed;
        auto client = net::HttpClient::create(std::move(cfg));
        if (!client) return err(client.error().message);

        FetchResponse out;
        bool too_large = false;
        net::HttpRequest req;
        req.url = std::move(*url);
        net::ResponseHandlers h;
        h.on_head = [&](const net::ResponseHead& head) {
            out.status = head.status;
            if (head.status < 200 || head.status > 299) return net::HeadAction::Stop;
            std::optional<std::uint64_t> len;
            if (auto v = head.header("Content-Length")) {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
                if (ec == std::errc() && p == v->data() + v->size()) len = n;
            }
            if (len && *len > max_bytes) {
                too_large = true;
                return net::HeadAction::Abort;
            }
            if (progress.on_start) progress.on_start(len);
            return net::HeadAction::Read;
        };
        h.on_chunk = [&](std::string_view chunk) {
            if (out.body.size() + chunk.size() > max_bytes) {
                too_large = true;
                return false;
            }
            out.body.insert(out.body.end(), chunk.begin(), chunk.end());
            if (progress.on_chunk) progress.on_chunk(chunk.size());
            return true;
        };
        auto r = client->send(std::move(req), h);
        if (too_large) return err(fmt::format("response larger than {} bytes", max_bytes));
        if (!r) return err(r.error().message);
        return out;
    };
}

}  // namespace tez::updater
