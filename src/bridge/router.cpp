// The bridge's routing: messages in arrival order, batches and late replies, large replies, routing.
#include "bridge/router.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "log/log.hpp"
#include "permissions/isolation.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"

namespace tez::bridge {
namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bytes of text and binary a value holds, counted until `limit` is passed:
// enough to tell a large reply from a small one without writing it out. A large
// text is counted whole, so for the usual large reply (one text, or an object
// holding one) the count is also its size.
std::size_t payload_bytes(const Json& j, std::size_t limit) {
    if (j.is_string()) return j.get_ref<const std::string&>().size();
    if (j.is_binary()) return j.get_binary().size();
    std::size_t n = 0;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end() && n <= limit; ++it) n += it.key().size() + payload_bytes(*it, limit - n);
    } else if (j.is_array()) {
        for (auto it = j.begin(); it != j.end() && n <= limit; ++it) n += payload_bytes(*it, limit - n);
    }
    return n;
}

// `dump` into a text reserved for about `hint` bytes, so that a large reply is
// not copied each time its text outgrows its buffer (a short hint only means
// the text grows as `dump`'s would).
std::string dump_sized(const Json& j, std::size_t hint) {
    std::string out;
    out.reserve(hint + hint / 8 + 64);
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(j, false, false, 0);
    return out;
}

// After large calls, the allocator's freed pages go back to the system this much later.
constexpr std::chrono::milliseconds kTrimDelay{500};

// Runs a command's handler. One that throws is answered like one that failed,
// one that does not know the command as not found; a reply it already sent
// stands (a sender answers once).
void run_handler(const std::string& name, const ReplySender& reply, const std::function<bool()>& handle) {
    bool handled = false;
    if (auto thrown = rt::guarded(name, [&] { handled = handle(); }))
        return reply(CommandReply::failure(command_threw(name, *thrown)));
    if (!handled) reply(CommandReply::failure(command_not_found(name)));
}

}  // namespace

// One message from the page, from its arrival until it is routed. Messages are
// routed in the order they arrived, whichever thread opened them.
struct Router::Inbound {
    MessageText text{nullptr, nullptr};  // "{invoke key}\n{header}[\n{body}]"
    std::string sent;                    // "{header}[\n{body}]" of one call taken out of a batch
    Json header;
    std::string_view body;
    std::string name;
    ReplySender reply;
    std::optional<Result<Payload>> opened;
    std::atomic<bool> done{false};
    bool large = false;
    std::size_t queued = 0;  // counted in queued_large_ until routed
    std::function<void()> routed;  // a call of a batch tells the batch
};

// Several small calls in one message: "*", then "{header}\n{body}" for each.
// Each is routed as if it had come alone; once all are routed the message is
// answered with one line per call, in call order: its reply, or "#{token}" for
// a call still running, whose reply the relay then claims under that token.
struct Router::Batch {
    Sink reply;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::uint64_t> tokens;
    std::size_t unrouted = 0;
    bool answered = false;
};

// Parses "{header}[\n{body}]" into the call; false when it is not a call.
bool Router::parse_call(Inbound& in, std::string_view message) {
    const auto header_end = message.find('\n');
    auto header = json_text::parse_bounded(message.substr(0, header_end));
    if (!header || !header->is_object() || !header->contains("cmd") || !(*header)["cmd"].is_string()) return false;
    in.header = std::move(*header);
    if (header_end != std::string_view::npos) in.body = message.substr(header_end + 1);
    in.name = in.header["cmd"].get<std::string>();
    return true;
}

Router::Router(Host host, Routes routes, std::string invoke_key, std::optional<Seal> seal,
               std::size_t queued_large_bytes)
    : host_(std::move(host)),
      routes_(std::move(routes)),
      invoke_key_(std::move(invoke_key)),
      seal_(std::move(seal)),
      queued_large_bound_(queued_large_bytes) {}

Router::~Router() = default;

// A router without a key admits nothing.
bool Router::key_matches(std::string_view got) const { return isolation::invoke_key_matches(invoke_key_, got); }

bool Router::receive(MessageText owned, const std::function<Sink()>& keep_reply) {
    auto in = std::make_shared<Inbound>();
    in->text = std::move(owned);
    const std::string_view text(in->text.get());
    // The relay's claim of a batched call's late reply: "{invoke key}#{token}".
    const std::string& key = invoke_key_;
    if (text.size() > key.size() && text[key.size()] == '#' && key_matches(text.substr(0, key.size()))) {
        claim_late(text.substr(key.size() + 1), keep_reply());
        return true;
    }
    // "{invoke key}\n{header}[\n{body}]"; a message without the key gets no answer.
    const auto key_end = text.find('\n');
    if (key_end == std::string_view::npos || !key_matches(text.substr(0, key_end))) return false;
    const std::string_view message = text.substr(key_end + 1);
    if (message.size() > isolation::kMaxMessageBytes) {
        make_sender(keep_reply())(CommandReply::failure(isolation::message_too_large(message.size())));
        return true;
    }
    if (message.starts_with("*\n")) return enqueue_batch(message.substr(2), keep_reply());
    if (!parse_call(*in, message)) return false;
    in->reply = make_sender(keep_reply());
    enqueue(std::move(in));
    return true;
}

// Makes a sender that hands exactly one reply's text to `sink` on the main
// thread, whatever thread calls it. A large reply is held for the relay to
// fetch, and the sink gets "@{token}".
ReplySender Router::make_sender(std::function<void(std::string)> sink) {
    struct State {
        std::atomic<bool> used{false};
        std::function<void(std::string)> sink;
        std::function<void(std::function<void()>)> post_main;
        ~State() {
            // A call left without reply ends as "no reply" rather than hanging the page.
            if (used.load()) return;
            post_main([sink = std::move(sink)] { sink(dump(Json{{"ok", false}, {"error", "no reply"}})); });
        }
    };
    auto st = std::make_shared<State>();
    st->sink = std::move(sink);
    st->post_main = host_.post_main;
    // `counted`: the value's payload_bytes up to kLargeReplyBytes, counted once per reply.
    auto deliver = [this, st](CommandReply r, std::size_t counted) {
        Json out = r.ok ? Json{{"ok", true}, {"value", std::move(r.value)}} : Json{{"ok", false}, {"error", std::move(r.value)}};
        std::string text = counted > kLargeReplyBytes ? dump_sized(out, counted) : dump(out);
        const bool large = text.size() > kLargeReplyBytes;
        host_.post_main([this, st, text = std::move(text), large]() mutable {
            if (large) {
                // The relay fetches it under this token.
                auto token = hold_large_reply(std::move(text));
                text = token ? "@" + *token : dump(Json{{"ok", false}, {"error", "the reply could not be held"}});
            }
            auto sink = std::move(st->sink);
            sink(std::move(text));
            if (large) schedule_trim();
        });
    };
    return [this, st, deliver](CommandReply r) {
        if (st->used.exchange(true)) return;
        // A large reply is written out off the main thread, so the window does not wait for it.
        const std::size_t counted = payload_bytes(r.value, kLargeReplyBytes);
        if (counted > kLargeReplyBytes && host_.on_main()) {
            rt::submit_blocking([deliver, r = std::move(r), counted]() mutable { deliver(std::move(r), counted); });
            return;
        }
        deliver(std::move(r), counted);
    };
}

Result<Payload> Router::open(const Inbound& in) const {
    // Every call passes the isolation frame; its arguments arrive encrypted.
    if (seal_) return seal_->open(in.header, in.body);
    if (in.header.contains("bytes")) {
        auto b = base64_decode(std::string(in.body));
        if (!b) return err(std::string("invalid bytes payload"));
        return Payload(std::move(*b));
    }
    return Payload(in.header.contains("payload") ? in.header["payload"] : Json::object());
}

void Router::drain_inbox() {
    while (!inbox_.empty() && inbox_.front()->done.load(std::memory_order_acquire)) {
        auto in = std::move(inbox_.front());
        inbox_.pop_front();
        queued_large_ -= in->queued;
        Result<Payload>& opened = *in->opened;
        if (opened && seal_) {
            if (auto once = seal_->accept(in->header); !once) opened = err(once.error());
        }
        if (!opened) {
            in->reply(CommandReply::failure(opened.error()));
        } else {
            route(std::move(in->name), std::move(*opened), std::move(in->reply), in->large);
            if (in->large) schedule_trim();
        }
        if (in->routed) in->routed();
    }
}

Router::MessageOpener::~MessageOpener() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Router::MessageOpener::push(std::shared_ptr<Inbound> in) {
    {
        std::lock_guard lock(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queue_.push_back(std::move(in));
    }
    cv_.notify_one();
}

void Router::MessageOpener::run() {
    for (;;) {
        std::shared_ptr<Inbound> in;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            in = std::move(queue_.front());
            queue_.pop_front();
        }
        in->opened = router_.open(*in);
        in->text.reset();  // the decoded payload holds what is still needed
        std::string().swap(in->sent);
        in->body = {};
        in->done.store(true, std::memory_order_release);
        in.reset();
        router_.host_.post_main([router = &router_] { router->drain_inbox(); });
    }
}

// Large calls leave freed pages in the allocator's arenas; hand them back to the
// system once the calls are over.
void Router::schedule_trim() {
    // The allocator is the process's: one trim pending for all routers.
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    host_.post_main_after(kTrimDelay, [] {
        rt::submit_blocking([] {
            pending.store(false);
            malloc_trim(0);
        });
    });
}

// Routes a parsed call in arrival order, opening it here or, when it is large
// or others wait before it, on the bridge's worker.
void Router::enqueue(std::shared_ptr<Inbound> in) {
    in->large = in->body.size() > kOpenOnMainBytes;
    if (in->large) {
        // Refused before it waits, so the message's text goes at once.
        const std::size_t size = in->body.size();
        if (size > queued_large_bound_ - queued_large_) {
            in->reply(CommandReply::failure(
                fmt::format("bridge busy: large calls of {} bytes wait to be routed, and this one of {} bytes "
                            "would pass the bound of {}; send it again once they are answered",
                            queued_large_, size, queued_large_bound_)));
            return;
        }
        in->queued = size;
        queued_large_ += size;
    }
    const bool first = inbox_.empty();
    inbox_.push_back(in);
    if (in->large || !first) {
        opener_.push(std::move(in));
        return;
    }
    in->opened = open(*in);
    in->done.store(true, std::memory_order_release);
    drain_inbox();
}

void Router::late_reply(std::uint64_t token, std::string text) {
    auto it = late_.find(token);
    if (it == late_.end()) return;  // the page that made the call is gone
    if (it->second.claim) {
        it->second.claim(text);
        late_.erase(it);
    } else {
        it->second.text = std::move(text);
    }
}

void Router::claim_late(std::string_view token, Sink claim) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    auto it = ec == std::errc() && end == token.data() + token.size() ? late_.find(n) : late_.end();
    if (it == late_.end()) return claim(dump(Json{{"ok", false}, {"error", "bridge call not found"}}));
    if (it->second.text) {
        claim(*it->second.text);
        late_.erase(it);
    } else {
        it->second.claim = std::move(claim);
    }
}

void Router::forget_late_replies() { late_.clear(); }

void Router::answer_batch(Batch& batch) {
    batch.answered = true;
    std::string out;
    for (std::size_t i = 0; i < batch.texts.size(); ++i) {
        if (i > 0) out += '\n';
        if (batch.texts[i]) {
            out += *batch.texts[i];
        } else {
            batch.tokens[i] = next_late_++;
            late_.emplace(batch.tokens[i], LateReply{});
            out += '#' + std::to_string(batch.tokens[i]);
        }
    }
    batch.texts.clear();
    batch.reply(out);
}

bool Router::enqueue_batch(std::string_view calls, Sink reply) {
    // Counted before anything is built for it: the relay sends no longer
    // batch, so only a message made around it could be one.
    const std::size_t count = (static_cast<std::size_t>(std::ranges::count(calls, '\n')) + 1) / 2;
    if (count > isolation::kMaxBatchCalls) {
        reply(dump(Json{{"ok", false}, {"error", isolation::batch_too_large(count)}}));
        return true;
    }
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const auto nl = calls.find('\n', at);
        lines.push_back(calls.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (lines.size() % 2 != 0) return false;
    std::vector<std::shared_ptr<Inbound>> ins;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        auto in = std::make_shared<Inbound>();
        in->sent.reserve(lines[i].size() + 1 + lines[i + 1].size());
        in->sent.append(lines[i]).append(1, '\n').append(lines[i + 1]);
        if (!parse_call(*in, in->sent)) return false;
        ins.push_back(std::move(in));
    }
    auto batch = std::make_shared<Batch>();
    batch->reply = std::move(reply);
    batch->texts.resize(ins.size());
    batch->tokens.resize(ins.size());
    batch->unrouted = ins.size();
    for (std::size_t i = 0; i < ins.size(); ++i) {
        ins[i]->reply = make_sender([this, batch, i](std::string text) {
            if (batch->answered) return late_reply(batch->tokens[i], std::move(text));
            batch->texts[i] = std::move(text);
        });
        ins[i]->routed = [this, batch] {
            if (--batch->unrouted == 0) answer_batch(*batch);
        };
    }
    for (auto& in : ins) enqueue(std::move(in));
    return true;
}

// Holds a large reply until the relay fetches it; its token, or nothing when
// no token could be drawn.
std::optional<std::string> Router::hold_large_reply(std::string text) {
    auto token = isolation::random_uuid();
    if (!token) {
        log::error("helper", "bridge: {}", token.error());
        return std::nullopt;
    }
    large_replies_.insert_or_assign(*token, std::move(text));
    host_.post_main_after(kUnfetchedReplyLife, [this, token = *token] { large_replies_.erase(token); });
    return *token;
}

std::optional<std::string> Router::take_large_reply(std::string_view token) {
    auto it = large_replies_.find(token);
    if (it == large_replies_.end()) return std::nullopt;
    std::string text = std::move(it->second);
    large_replies_.erase(it);
    return text;
}

const Plugin* Router::find_plugin(const std::string& name) const {
    for (const auto& p : routes_.plugins)
        if (p.name == name) return &p;
    return nullptr;
}

void Router::route(std::string name, Payload payload, ReplySender reply, bool large) {
    if (name.rfind("plugin:", 0) == 0) {
        const auto bar = name.find('|');
        if (bar == std::string::npos) return reply(CommandReply::failure(command_not_found(name)));
        PluginCall call;
        call.plugin = name.substr(7, bar - 7);
        call.command = name.substr(bar + 1);
        call.window = routes_.window;
        if (!routes_.permission_check) return reply(CommandReply::failure("Command " + name + " not allowed by ACL"));
        auto scopes = routes_.permission_check(name, call.window);
        if (!scopes) return reply(CommandReply::failure(scopes.error()));
        call.scopes = std::move(*scopes);
        call.payload = std::move(payload);
        call.reply = reply;
        const Plugin* p = find_plugin(call.plugin);
        if (p != nullptr && p->handle && p->any_thread && large) {
            // Work on a large payload would hold the window meanwhile.
            rt::spawn([handle = p->handle, call = std::move(call), name]() mutable {
                run_handler(name, call.reply, [&] { return handle(call); });
            });
            return;
        }
        return run_handler(name, reply, [&] { return p != nullptr && p->handle && p->handle(call); });
    }
    const std::string command = name;
    CommandRequest req{std::move(name), std::move(payload), &routes_.app, reply};
    run_handler(command, reply, [&] { return routes_.invoke && routes_.invoke(std::move(req)); });
}

const Json& PluginCall::args() const {
    static const Json empty = Json::object();
    if (const Json* j = std::get_if<Json>(&payload); j != nullptr && j->is_object()) return *j;
    return empty;
}

}  // namespace tez::bridge
