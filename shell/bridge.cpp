// The bridge: the page's messages (large ones opened on the opener thread), batches and late replies, and routing.
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "permissions/isolation.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/held_reply.hpp"
#include "shell/isolation_frame.hpp"
#include "shell/native.hpp"
#include "shell/shell_state.hpp"
#include "util/base64.hpp"
#include "util/c_ptr.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace tez::shell {
using namespace detail;
namespace {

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

// Replies longer than this are written on a worker and give their memory back afterwards.
constexpr std::size_t kLargeReplyBytes = 64 * 1024;

void schedule_trim();

// A script message's reply, held until it is answered; one dropped unanswered
// ends the page's promise with "no reply".
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* jsc;
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    ~HeldReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = jsc;
        rt::post_main([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // Main thread only.
    void answer(const std::string& text) const {
        JSCValue* v = jsc_value_new_string(jsc, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// Makes a sender that hands exactly one reply's text to `sink` on the main
// thread, whatever thread calls it. A large reply is held for the relay to
// fetch, and the sink gets "@{token}".
ReplySender make_sender(std::function<void(std::string)> sink) {
    struct State {
        std::atomic<bool> used{false};
        std::function<void(std::string)> sink;
        ~State() {
            // A call left without reply ends as "no reply" rather than hanging the page.
            if (used.load()) return;
            rt::post_main([sink = std::move(sink)] { sink(dump(Json{{"ok", false}, {"error", "no reply"}})); });
        }
    };
    auto st = std::make_shared<State>();
    st->sink = std::move(sink);
    // `held`: the value's payload_bytes up to kLargeReplyBytes, counted once per reply.
    auto deliver = [st](CommandReply r, std::size_t held) {
        Json out = r.ok ? Json{{"ok", true}, {"value", std::move(r.value)}} : Json{{"ok", false}, {"error", std::move(r.value)}};
        std::string text = held > kLargeReplyBytes ? dump_sized(out, held) : dump(out);
        const bool large = text.size() > kLargeReplyBytes;
        rt::post_main([st, text = std::move(text), large]() mutable {
            if (large) {
                // The relay fetches it under this token.
                auto token = held_reply::hold(std::move(text));
                text = token ? "@" + *token : dump(Json{{"ok", false}, {"error", "the reply could not be held"}});
            }
            auto sink = std::move(st->sink);
            sink(std::move(text));
            if (large) schedule_trim();
        });
    };
    return [st, deliver](CommandReply r) {
        if (st->used.exchange(true)) return;
        // A large reply is written out off the main thread, so the window does not wait for it.
        const std::size_t held = payload_bytes(r.value, kLargeReplyBytes);
        if (held > kLargeReplyBytes && g_main_context_is_owner(g_main_context_default())) {
            rt::submit_blocking([deliver, r = std::move(r), held]() mutable { deliver(std::move(r), held); });
            return;
        }
        deliver(std::move(r), held);
    };
}

// A sender that answers one script message.
ReplySender make_sender(WebKitScriptMessageReply* reply, JSCContext* jsc) {
    auto held = std::make_shared<HeldReply>(reply, jsc);
    return make_sender([held](std::string text) { held->answer(text); });
}

void route(std::string name, Payload payload, ReplySender reply, bool large = false);

// A message whose body is at most this long is opened on the main thread at
// once; a longer one on the bridge's worker, so the window never waits while a
// large payload is decoded and decrypted.
constexpr std::size_t kOpenOnMainBytes = 64 * 1024;

// One message from the page, from its arrival until it is routed. Messages are
// routed in the order they arrived, whichever thread opened them.
struct Inbound {
    CPtr<char, g_free> text;  // "{invoke key}\n{header}[\n{body}]"
    std::string sent;         // "{header}[\n{body}]" of one call taken out of a batch
    Json header;
    std::string_view body;
    std::string name;
    ReplySender reply;
    std::optional<Result<Payload>> opened;
    std::atomic<bool> done{false};
    bool large = false;
    std::function<void()> routed;  // a call of a batch tells the batch
};

Result<Payload> open_inbound(const Inbound& in) {
    if (!g_shell->ctx.isolation.scheme.empty()) {
        // Every call passes the isolation frame; its arguments arrive encrypted.
        return open_isolated_message(in.header, in.body, g_shell->ctx.isolation);
    }
    if (in.header.contains("bytes")) {
        auto b = base64_decode(std::string(in.body));
        if (!b) return err(std::string("invalid bytes payload"));
        return Payload(std::move(*b));
    }
    return Payload(in.header.contains("payload") ? in.header["payload"] : Json::object());
}

// Main thread only.
std::deque<std::shared_ptr<Inbound>> g_inbox;

void drain_inbox() {
    while (!g_inbox.empty() && g_inbox.front()->done.load(std::memory_order_acquire)) {
        auto in = std::move(g_inbox.front());
        g_inbox.pop_front();
        Result<Payload>& opened = *in->opened;
        if (opened && !g_shell->ctx.isolation.scheme.empty()) {
            if (auto once = accept_isolated_message(in->header); !once) opened = err(once.error());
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

// The bridge's worker: opens large messages one after another, in arrival order.
class Opener {
public:
    void push(std::shared_ptr<Inbound> in) {
        {
            std::lock_guard lock(mu_);
            if (!started_) std::thread([this] { run(); }).detach();
            started_ = true;
            queue_.push_back(std::move(in));
        }
        cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::shared_ptr<Inbound> in;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                in = std::move(queue_.front());
                queue_.pop_front();
            }
            in->opened = open_inbound(*in);
            in->text.reset();  // the decoded payload holds what is still needed
            std::string().swap(in->sent);
            in->body = {};
            in->done.store(true, std::memory_order_release);
            in.reset();
            rt::post_main(drain_inbox);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Inbound>> queue_;
    bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
Opener& opener() {
    static auto* o = new Opener();
    return *o;
}

// Large calls leave freed pages in the allocator's arenas; hand them back to the
// system once the calls are over.
void schedule_trim() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    g_timeout_add(
        500,
        [](gpointer) -> gboolean {
            rt::submit_blocking([] {
                pending.store(false);
                malloc_trim(0);
            });
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// Main thread only: routes a parsed call in arrival order, opening it here or,
// when it is large or others wait before it, on the bridge's worker.
void enqueue(std::shared_ptr<Inbound> in) {
    in->large = in->body.size() > kOpenOnMainBytes;
    const bool first = g_inbox.empty();
    g_inbox.push_back(in);
    if (in->large || !first) {
        opener().push(std::move(in));
        return;
    }
    in->opened = open_inbound(*in);
    in->done.store(true, std::memory_order_release);
    drain_inbox();
}

// Parses "{header}[\n{body}]" into the call; false when it is not a call.
bool parse_call(Inbound& in, std::string_view message) {
    const auto header_end = message.find('\n');
    auto header = json_text::parse_bounded(message.substr(0, header_end));
    if (!header || !header->is_object() || !header->contains("cmd") || !(*header)["cmd"].is_string()) return false;
    in.header = std::move(*header);
    if (header_end != std::string_view::npos) in.body = message.substr(header_end + 1);
    in.name = in.header["cmd"].get<std::string>();
    return true;
}

// Replies of batched calls that were still running when their batch was
// answered, by token: the reply, or the relay's claim waiting for it. Main thread only.
struct Late {
    std::optional<std::string> text;
    std::shared_ptr<HeldReply> claim;
};
std::map<std::uint64_t, Late> g_late;
std::uint64_t g_next_late = 1;

void late_reply(std::uint64_t token, std::string text) {
    auto it = g_late.find(token);
    if (it == g_late.end()) return;  // the page that made the call is gone
    if (it->second.claim) {
        it->second.claim->answer(text);
        g_late.erase(it);
    } else {
        it->second.text = std::move(text);
    }
}

void claim_late(std::string_view token, std::shared_ptr<HeldReply> claim) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    auto it = ec == std::errc() && end == token.data() + token.size() ? g_late.find(n) : g_late.end();
    if (it == g_late.end()) return claim->answer(dump(Json{{"ok", false}, {"error", "bridge call not found"}}));
    if (it->second.text) {
        claim->answer(*it->second.text);
        g_late.erase(it);
    } else {
        it->second.claim = std::move(claim);
    }
}

// The relay's bound on one message of several calls; a call longer than this
// goes alone.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Several small calls in one message: "*", then "{header}\n{body}" for each.
// Each is routed as if it had come alone; once all are routed the message is
// answered with one line per call, in call order: its reply, or "#{token}" for
// a call still running, whose reply the relay then claims under that token.
struct Batch {
    std::shared_ptr<HeldReply> reply;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::uint64_t> tokens;
    std::size_t unrouted = 0;
    bool answered = false;

    void answer() {
        answered = true;
        std::string out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) out += '\n';
            if (texts[i]) {
                out += *texts[i];
            } else {
                tokens[i] = g_next_late++;
                g_late.emplace(tokens[i], Late{});
                out += '#' + std::to_string(tokens[i]);
            }
        }
        texts.clear();
        reply->answer(out);
    }
};

bool enqueue_batch(std::string_view calls, std::shared_ptr<HeldReply> reply) {
    // Counted before anything is built for it. The relay sends no longer
    // batch; only a message made around the relay could be one.
    const std::size_t count = (static_cast<std::size_t>(std::ranges::count(calls, '\n')) + 1) / 2;
    if (count > isolation::kMaxBatchCalls) {
        reply->answer(dump(Json{{"ok", false}, {"error", isolation::batch_too_large(count)}}));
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
        ins[i]->reply = make_sender([batch, i](std::string text) {
            if (batch->answered) return late_reply(batch->tokens[i], std::move(text));
            batch->texts[i] = std::move(text);
        });
        ins[i]->routed = [batch] {
            if (--batch->unrouted == 0) batch->answer();
        };
    }
    for (auto& in : ins) enqueue(std::move(in));
    return true;
}

Plugin* find_plugin(const std::string& name) {
    for (auto& p : g_shell->builder.plugins)
        if (p.name == name) return &p;
    return nullptr;
}

void route(std::string name, Payload payload, ReplySender reply, bool large) {
    auto& s = *g_shell;
    const std::string not_found = command_not_found(name);
    if (name.rfind("plugin:", 0) == 0) {
        const auto bar = name.find('|');
        if (bar == std::string::npos) return reply(CommandReply::failure(not_found));
        PluginCall call;
        call.plugin = name.substr(7, bar - 7);
        call.command = name.substr(bar + 1);
        call.window = s.ctx.window.label;
        if (!s.builder.permission_check) return reply(CommandReply::failure("Command " + name + " not allowed by ACL"));
        auto scopes = s.builder.permission_check(name, call.window);
        if (!scopes) return reply(CommandReply::failure(scopes.error()));
        call.scopes = std::move(*scopes);
        call.payload = std::move(payload);
        call.reply = reply;
        Plugin* p = find_plugin(call.plugin);
        if (p != nullptr && p->handle && p->any_thread && large) {
            // Work on a large payload would hold the window meanwhile.
            rt::spawn([handle = p->handle, call = std::move(call), not_found, name]() mutable {
                bool handled = true;
                if (auto thrown = rt::guarded(name, [&] { handled = handle(call); }))
                    call.reply(CommandReply::failure(command_threw(name, *thrown)));
                else if (!handled)
                    call.fail(not_found);
            });
            return;
        }
        bool handled = false;
        // A handler that throws is answered like one that failed; a reply it
        // already sent stands (a sender answers once).
        if (auto thrown = rt::guarded(name, [&] { handled = p != nullptr && p->handle && p->handle(call); }))
            return reply(CommandReply::failure(command_threw(name, *thrown)));
        if (!handled) reply(CommandReply::failure(not_found));
        return;
    }
    CommandRequest req{std::move(name), std::move(payload), &s.app, reply};
    bool handled = false;
    const std::string command = req.name;
    if (auto thrown = rt::guarded(command, [&] { handled = s.builder.invoke_handler && s.builder.invoke_handler(std::move(req)); }))
        return reply(CommandReply::failure(command_threw(command, *thrown)));
    if (!handled) reply(CommandReply::failure(not_found));
}

}  // namespace

namespace detail {

bool from_own_page() {
    return uri_in_origin(webkit_web_view_get_uri(g_shell->view), kPageOrigin);
}

// A shell without a key admits nothing.
bool key_matches(std::string_view got) { return isolation::invoke_key_matches(g_shell->ctx.invoke_key, got); }

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!from_own_page() || !jsc_value_is_string(value)) return FALSE;  // no reply: the page's promise ends
    auto in = std::make_shared<Inbound>();
    in->text.reset(jsc_value_to_string(value));
    const std::string_view text(in->text.get());
    // The relay's claim of a batched call's late reply: "{invoke key}#{token}".
    const std::string& key = g_shell->ctx.invoke_key;
    if (text.size() > key.size() && text[key.size()] == '#' && key_matches(text.substr(0, key.size()))) {
        claim_late(text.substr(key.size() + 1), std::make_shared<HeldReply>(reply, jsc_value_get_context(value)));
        return TRUE;
    }
    // "{invoke key}\n{header}[\n{body}]"; a message without the key gets no answer.
    const auto key_end = text.find('\n');
    if (key_end == std::string_view::npos || !key_matches(text.substr(0, key_end))) return FALSE;
    const std::string_view message = text.substr(key_end + 1);
    if (message.size() > isolation::kMaxMessageBytes) {
        make_sender(reply, jsc_value_get_context(value))(CommandReply::failure(isolation::message_too_large(message.size())));
        return TRUE;
    }
    if (message.starts_with("*\n"))
        return enqueue_batch(message.substr(2), std::make_shared<HeldReply>(reply, jsc_value_get_context(value))) ? TRUE : FALSE;
    if (!parse_call(*in, message)) return FALSE;
    in->reply = make_sender(reply, jsc_value_get_context(value));
    enqueue(std::move(in));
    return TRUE;
}

void forget_late_replies() { g_late.clear(); }

std::string relay_source() {
    std::string relay = replace_all(scripts::relay, "@INVOKE_KEY@", g_shell->ctx.invoke_key);
    relay = replace_all(std::move(relay), "@MAX_MESSAGE@", std::to_string(isolation::kMaxMessageBytes));
    relay = replace_all(std::move(relay), "@BATCH_BYTES@", std::to_string(kBatchBytes));
    relay = replace_all(std::move(relay), "@BATCH_CALLS@", std::to_string(isolation::kMaxBatchCalls));
    return replace_all(std::move(relay), "@REPLY_URL@", std::string(kPageOrigin) + std::string(held_reply::kPath));
}

}  // namespace detail

const Json& PluginCall::args() const {
    static const Json empty = Json::object();
    if (const Json* j = std::get_if<Json>(&payload); j != nullptr && j->is_object()) return *j;
    return empty;
}

}  // namespace tez::shell
