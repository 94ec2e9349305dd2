#pragma once
// The bridge's routing, apart from the web view that carries its messages: the
// page's messages in arrival order (large ones opened on a thread of their
// own), batches and the late replies of their calls, large replies fetched by
// token, and routing to the plugins and the host commands. Main thread only
// unless a comment says otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/plugin.hpp"
#include "base/app_handle.hpp"

namespace tez::bridge {

// Answers one page message with a text. Main thread only.
using Sink = std::function<void(const std::string&)>;

// A message's text as the web view handed it over, freed by its own function.
using MessageText = std::unique_ptr<char, void (*)(void*)>;

// Replies longer than this are written on a worker, and a text this long goes
// to the page by a fetch under a token rather than in the message's reply.
inline constexpr std::size_t kLargeReplyBytes = 64 * 1024;

// A message whose body is at most this long is opened on the main thread at
// once; a longer one on the bridge's worker, so the window never waits while a
// large payload is decoded and decrypted.
inline constexpr std::size_t kOpenOnMainBytes = 64 * 1024;

// The relay's bound on one message of several calls; a call longer than this
// goes alone.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// What the large calls waiting to be routed may hold in all (their message
// texts, then what was opened of them): a page that sends them faster than
// they are routed gets a refusal for each call past it, not a host that grows
// until the system ends it.
inline constexpr std::size_t kQueuedLargeBytes = std::size_t{256} << 20;

// A large reply not fetched within this time (the page went away between the
// two steps) is dropped.
inline constexpr std::chrono::seconds kUnfetchedReplyLife{60};

// What the router needs of the thread that runs it.
struct Host {
    // Runs `fn` on the main thread: at once when called there, else later. Any thread.
    std::function<void(std::function<void()>)> post_main;
    // Runs `fn` on the main thread once `delay` has passed.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> post_main_after;
    // True on the main thread.
    std::function<bool()> on_main;
};

// Where calls go. The shell owns all of it, and it outlives the router.
struct Routes {
    // The live table: a plugin added after start is routed too.
    const std::vector<Plugin>& plugins;
    const PermissionCheck& permission_check;  // unset: every plugin command is refused
    const InvokeHandler& invoke;
    AppHandle& app;
    std::string window;  // the label plugin calls carry
};

// Set when every call passes the isolation frame: its arguments arrive sealed.
struct Seal {
    // The arguments of a message, opened. Any thread.
    std::function<Result<Payload>(const Json& header, std::string_view body)> open;
    // The once-only test, in arrival order.
    std::function<Status(const Json& header)> accept;
};

class Router {
public:
    // `queued_large_bytes`: the bound above; tests pass a smaller one.
    Router(Host host, Routes routes, std::string invoke_key, std::optional<Seal> seal = std::nullopt,
           std::size_t queued_large_bytes = kQueuedLargeBytes);
    // Waits for the message being opened, if any; calls not yet routed end as "no reply".
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // One message from the page: "{invoke key}\n{header}[\n{body}]", a batch
    // "{invoke key}\n*\n" and "{header}\n{body}" per call, or the claim of a
    // batched call's late reply "{invoke key}#{token}". `keep_reply` keeps the
    // message's reply for an answer; it is called only for a message that will be
    // answered. False when the message gets no answer (no key, not a call).
    bool receive(MessageText text, const std::function<Sink()>& keep_reply);

    // The page went away: its unclaimed late replies, and its claims, are dropped.
    void forget_late_replies();

    // The large reply held under `token`, once.
    std::optional<std::string> take_large_reply(std::string_view token);

    [[nodiscard]] bool key_matches(std::string_view got) const;

private:
    struct Inbound;
    struct Batch;

    // Opens large messages one after another, in arrival order, on a thread of its own.
    class MessageOpener {
    public:
        explicit MessageOpener(Router& router) : router_(router) {}
        ~MessageOpener();
        MessageOpener(const MessageOpener&) = delete;
        MessageOpener& operator=(const MessageOpener&) = delete;
        void push(std::shared_ptr<Inbound> in);

    private:
        void run();
        Router& router_;
        std::mutex mu_;
        std::condition_variable cv_;
        std::deque<std::shared_ptr<Inbound>> queue_;
        bool stopping_ = false;
        std::thread thread_;
    };

    // A batched call's reply that came after its batch was answered, or the
    // relay's claim waiting for it.
    struct LateReply {
        std::optional<std::string> text;
        Sink claim;
    };

    static bool parse_call(Inbound& in, std::string_view message);
    ReplySender make_sender(std::function<void(std::string)> sink);
    Result<Payload> open(const Inbound& in) const;
    void enqueue(std::shared_ptr<Inbound> in);
    void drain_inbox();
    bool enqueue_batch(std::string_view calls, Sink reply);
    void answer_batch(Batch& batch);
    void late_reply(std::uint64_t token, std::string text);
    void claim_late(std::string_view token, Sink claim);
    std::optional<std::string> hold_large_reply(std::string text);
    void schedule_trim();
    void route(std::string name, Payload payload, ReplySender reply, bool large);
    const Plugin* find_plugin(const std::string& name) const;

    Host host_;
    Routes routes_;
    std::string invoke_key_;
    std::optional<Seal> seal_;

    // Messages from their arrival until they are routed, in arrival order.
    std::deque<std::shared_ptr<Inbound>> inbox_;
    std::map<std::uint64_t, LateReply> late_;
    std::uint64_t next_late_ = 1;
    std::map<std::string, std::string, std::less<>> large_replies_;
    // The bytes of the large calls in `inbox_`, and their bound.
    std::size_t queued_large_ = 0;
    std::size_t queued_large_bound_;
    // Last: its thread ends before the state it reaches goes.
    MessageOpener opener_{*this};
};

}  // namespace tez::bridge
