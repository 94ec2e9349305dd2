/*
 * Runs one HTTP request on a blocking thread and hands out its head and its body separately, to
 * callers who may ask before or after they arrive. start checks the request and queues a job whose
 * handlers fill a State shared with the PageFetch. on_head and on_body answer from that State or
 * leave a callback in it, which got_head, finish or cancel later takes out under the mutex and
 * runs after releasing it.
 */
#include "fetch/page_fetch.hpp"

#include <atomic>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace tez::fetch {

struct PageFetch::State {
    std::mutex mu;
    std::optional<FetchHead> head;
    std::string body;
    bool finished = false;
    std::optional<std::string> error;
    std::vector<HeadDone> head_waiters;
    std::vector<BodyDone> body_waiters;
    net::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    // Swapping the list out under the lock means each waiter runs once, whichever of got_head,
    // finish and cancel takes it. They run unlocked because a waiter may call on_body, which takes
    // the same non-recursive mutex.
    void got_head(FetchHead h) {
        std::vector<HeadDone> waiters;
        {
            std::lock_guard lock(mu);
            head = h;
            waiters.swap(head_waiters);
        }
        for (auto& w : waiters) w(h);
    }

    void finish(std::optional<std::string> failure) {
        std::vector<HeadDone> hw;
        std::vector<BodyDone> bw;
        std::string b;
        {
            std::lock_guard lock(mu);
            finished = true;
            // The first error stays: after a cancel, the job's own failure text does not replace
            // "request cancelled".
            if (failure && !error) error = std::move(failure);
            hw.swap(head_waiters);
            bw.swap(body_waiters);
            b = body;
        }
        for (auto& w : hw) w(head ? Result<FetchHead>(*head) : Result<FetchHead>(err(*error)));
        for (auto& w : bw) w(error ? Result<std::string>(err(*error)) : Result<std::string>(b));
    }
};

namespace {

std::mutex timeout_mu;
std::optional<std::chrono::milliseconds> timeout_override;

// Read once per request, in start, so a changed override reaches later requests only. Without one,
// 120 s becomes 120000 ms.
std::chrono::milliseconds overall_timeout() {
    std::lock_guard lock(timeout_mu);
    return timeout_override.value_or(kOverallTimeout);
}

}  // namespace

void set_overall_timeout_for_tests(std::optional<std::chrono::milliseconds> t) {
    std::lock_guard lock(timeout_mu);
    timeout_override = t;
}

Result<std::shared_ptr<PageFetch>> PageFetch::start(FetchRequest request, FetchRules rules) {
    // A rule left unset refuses.
    if (!rules.url_allowed || !rules.url_allowed(request.url))
        return err(fmt::format("url not allowed on the configured scope: {}", request.url));
    auto url = net::parse_url(request.url);
    if (!url) return err(fmt::format("invalid url: {}", url.error()));
    if (url->scheme != "http" && url->scheme != "https")
        return err(fmt::format("builder error for url ({}): scheme {} is not supported", request.url, url->scheme));
    if (!net::is_token(request.method)) return err(fmt::format("invalid method: {}", request.method));
    if (request.max_redirections && *request.max_redirections < 0)
        return err(fmt::format("invalid maxRedirections: {}", *request.max_redirections));
    for (const auto& h : request.headers) {
        if (!net::is_token(h.name)) return err(fmt::format("invalid header name: {}", h.name));
        if (!net::valid_header_value(h.value)) return err(fmt::format("invalid header value for {}", h.name));
    }

    auto state = std::make_shared<State>();
    net::ClientConfig cfg;
    cfg.cancel = state->cancel;
    cfg.overall_timeout = overall_timeout();
    if (request.max_redirections) cfg.max_redirects = *request.max_redirections;
    // Keeps its own copy of the rules, since redirects may be judged after start has returned.
    // url_allowed is known to be set by the first check above.
    cfg.allow_redirect = [rules](const net::Url& u) {
        return rules.host_allowed && rules.host_allowed(u.host) && rules.url_allowed(u.href());
    };
    auto client = net::HttpClient::create(std::move(cfg));
    if (!client) return err(client.error().message);

    net::HttpRequest req;
    // Changes ASCII letters only, whatever the locale: "post" becomes "POST". The test for
    // bodiless requests below relies on it.
    for (char& c : request.method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    req.method = std::move(request.method);
    req.url = std::move(*url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    // As browsers do: a bodiless PUT, POST or PATCH says "Content-Length: 0", since
    // servers may otherwise wait for a body or refuse with 411.
    if (!req.body && (req.method == "PUT" || req.method == "POST" || req.method == "PATCH")) req.body = std::string();

    auto shared_client = std::make_shared<net::HttpClient>(std::move(*client));
    rt::submit_blocking([state, shared_client, req = std::move(req)]() mutable {
        net::ResponseHandlers handlers;
        handlers.on_head = [state](const net::ResponseHead& h) {
            FetchHead head;
            head.status = h.status;
            head.status_text = h.reason;
            if (head.status_text.empty())
                if (auto phrase = net::canonical_reason(h.status)) head.status_text = std::string(*phrase);
            head.headers = h.headers;
            head.url = h.url;
            state->got_head(std::move(head));
            return net::HeadAction::Read;
        };
        bool too_large = false;
        handlers.on_chunk = [state, &too_large](std::string_view chunk) {
            std::lock_guard lock(state->mu);
            // Subtracting avoids a sum that could overflow, and cannot wrap because the body never
            // passes the limit. With 16777216 allowed and 16777210 held, a chunk of 6 fits and one
            // of 7 ends the request.
            if (chunk.size() > kMaxBodyBytes - state->body.size()) {
                // Nothing more is kept: the request ends here.
                too_large = true;
                std::string().swap(state->body);
                return false;
            }
            state->body.append(chunk);
            return true;
        };
        // Taken before req is moved into send, for the message below.
        const std::string href = req.url.href();
        auto r = shared_client->send(std::move(req), handlers);
        // Asked first, so the size text wins over whatever send reports for a request that
        // on_chunk stopped.
        if (too_large)
            state->finish(fmt::format("response body of {} is larger than the {} bytes a page request may hold", href,
                                      kMaxBodyBytes));
        else
            state->finish(r ? std::nullopt : std::optional<std::string>(r.error().message));
    });
    return std::make_shared<PageFetch>(state);
}

void PageFetch::on_head(HeadDone done) {
    std::unique_lock lock(state_->mu);
    if (state_->head) {
        // Copied under the lock, which is let go before done runs.
        FetchHead h = *state_->head;
        lock.unlock();
        return done(std::move(h));
    }
    if (state_->finished) {
        std::string e = state_->error.value_or("no response");
        lock.unlock();
        return done(err(std::move(e)));
    }
    state_->head_waiters.push_back(std::move(done));
}

// The body is handed out whole: even with chunks already in, a call waits for finish.
void PageFetch::on_body(BodyDone done) {
    std::unique_lock lock(state_->mu);
    if (state_->finished) {
        auto r = state_->error ? Result<std::string>(err(*state_->error)) : Result<std::string>(state_->body);
        lock.unlock();
        return done(std::move(r));
    }
    state_->body_waiters.push_back(std::move(done));
}

void PageFetch::cancel() {
    state_->cancel->store(true);
    std::vector<HeadDone> hw;
    std::vector<BodyDone> bw;
    {
        std::lock_guard lock(state_->mu);
        // Set even when the request has finished, so a later on_body fails too. If it has not,
        // finish is still to come and answers calls queued after this one.
        if (!state_->error) state_->error = "request cancelled";
        if (state_->finished) return;
        hw.swap(state_->head_waiters);
        bw.swap(state_->body_waiters);
    }
    for (auto& w : hw) w(err(std::string("request cancelled")));
    for (auto& w : bw) w(err(std::string("request cancelled")));
}

}  // namespace tez::fetch
