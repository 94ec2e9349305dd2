#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>

#include "fetch/page_fetch.hpp"
#include "loopback_server.hpp"

using namespace std::chrono_literals;
using tez::fetch::FetchHead;
using tez::fetch::FetchRequest;
using tez::fetch::FetchRules;
using tez::fetch::PageFetch;

namespace {

// A real HTTP server on loopback for the duration of a test.
class Server : public tez::test::LoopbackServer<> {
public:
    Server() { start(); }
    [[nodiscard]] std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
};

// Answers every connection with one fixed response, for heads httplib cannot write.
class RawServer {
public:
    explicit RawServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Generous: a loaded machine may take long, and a hung fetch still ends the test.
constexpr auto kReplyLimit = 60s;

FetchRules open_rules() {
    return FetchRules{[](const std::string&) { return true; }, [](const std::string&) { return true; }};
}

tez::Result<FetchHead> head_of(const std::shared_ptr<PageFetch>& f) {
    // Shared with the callback, which may still come after a time-out.
    auto p = std::make_shared<std::promise<tez::Result<FetchHead>>>();
    auto fut = p->get_future();
    f->on_head([p](tez::Result<FetchHead> r) { p->set_value(std::move(r)); });
    if (fut.wait_for(kReplyLimit) != std::future_status::ready) return tez::err(std::string("timed out"));
    return fut.get();
}

tez::Result<std::string> body_of(const std::shared_ptr<PageFetch>& f) {
    // Shared with the callback, which may still come after a time-out.
    auto p = std::make_shared<std::promise<tez::Result<std::string>>>();
    auto fut = p->get_future();
    f->on_body([p](tez::Result<std::string> r) { p->set_value(std::move(r)); });
    if (fut.wait_for(kReplyLimit) != std::future_status::ready) return tez::err(std::string("timed out"));
    return fut.get();
}

std::string header(const FetchHead& h, const std::string& name) {
    for (const auto& x : h.headers)
        if (strcasecmp(x.name.c_str(), name.c_str()) == 0) return x.value;
    return {};
}

}  // namespace

TEST(PageFetch, SendsMethodAndHeadersAndHandsOutHeadAndBody) {
    Server s;
    std::string seen_method, seen_auth, seen_app, seen_length;
    s->Put("/api/attachment/7/helperunlock", [&](const httplib::Request& req, httplib::Response& res) {
        seen_method = req.method;
        seen_auth = req.get_header_value("Authorization");
        seen_app = req.get_header_value("x-tez-app-id");
        seen_length = req.get_header_value("Content-Length");
        res.set_header("x-answer", "yes");
        res.set_content("unlocked", "text/plain");
    });
    FetchRequest req;
    req.method = "PUT";
    req.url = s.url("127.0.0.1", "/api/attachment/7/helperunlock");
    req.headers = {{"Authorization", "Bearer k"}, {"x-tez-app-id", "tez-helper"}};
    auto f = PageFetch::start(req, open_rules());
    ASSERT_TRUE(f.ok()) << f.error();
    auto h = head_of(*f);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->status_text, "OK");
    EXPECT_EQ(header(*h, "x-answer"), "yes");
    auto b = body_of(*f);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, "unlocked");
    EXPECT_EQ(seen_method, "PUT");
    EXPECT_EQ(seen_auth, "Bearer k");
    EXPECT_EQ(seen_app, "tez-helper");
    EXPECT_EQ(seen_length, "0") << "a bodiless PUT says so";
}

TEST(PageFetch, StatusTextFallsBackToTheStandardPhrase) {
    struct Case { const char* status_line; int status; const char* text; };
    for (const auto& c : {Case{"HTTP/1.1 404 \r\n", 404, "Not Found"}, Case{"HTTP/1.1 500\r\n", 500, "Internal Server Error"},
                          Case{"HTTP/1.1 500 Database Gone\r\n", 500, "Database Gone"}}) {
        RawServer raw(std::string(c.status_line) + "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
        auto f = PageFetch::start(FetchRequest{"GET", raw.url(), {}, {}}, open_rules());
        ASSERT_TRUE(f.ok()) << f.error();
        auto h = head_of(*f);
        ASSERT_TRUE(h.ok()) << h.error();
        EXPECT_EQ(h->status, c.status);
        EXPECT_EQ(h->status_text, c.text) << c.status_line;
        EXPECT_EQ(*body_of(*f), "body");
    }
}

TEST(PageFetch, RefusedUrlsSendNothing) {
    Server s;
    std::atomic<int> hits{0};
    s->Get("/api/helper/ping", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("pong", "text/plain");
    });
    const std::string url = s.url("127.0.0.1", "/api/helper/ping");
    FetchRules scoped{[](const std::string& u) { return u.rfind("https://", 0) == 0; }, [](const std::string&) { return true; }};
    auto f = PageFetch::start(FetchRequest{"GET", url, {}, {}}, scoped);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "url not allowed on the configured scope: " + url);

    auto ftp = PageFetch::start(FetchRequest{"GET", "ftp://127.0.0.1/x", {}, {}}, open_rules());
    ASSERT_FALSE(ftp.ok());
    EXPECT_NE(ftp.error().find("builder error"), std::string::npos) << ftp.error();
    auto bad_header = PageFetch::start(FetchRequest{"GET", url, {{"Authorization", "Bearer a\nb"}}, {}}, open_rules());
    EXPECT_FALSE(bad_header.ok());
    // A NUL would cut the name short where curl takes it as C text.
    auto nul_name = PageFetch::start(FetchRequest{"GET", url, {{std::string("X-A\0b", 5), "v"}}, {}}, open_rules());
    ASSERT_FALSE(nul_name.ok());
    EXPECT_EQ(nul_name.error(), std::string("invalid header name: X-A\0b", 26));
    auto bad_method = PageFetch::start(FetchRequest{"G T", url, {}, {}}, open_rules());
    ASSERT_FALSE(bad_method.ok());
    EXPECT_EQ(bad_method.error(), "invalid method: G T");
    EXPECT_EQ(hits.load(), 0);
}

TEST(PageFetch, RedirectsOnlyToAdmittedHostsAndWithoutCredentialsElsewhere) {
    Server s;
    std::string auth_at_final = "unset";
    s->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(s.url("localhost", "/final"), 302);
    });
    s->Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        auth_at_final = req.get_header_value("Authorization");
        res.set_content("here", "text/plain");
    });
    const FetchRequest req{"GET", s.url("127.0.0.1", "/moved"), {{"Authorization", "Bearer secret"}}, {}};

    auto followed = PageFetch::start(req, open_rules());
    ASSERT_TRUE(followed.ok());
    auto h = head_of(*followed);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->url, s.url("localhost", "/final")) << "the head names where it came from";
    EXPECT_EQ(*body_of(*followed), "here");
    EXPECT_EQ(auth_at_final, "") << "the key must not reach another host";

    // A target that the transfers' allow-list or the URL scope refuses is not followed.
    for (const auto& rules : {FetchRules{[](const std::string&) { return true; }, [](const std::string& host) { return host != "localhost"; }},
                              FetchRules{[](const std::string& u) { return u.find("localhost") == std::string::npos; },
                                         [](const std::string&) { return true; }}}) {
        auth_at_final = "unset";
        auto refused = PageFetch::start(req, rules);
        ASSERT_TRUE(refused.ok());
        auto r = head_of(*refused);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("error following redirect"), std::string::npos) << r.error();
        EXPECT_EQ(auth_at_final, "unset");
    }
}

TEST(PageFetch, CancelEndsAWaitingRequest) {
    // The server holds its answer until the test has the cancelled head, so
    // that head cannot have come from an answer.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    Server s;
    s->Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(kReplyLimit);
        res.set_content("late", "text/plain");
    });
    auto f = PageFetch::start(FetchRequest{"GET", s.url("127.0.0.1", "/slow"), {}, {}}, open_rules());
    ASSERT_TRUE(f.ok());
    auto p = std::make_shared<std::promise<tez::Result<FetchHead>>>();
    auto fut = p->get_future();
    (*f)->on_head([p](tez::Result<FetchHead> r) { p->set_value(std::move(r)); });
    (*f)->cancel();
    const bool ended = fut.wait_for(kReplyLimit) == std::future_status::ready;
    release->set_value();
    ASSERT_TRUE(ended);
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "request cancelled");
    EXPECT_FALSE(body_of(*f).ok());
}

TEST(PageFetch, ABodyBeyondTheBoundFailsWithoutBeingHeld) {
    // The bound fits the page's real answers many times over; a hostile
    // service's endless body ends the request instead of filling memory.
    Server s;
    const std::size_t bound = tez::fetch::kMaxBodyBytes;
    s->Get("/exact", [&](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(bound, 'a'), "text/plain"); });
    s->Get("/over", [&](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(bound + 1, 'a'), "text/plain"); });
    s->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            static const std::string block(1 << 20, 'x');
            return sink.write(block.data(), block.size());
        });
    });
    auto exact = PageFetch::start(FetchRequest{"GET", s.url("127.0.0.1", "/exact"), {}, {}}, open_rules());
    ASSERT_TRUE(exact.ok());
    auto whole = body_of(*exact);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), bound);
    for (const std::string path : {"/over", "/endless"}) {
        const std::string url = s.url("127.0.0.1", path);
        auto f = PageFetch::start(FetchRequest{"GET", url, {}, {}}, open_rules());
        ASSERT_TRUE(f.ok());
        auto h = head_of(*f);
        ASSERT_TRUE(h.ok()) << h.error();
        EXPECT_EQ(h->status, 200);
        auto b = body_of(*f);
        ASSERT_FALSE(b.ok()) << path;
        EXPECT_EQ(b.error(), "response body of " + url + " is larger than the 16777216 bytes a page request may hold");
    }
}

TEST(PageFetch, AServiceThatNeverAnswersEndsAtTheOverallTimeOut) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    Server s;
    s->Put("/api/attachment/7/helperunlock", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(kReplyLimit);
        res.set_content("late", "text/plain");
    });
    s->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(50ms);
            return sink.write("x", 1);
        });
    });
    tez::fetch::set_overall_timeout_for_tests(500ms);
    auto silent = PageFetch::start(FetchRequest{"PUT", s.url("127.0.0.1", "/api/attachment/7/helperunlock"), {}, {}},
                                   open_rules());
    auto trickle = PageFetch::start(FetchRequest{"GET", s.url("127.0.0.1", "/trickle"), {}, {}}, open_rules());
    ASSERT_TRUE(silent.ok() && trickle.ok());
    auto h = head_of(*silent);
    auto b = body_of(*trickle);
    release->set_value();
    tez::fetch::set_overall_timeout_for_tests(std::nullopt);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().find("timed out"), std::string::npos) << h.error();
    ASSERT_FALSE(b.ok()) << "a body that never ends is a request that never ends";
    EXPECT_NE(b.error().find("timed out"), std::string::npos) << b.error();
}

TEST(PageFetch, MaxRedirectionsBoundsTheRedirectsFollowed) {
    Server s;
    std::atomic<int> final_hits{0};
    s->Put("/unlock", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Location", s.url("127.0.0.1", "/sign-in"));
        res.status = 303;
        res.set_content("see the gateway", "text/plain");
    });
    s->Get("/sign-in", [&](const httplib::Request&, httplib::Response& res) {
        ++final_hits;
        res.set_content("<html>sign in</html>", "text/html");
    });
    s->Get("/twice", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("127.0.0.1", "/once"), 302); });
    s->Get("/once", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("127.0.0.1", "/sign-in"), 302); });

    // 0: the redirect answer is the response, never followed.
    FetchRequest none{"PUT", s.url("127.0.0.1", "/unlock"), {}, {}, 0};
    auto f = PageFetch::start(none, open_rules());
    ASSERT_TRUE(f.ok()) << f.error();
    auto h = head_of(*f);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->status, 303);
    EXPECT_EQ(h->status_text, "See Other");
    EXPECT_EQ(header(*h, "location"), s.url("127.0.0.1", "/sign-in"));
    EXPECT_EQ(h->url, s.url("127.0.0.1", "/unlock"));
    EXPECT_EQ(*body_of(*f), "see the gateway");
    EXPECT_EQ(final_hits.load(), 0);

    struct Case { std::optional<int> max; bool followed; };
    for (const auto& c : {Case{std::nullopt, true}, Case{2, true}, Case{1, false}}) {
        auto chain = PageFetch::start(FetchRequest{"GET", s.url("127.0.0.1", "/twice"), {}, {}, c.max}, open_rules());
        ASSERT_TRUE(chain.ok());
        auto r = head_of(*chain);
        EXPECT_EQ(r.ok(), c.followed) << c.max.value_or(-1);
        if (r.ok()) EXPECT_EQ(r->status, 200);
        else EXPECT_NE(r.error().find("too many redirects"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(PageFetch::start(FetchRequest{"GET", s.url("127.0.0.1", "/twice"), {}, {}, -1}, open_rules()).ok());
}
