#pragma once
// The page's own HTTP requests (the unlock and the connection test): one
// request per PageFetch, sent at once on the blocking pool, its response head
// and its body handed out when the page asks for them. Same client rules as
// the transfers: built-in roots, http and https only, redirects only to hosts
// that both the transfers' allow-list and the page's URL scope admit, and no
// "Authorization" sent on to another host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tez::fetch {

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::vector<net::HttpHeader> headers;
    std::optional<std::string> body;
    // How many redirects are followed; 0 hands a redirect answer back as it
    // stands. None: the client's default.
    std::optional<int> max_redirections;
};

// The page's answers (an unlock, a ping) are a few bytes; a body beyond this
// fails the request instead of being held whole.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
// The longest a whole request may take, redirects and body included, so that
// a service that never answers cannot hold the page's "Sending back…" for ever.
inline constexpr std::chrono::seconds kOverallTimeout{120};
// For tests only; nullopt restores kOverallTimeout.
void set_overall_timeout_for_tests(std::optional<std::chrono::milliseconds> t);

struct FetchHead {
    std::uint16_t status = 0;
    std::string status_text;  // the server's phrase, else the standard one
    std::vector<net::HttpHeader> headers;
    std::string url;
};

struct FetchRules {
    // Whether a URL (the first one and every redirect target) is in the page's scope.
    std::function<bool(const std::string& url)> url_allowed;
    // The transfers' host allow-list, asked for redirect targets.
    std::function<bool(const std::string& host)> host_allowed;
};

class PageFetch : public std::enable_shared_from_this<PageFetch> {
public:
    // Checks the request and starts it. Fails with "url not allowed on the
    // configured scope: {}" or a request error text, sending nothing.
    static Result<std::shared_ptr<PageFetch>> start(FetchRequest request, FetchRules rules);

    using HeadDone = std::function<void(Result<FetchHead>)>;
    using BodyDone = std::function<void(Result<std::string>)>;
    // Each runs `done` once, now or from the request's thread.
    void on_head(HeadDone done);
    void on_body(BodyDone done);
    // Stops the request; a waiting or later call fails with "request cancelled".
    void cancel();

    struct State;
    explicit PageFetch(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace tez::fetch
