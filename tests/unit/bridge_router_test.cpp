/*
 * Tests the bridge router by feeding it page messages as text and comparing the exact answer
 * strings. Large bodies may be opened on another thread; what is posted from there waits in
 * TestLoop's queue until the test runs it with run_until. Timers follow a manual clock moved by
 * advance, so expiry is tested without real waiting. The fixture's plugin and host handler log the
 * commands they run in order_, while answers gather in shared Answers records. The last two tests
 * build routers of their own, one with a small queue bound and one with a seal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/router.hpp"
#include "permissions/isolation.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

using namespace std::chrono_literals;
using tez::Bytes;
using tez::CommandReply;
using tez::Json;
using tez::bridge::PluginCall;

namespace {

constexpr const char* kKey = "test-invoke-key";

// The main thread as the router sees it: a job posted from it runs at once (as
// on GLib's loop), one posted from elsewhere waits until the test runs it, and
// timers wait on a manual clock.
class TestLoop {
public:
    TestLoop() = default;
    // The functions handed out by host() capture this object's address, so it must neither be
    // copied nor go away before the router that uses them.
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;
    // Jobs and timers that never ran are swapped out under the lock but destroyed after it is
    // released. Destroying one may drop a reply it holds, which can post again; post would then
    // lock mu_ a second time and hang. With closed_ already set, such a late post is discarded.
    ~TestLoop() {
        std::deque<std::function<void()>> left;
        std::multimap<tez::Clock::time_point, std::function<void()>> timers;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            left.swap(posted_);
            timers.swap(timers_);
        }
    }

    // Gives the router its three links to the main thread: post a job, run a job after a delay,
    // and ask whether the caller is on the main thread.
    tez::bridge::Host host() {
        return {[this](std::function<void()> fn) { post(std::move(fn)); },
                [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                    std::lock_guard lock(mu_);
                    // The due time is reckoned on the manual clock, so real time passing never
                    // makes a timer due.
                    if (!closed_) timers_.emplace(clock_.now() + delay, std::move(fn));
                },
                [this] { return std::this_thread::get_id() == main_; }};
    }

    // Runs posted jobs until `done` holds; false when it still did not after a
    // generous limit (so a fault fails the test rather than hanging it).
    bool run_until(const std::function<bool()>& done) {
        // The limit covers the whole call and uses the real clock, since the work waited for
        // happens on a real thread.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                if (!cv_.wait_until(lock, limit, [&] { return !posted_.empty(); })) return false;
                job = std::move(posted_.front());
                posted_.pop_front();
            }
            // Run with the lock released, because the job may set a timer, which takes mu_ again,
            // and std::mutex is not recursive.
            job();
        }
        return true;
    }

    // Moves the clock on and runs the timers that came due.
    void advance(std::chrono::milliseconds d) {
        clock_.advance(d);
        for (;;) {
            std::function<void()> due;
            {
                std::lock_guard lock(mu_);
                auto it = timers_.begin();
                // The map is sorted by due time, so the first entry tells whether any is due. A
                // timer due exactly now runs: one set for 10 s goes off on an advance of 10 s.
                if (it == timers_.end() || it->first > clock_.now()) return;
                due = std::move(it->second);
                timers_.erase(it);
            }
            // As with posted jobs, the timer runs outside the lock so that it can set another one.
            due();
        }
    }

private:
    void post(std::function<void()> fn) {
        // Decided before the lock is taken, so a job running on the main thread can post another,
        // which runs nested inside it.
        if (std::this_thread::get_id() == main_) return fn();
        std::unique_lock lock(mu_);
        if (closed_) {
            lock.unlock();
            return;  // `fn` goes here, outside the lock
        }
        posted_.push_back(std::move(fn));
        cv_.notify_one();
    }

    // Whichever thread builds the loop counts as the main one, so it must be built on the thread
    // that later calls run_until.
    const std::thread::id main_ = std::this_thread::get_id();
    tez::ManualClock clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
    std::multimap<tez::Clock::time_point, std::function<void()>> timers_;
    bool closed_ = false;
};

// What one page message got back: nothing yet, or its answers (a message is
// answered once; more would be a fault).
struct Answers {
    // Kept as a list rather than a single string so that a second answer shows up as a failed
    // comparison instead of overwriting the first.
    std::vector<std::string> texts;
    bool kept = false;  // the router kept the message's reply
};

// The copy comes from strdup, which allocates with malloc, so std::free is the matching deleter. A
// message ends at its first NUL character.
tez::bridge::MessageText text_of(const std::string& s) { return {strdup(s.c_str()), std::free}; }

// "{header}\n{body}" of one call: a JSON payload, or raw bytes as base64.
std::string call(const std::string& cmd, const Json& payload = Json::object()) {
    // dump() without an indent writes one line and escapes line breaks within strings, so the
    // header cannot spill into the body. The closing line break leaves an empty body: call("x")
    // gives {"cmd":"x","payload":{}} and a line break.
    return Json{{"cmd", cmd}, {"payload", payload}}.dump() + "\n";
}
std::string bytes_call(const std::string& cmd, const Bytes& bytes) {
    // The bytes flag in the header marks the body as base64; without a closing line break, the
    // body runs to the end of the message.
    return Json{{"cmd", cmd}, {"bytes", true}}.dump() + "\n" + tez::base64_encode(bytes);
}

std::string failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}.dump(); }
std::string success(const Json& value) { return Json{{"ok", true}, {"value", value}}.dump(); }

class BridgeRouter : public ::testing::Test {
protected:
    BridgeRouter() {
        // The plugins, the permission check and the host handler are filled in here, after router_
        // has been built from these members. The tests therefore depend on the router reading the
        // members themselves and not copies taken at construction.
        plugins_.push_back({"test", {}, [this](PluginCall& c) { return handle(c); }, false});
        permission_check_ = [](const std::string&, const std::string&) -> tez::Result<tez::bridge::CallScopes> {
            return tez::bridge::CallScopes{};
        };
        invoke_ = [this](tez::CommandRequest req) {
            // Returning false disowns the command, and the router then answers that it was not
            // found. It happens before the log entry, so unknown commands leave no trace in
            // order_.
            if (req.name != "host_echo") return false;
            order_.push_back(req.name);
            // std::get throws if the payload is raw bytes, so host_echo may only be sent with a
            // JSON payload.
            req.reply(CommandReply::success(std::get<Json>(req.payload)));
            return true;
        };
    }

    // The test plugin: "echo" answers its arguments (or the size of its bytes),
    // "hold" keeps its call unanswered for the test, "drop" lets it go unanswered.
    bool handle(PluginCall& c) {
        // Logged before the command is looked at, so held and dropped calls count as run too.
        order_.push_back(c.command);
        if (c.command == "echo") {
            if (const auto* b = std::get_if<Bytes>(&c.payload)) {
                c.ok(b->size());
            } else {
                c.ok(c.args());
            }
            return true;
        }
        if (c.command == "hold") {
            // The stored copy of the reply outlives the call, which lets a test answer it later or
            // drop it by clearing the list.
            unanswered_.push_back(c.reply);
            return true;
        }
        // For "drop" this returns true without having replied: the call is claimed as handled, yet
        // its reply goes away unused. Other names give false.
        return c.command == "drop";
    }

    // Sends one message; the answers it gets land in the returned record.
    std::shared_ptr<Answers> send(const std::string& message, bool* answered = nullptr) {
        // Both lambdas share ownership of the record, so an answer that comes after this function
        // has returned still has somewhere to land.
        auto got = std::make_shared<Answers>();
        // The router calls the outer lambda when it wants to keep the means to reply, and the
        // inner one for each answer. The result of receive tells whether the message was taken at
        // all, which is separate from whether it has been answered yet.
        const bool ok = router_.receive(text_of(message), [got]() -> tez::bridge::Sink {
            got->kept = true;
            return [got](const std::string& t) { got->texts.push_back(t); };
        });
        if (answered != nullptr) *answered = ok;
        return got;
    }
    std::shared_ptr<Answers> send_call(const std::string& c) { return send(std::string(kKey) + "\n" + c); }
    std::shared_ptr<Answers> send_batch(const std::vector<std::string>& calls) {
        // A line with "*" after the key marks a batch, and each call then takes two lines, header
        // and body. Two calls from call() give key, *, header 1, an empty line, header 2, an empty
        // line; the line break that ends a call's header is what makes its empty body line.
        std::string m = std::string(kKey) + "\n*";
        for (const auto& c : calls) m += "\n" + c;
        return send(m);
    }

    bool answered(const std::shared_ptr<Answers>& a) {
        // Waits for the first text only, so tests that care about the number of answers compare
        // the whole list afterwards.
        return loop_.run_until([&] { return !a->texts.empty(); });
    }

    TestLoop loop_;
    std::vector<tez::bridge::Plugin> plugins_;
    tez::bridge::PermissionCheck permission_check_;
    tez::bridge::InvokeHandler invoke_;
    tez::AppHandle app_;
    // Member order matters here. The router is built after the loop and the members it is given,
    // and so is destroyed before them.
    tez::bridge::Router router_{loop_.host(), {plugins_, permission_check_, invoke_, app_, "main"}, kKey};
    // After the router: a call kept here goes while the router is still there.
    std::vector<std::string> order_;
    std::vector<tez::ReplySender> unanswered_;
};

TEST_F(BridgeRouter, CallsAreRoutedInArrivalOrderWhicheverThreadOpensThem) {
    // The first is opened on the bridge's thread; those behind it wait for it.
    const Bytes large(tez::bridge::kOpenOnMainBytes, 7);
    auto first = send_call(bytes_call("plugin:test|echo", large));
    auto second = send_call(call("host_echo", {{"n", 2}}));
    auto third = send_call(call("plugin:test|echo", {{"n", 3}}));
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    ASSERT_TRUE(answered(third));
    // The log shows the order in which the handlers ran, which the answers alone would not reveal.
    EXPECT_EQ(order_, (std::vector<std::string>{"echo", "host_echo", "echo"}));
    EXPECT_EQ(first->texts, std::vector<std::string>{success(large.size())});
    EXPECT_EQ(second->texts, std::vector<std::string>{success({{"n", 2}})});
    EXPECT_EQ(third->texts, std::vector<std::string>{success({{"n", 3}})});
}

TEST_F(BridgeRouter, EachMessageGetsOneAnswer) {
    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> answer;  // none: the message gets no answer
    };
    // The cases fall into two groups. A well-formed call under the right key is answered even if
    // its command is unknown, while a message with a wrong key or a broken form is turned down
    // without an answer. In the batch of odd lines, the call gives a header and an empty body, and
    // "{}" is a third line with no partner.
    const Case cases[] = {
        {"a host command", std::string(kKey) + "\n" + call("host_echo", {{"a", 1}}), success({{"a", 1}})},
        {"an unknown command", std::string(kKey) + "\n" + call("nothing"), failure("Command nothing not found")},
        {"an unknown plugin", std::string(kKey) + "\n" + call("plugin:none|x"),
         failure("Command plugin:none|x not found")},
        {"a plugin name without a command", std::string(kKey) + "\n" + call("plugin:test"),
         failure("Command plugin:test not found")},
        {"raw bytes", std::string(kKey) + "\n" + bytes_call("plugin:test|echo", {1, 2, 3}), success(3)},
        {"a wrong key", std::string("other-key\n") + call("host_echo"), std::nullopt},
        {"no key line", call("host_echo"), std::nullopt},
        {"a header that is no call", std::string(kKey) + "\n{\"x\":1}\n", std::nullopt},
        {"a claim under a wrong key", "other-key-is-long#1", std::nullopt},
        {"a batch of odd lines", std::string(kKey) + "\n*\n" + call("host_echo") + "\n" + "{}", std::nullopt},
        {"a batch with a line that is no call", std::string(kKey) + "\n*\n{}\n", std::nullopt},
    };
    for (const auto& c : cases) {
        bool answered_at_all = false;
        auto got = send(c.message, &answered_at_all);
        if (!c.answer) {
            // Both sides are checked: receive must report the refusal, and the sink must not have
            // been called.
            EXPECT_FALSE(answered_at_all) << c.what;
            EXPECT_TRUE(got->texts.empty()) << c.what;
            continue;
        }
        EXPECT_TRUE(answered_at_all) << c.what;
        ASSERT_TRUE(answered(got)) << c.what;
        EXPECT_EQ(got->texts, std::vector<std::string>{*c.answer}) << c.what;
    }
}

TEST_F(BridgeRouter, WithoutAPermissionCheckEveryPluginCallIsRefused) {
    // Cleared after the router was built, which works because the router looks at this member when
    // a call comes in.
    permission_check_ = nullptr;
    auto got = send_call(call("plugin:test|echo"));
    ASSERT_TRUE(answered(got));
    EXPECT_EQ(got->texts, std::vector<std::string>{failure("Command plugin:test|echo not allowed by ACL")});
    // An empty log proves that the refusal came before the plugin's handler, not after it.
    EXPECT_TRUE(order_.empty());
}

TEST_F(BridgeRouter, ACallDroppedUnansweredEndsAsNoReply) {
    // The reply of "drop" is already gone when the handler returns, whereas that of "hold" lives
    // on in unanswered_ until the clear below. Both ways of losing the last copy must end in the
    // same answer, so a page is not left waiting.
    for (const auto& c : {call("plugin:test|drop"), call("plugin:test|hold")}) {
        auto got = send_call(c);
        unanswered_.clear();  // the kept call is dropped too
        ASSERT_TRUE(answered(got)) << c;
        EXPECT_EQ(got->texts, std::vector<std::string>{failure("no reply")}) << c;
    }
}

TEST_F(BridgeRouter, ABatchIsAnsweredLineByLineInCallOrder) {
    auto got = send_batch({call("plugin:test|echo", {{"n", 1}}), call("nothing"), call("host_echo", {{"n", 3}})});
    ASSERT_TRUE(answered(got));
    // The whole batch comes back as one text with a line for each call. The failure in the middle
    // takes its own line and does not stop the call after it.
    EXPECT_EQ(got->texts, std::vector<std::string>{success({{"n", 1}}) + "\n" + failure("Command nothing not found") +
                                                   "\n" + success({{"n", 3}})});
    EXPECT_EQ(order_, (std::vector<std::string>{"echo", "host_echo"}));
}

TEST_F(BridgeRouter, ABatchOfMoreThanItsBoundIsRefusedWhole) {
    const std::size_t bound = tez::isolation::kMaxBatchCalls;
    // Tries the exact bound, one more, and far more. With the 64 named in the expected message
    // these are 64, 65 and 64000 calls.
    for (const std::size_t n : {bound, bound + 1, bound * 1000}) {
        order_.clear();
        auto got = send_batch(std::vector<std::string>(n, call("plugin:test|echo")));
        ASSERT_TRUE(answered(got)) << n;
        ASSERT_EQ(got->texts.size(), 1U) << n;
        if (n <= bound) {
            // At the bound itself the batch is let through and each of its calls runs.
            EXPECT_EQ(order_.size(), n);
            continue;
        }
        EXPECT_EQ(got->texts[0], failure("bridge batch too large: " + std::to_string(n) + " calls, at most 64")) << n;
        // Nothing may have run, not even the first calls that would have fitted.
        EXPECT_TRUE(order_.empty()) << n;
    }
}

// A batched call still running when its batch is answered gets a token; the
// relay claims its reply under it, before or after the reply came.
TEST_F(BridgeRouter, ALateReplyIsClaimedUnderItsToken) {
    for (const bool claim_first : {true, false}) {
        // Empties what the previous round left, so that index 0 below is this round's held call.
        unanswered_.clear();
        auto got = send_batch({call("plugin:test|echo", {{"n", 1}}), call("plugin:test|hold")});
        ASSERT_TRUE(answered(got));
        ASSERT_EQ(got->texts.size(), 1U);
        const std::string& lines = got->texts[0];
        // In place of an answer, the held call's line has "#" and its token. The search finds the
        // line break before it, so what comes before is the first answer, and skipping two
        // characters leaves the token: "\n#1" gives "1".
        const auto hash = lines.find("\n#");
        ASSERT_NE(hash, std::string::npos) << lines;
        EXPECT_EQ(lines.substr(0, hash), success({{"n", 1}}));
        const std::string token = lines.substr(hash + 2);
        ASSERT_EQ(unanswered_.size(), 1U);

        std::shared_ptr<Answers> claim;
        if (claim_first) {
            // A claim puts "#" and the token straight after the key, with no line break, which
            // sets it apart from a call.
            claim = send(std::string(kKey) + "#" + token);
            EXPECT_TRUE(claim->kept);
            EXPECT_TRUE(claim->texts.empty());  // waits for the reply
        }
        // In the first round this reply meets a claim already waiting; in the second it has to be
        // stored until the claim below asks for it.
        unanswered_[0](CommandReply::success("late"));
        if (!claim_first) claim = send(std::string(kKey) + "#" + token);
        ASSERT_TRUE(answered(claim)) << claim_first;
        EXPECT_EQ(claim->texts, std::vector<std::string>{success("late")}) << claim_first;

        // Claimed once.
        auto again = send(std::string(kKey) + "#" + token);
        // A spent token still gets an answer, so a repeated claim fails clearly and does not hang.
        ASSERT_TRUE(answered(again));
        EXPECT_EQ(again->texts, std::vector<std::string>{failure("bridge call not found")});
    }
}

TEST_F(BridgeRouter, LateRepliesEndWithThePage) {
    auto got = send_batch({call("plugin:test|hold"), call("plugin:test|hold")});
    ASSERT_TRUE(answered(got));
    // A new router numbers its tokens from 1. With both calls held, the answer is nothing but
    // tokens.
    EXPECT_EQ(got->texts, std::vector<std::string>{"#1\n#2"});
    ASSERT_EQ(unanswered_.size(), 2U);
    unanswered_[0](CommandReply::success("before"));  // its reply waits unclaimed
    // Now both kinds of leftover exist: token 1 has a reply without a claim, and token 2 a claim
    // without a reply. Forgetting must clear the two alike.
    auto waiting = send(std::string(kKey) + "#2");
    router_.forget_late_replies();

    // Answering a forgotten call must be harmless, since a plugin cannot know that the page has
    // gone.
    unanswered_[1](CommandReply::success("after"));
    EXPECT_TRUE(waiting->texts.empty());  // the claim went with the page
    // Besides the two forgotten tokens, this tries one that is not a number and an empty one; they
    // must be answered in the same way.
    for (const char* token : {"1", "2", "x", ""}) {
        auto claim = send(std::string(kKey) + "#" + token);
        ASSERT_TRUE(answered(claim)) << token;
        EXPECT_EQ(claim->texts, std::vector<std::string>{failure("bridge call not found")}) << token;
    }
}

// A reply longer than the bound goes by token, fetched once; one not fetched
// in time is dropped.
TEST_F(BridgeRouter, ALargeReplyIsFetchedOnceUnderItsTokenUntilItExpires) {
    // The text alone is already one byte over the bound, and the JSON around it makes the reply
    // longer still.
    const std::string big(tez::bridge::kLargeReplyBytes + 1, 'x');
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        auto got = send_call(call("plugin:test|echo", {{"t", big}}));
        ASSERT_TRUE(answered(got));
        ASSERT_EQ(got->texts.size(), 1U);
        // "@" in front marks a token to fetch the reply with, unlike the "#" of a late reply. Only
        // 80 characters are shown on failure, as the text may be huge.
        ASSERT_TRUE(got->texts[0].starts_with("@")) << got->texts[0].substr(0, 80);
        tokens.push_back(got->texts[0].substr(1));
    }
    // The two replies have the same content, so equal tokens would mean that they depend on the
    // content alone.
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_EQ(router_.take_large_reply(tokens[0]), success({{"t", big}}));
    // The first fetch removed the reply, so the same token now finds nothing.
    EXPECT_EQ(router_.take_large_reply(tokens[0]), std::nullopt);
    EXPECT_EQ(router_.take_large_reply("no-such-token"), std::nullopt);

    // One second short of its life, the second reply must still be there.
    loop_.advance(tez::bridge::kUnfetchedReplyLife - 1s);
    const auto second = router_.take_large_reply(tokens[1]);
    ASSERT_TRUE(second.has_value());

    auto got = send_call(call("plugin:test|echo", {{"t", big}}));
    ASSERT_TRUE(answered(got));
    const std::string token = got->texts.at(0).substr(1);
    // This reply was made after the clock had moved, so its life counts from then. Moving on by
    // exactly that life is enough, since advance also runs timers due at the current moment.
    loop_.advance(tez::bridge::kUnfetchedReplyLife);
    EXPECT_EQ(router_.take_large_reply(token), std::nullopt);
}

// Large calls sent faster than they are routed: each one past the bound on
// what waits is refused at once, and what was routed makes room again.
TEST(BridgeRouterBound, LargeCallsPastTheQueuedBoundAreRefusedAtOnce) {
    // Declared first so that it is destroyed last: the router below goes before the loop, the
    // plugins and the handlers it was given.
    TestLoop loop;
    std::vector<tez::bridge::Plugin> plugins{{"test", {}, [](PluginCall& c) {
                                                  const auto* b = std::get_if<Bytes>(&c.payload);
                                                  c.ok(b ? Json(b->size()) : c.args());
                                                  return true;
                                              }}};
    const tez::bridge::PermissionCheck allow = [](const std::string&, const std::string&)
        -> tez::Result<tez::bridge::CallScopes> { return tez::bridge::CallScopes{}; };
    const tez::bridge::InvokeHandler no_host_commands;
    tez::AppHandle app;
    // A call's body is its bytes as base64: `body` characters for `raw` bytes.
    const std::size_t body = tez::bridge::kOpenOnMainBytes * 4;
    // Base64 turns three bytes into four characters, so a length divisible by three encodes
    // without padding to exactly `body` characters.
    const Bytes raw(body / 4 * 3, 1);
    // Two waiting calls take 2 bodies of the 2.5 allowed, and a third would bring the total to 3.
    const std::size_t bound = body * 2 + body / 2;  // two wait, a third does not fit
    tez::bridge::Router router(loop.host(), {plugins, allow, no_host_commands, app, "main"}, kKey, std::nullopt,
                               bound);
    const auto send = [&](const std::string& c) {
        auto got = std::make_shared<Answers>();
        // receive returns true for a refused call as well, because the refusal is an answer to a
        // valid message.
        EXPECT_TRUE(router.receive(text_of(std::string(kKey) + "\n" + c), [got]() -> tez::bridge::Sink {
            return [got](const std::string& t) { got->texts.push_back(t); };
        }));
        return got;
    };
    // Builds the expected refusal from the bytes already waiting and the size of the new call,
    // both counted in base64 characters and not in raw bytes.
    const auto busy = [&](std::size_t waiting, std::size_t size) {
        return failure(fmt::format("bridge busy: large calls of {} bytes wait to be routed, and this one of {} bytes "
                                   "would pass the bound of {}; send it again once they are answered",
                                   waiting, size, bound));
    };

    // Nothing runs on the main thread meanwhile, so the first two still wait.
    auto first = send(bytes_call("plugin:test|echo", raw));
    auto second = send(bytes_call("plugin:test|echo", raw));
    auto third = send(bytes_call("plugin:test|echo", raw));
    auto small = send(call("plugin:test|echo", {{"n", 1}}));
    EXPECT_TRUE(first->texts.empty());
    EXPECT_TRUE(second->texts.empty());
    // The refusal is there although the loop has not run yet, so it was given within receive
    // itself.
    EXPECT_EQ(third->texts, std::vector<std::string>{busy(2 * body, body)});
    EXPECT_TRUE(small->texts.empty());  // small calls are not counted

    // Waits for all three at once; the refused call already has its answer and takes no part.
    ASSERT_TRUE(loop.run_until([&] { return !first->texts.empty() && !second->texts.empty() && !small->texts.empty(); }));
    EXPECT_EQ(first->texts, std::vector<std::string>{success(raw.size())});
    EXPECT_EQ(second->texts, std::vector<std::string>{success(raw.size())});
    EXPECT_EQ(small->texts, std::vector<std::string>{success({{"n", 1}})});

    // Routed calls leave the count: the same call now passes.
    auto again = send(bytes_call("plugin:test|echo", raw));
    ASSERT_TRUE(loop.run_until([&] { return !again->texts.empty(); }));
    EXPECT_EQ(again->texts, std::vector<std::string>{success(raw.size())});
    // One call over the bound alone is refused with nothing waiting.
    const Bytes huge(bound / 4 * 3 + 3, 2);
    auto over = send(bytes_call("plugin:test|echo", huge));
    EXPECT_EQ(over->texts, std::vector<std::string>{busy(0, tez::base64_encode(huge).size())});
    // The router above was given its own bound, so the constant is checked separately: 256 << 20
    // is 268435456 bytes, or 256 MiB.
    EXPECT_EQ(tez::bridge::kQueuedLargeBytes, std::size_t{256} << 20);
}

// Behind the isolation frame every call arrives sealed: it is opened (a large
// one on the bridge's thread) and then passes the once-only test in arrival order.
TEST(BridgeRouterSealed, SealedCallsAreOpenedThenAcceptedOnceInArrivalOrder) {
    TestLoop loop;
    std::vector<tez::bridge::Plugin> plugins{{"test", {}, [](PluginCall& c) {
                                                  c.ok(c.args());
                                                  return true;
                                              }}};
    const tez::bridge::PermissionCheck allow = [](const std::string&, const std::string&)
        -> tez::Result<tez::bridge::CallScopes> { return tez::bridge::CallScopes{}; };
    const tez::bridge::InvokeHandler no_host_commands;
    tez::AppHandle app;
    // Filled by the seal's second function through a reference, so it is declared before the
    // router and outlives it. It records each counter tested, including those turned down.
    std::vector<int> accepted;
    // The seal has two steps: the first opens a body and the second decides from the header
    // whether the call is new. The first touches no shared state, which matters because a large
    // body is opened on another thread.
    tez::bridge::Seal seal{[](const Json&, std::string_view body) -> tez::Result<tez::Payload> {
                               if (body == "broken") return tez::err("not sealed by the frame");
                               return tez::Payload(Json{{"size", body.size()}});
                           },
                           [&accepted](const Json& header) -> tez::Status {
                               const int counter = header["counter"].get<int>();
                               // Looked up before the counter is added; the other way round, every
                               // call would find itself and count as replayed.
                               const bool again = std::ranges::find(accepted, counter) != accepted.end();
                               accepted.push_back(counter);
                               if (again) return tez::err("replayed");
                               return {};
                           }};
    tez::bridge::Router router(loop.host(), {plugins, allow, no_host_commands, app, "main"}, kKey, std::move(seal));

    const auto sealed = [](int counter, const std::string& body) {
        return std::string(kKey) + "\n" + Json{{"cmd", "plugin:test|echo"}, {"counter", counter}}.dump() + "\n" + body;
    };
    const std::string large(tez::bridge::kOpenOnMainBytes + 1, 'A');
    // The large call comes first and takes the slower way, so counter 2 would be tested before 1
    // if order were lost. The third message reuses counter 1 with a different body, which shows
    // that the header alone decides. The fourth has a new counter but cannot be opened.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {sealed(1, large), success({{"size", large.size()}})},
        {sealed(2, "small"), success({{"size", 5}})},
        {sealed(1, "again"), failure("replayed")},
        {sealed(3, "broken"), failure("not sealed by the frame")},
    };
    std::vector<std::shared_ptr<Answers>> answers;
    // All four are sent before the loop runs, so the later ones arrive while the large one may
    // still be opening.
    for (const auto& [message, _] : cases) {
        auto got = std::make_shared<Answers>();
        EXPECT_TRUE(router.receive(text_of(message), [got]() -> tez::bridge::Sink {
            return [got](const std::string& t) { got->texts.push_back(t); };
        }));
        answers.push_back(got);
    }
    ASSERT_TRUE(loop.run_until([&] { return std::ranges::all_of(answers, [](auto& a) { return !a->texts.empty(); }); }));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i]->texts, std::vector<std::string>{cases[i].second}) << i;
    // Counter 1 appears twice because the replay was tested and then refused; 3 is absent because
    // opening failed first.
    EXPECT_EQ(accepted, (std::vector<int>{1, 2, 1}));  // one that could not be opened is not tested
}

}  // namespace
