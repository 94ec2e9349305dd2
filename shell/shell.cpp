#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "shell/guard.hpp"
#include "platform/bus.hpp"
#include "platform/handover.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/bulk.hpp"
#include "util/base64.hpp"
#include "util/c_ptr.hpp"
#include "util/glib_ptr.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "shell/isolation.hpp"
#include "shell/native.hpp"
#include "shell/plugins/opener_links.hpp"
#include "permissions/isolation.hpp"

namespace tez::shell {
namespace {

constexpr const char* kScheme = "tez";

struct Resource {
    const char* kind;
    std::shared_ptr<void> value;
    std::function<void()> on_close;
};

struct Shell {
    Builder builder;
    AppContext ctx;
    AppHandle app;
    std::vector<std::string> argv;
    GtkApplication* gapp = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_ctx = nullptr;
    bool iconified = false;
    // Web-process ends since the page last finished loading, and the pending reload and ping.
    unsigned crashes = 0;
    guint reload_source = 0;
    gint64 ping_sent_us = 0;  // monotonic time of the unanswered ping, 0 for none
    int exit_code = 0;
    std::optional<std::vector<std::string>> restart_args;
    // The program's path as started; an installed update replaces the file there.
    std::string exe_path;
    // The page's security policy, the same for every page of this run.
    std::string page_csp;
    // Test seam, only under --automation (TEZ_TEST_BLANK_PAGE).
    bool blank_page = false;

    // event name -> (event id -> channel id); main thread only
    std::map<std::string, std::map<std::uint32_t, std::uint64_t>> listeners;
    std::uint32_t next_event_id = 1;

    std::mutex res_mu;
    std::map<ResourceId, Resource> resources;
    ResourceId next_resource = 1;
};

Shell* g_shell = nullptr;
// The thread that runs GTK's loop; set once before it starts.
std::thread::id g_main_thread;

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

void fatal(const std::string& msg, int code = 101) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// ---- page assets ----

std::string csp_for(const AppContext& ctx) {
    std::string csp = ctx.csp;
    std::string scripts = "script-src 'self'";
    for (const auto& h : ctx.script_hashes) scripts += " " + h;
    for (const auto& h : ctx.isolation.script_hashes) scripts += " " + h;
    csp += "; " + scripts;
    if (!ctx.isolation.scheme.empty()) csp += "; frame-src " + ctx.isolation.scheme + ":";
    return isolation::add_policy_hashes(csp, ctx.isolation.style_hashes);
}

void respond(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const std::string& csp) {
    HeaderList headers{{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
    if (!csp.empty()) headers.emplace_back("Content-Security-Policy", csp);
    scheme_respond(req, body, mime, headers);
}

void fail_request(WebKitURISchemeRequest* req, const char* msg) { scheme_fail(req, msg); }

bool from_own_page();
bool key_matches(std::string_view got);

void serve_app_scheme(WebKitURISchemeRequest* req);

// A request that a throw left unanswered is failed, so the page's load or
// fetch ends instead of waiting.
void on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
    if (rt::guarded("page request", [&] { serve_app_scheme(req); })) fail_request(req, "internal error");
}

void serve_app_scheme(WebKitURISchemeRequest* req) {
    auto& s = *g_shell;
    if (!uri_in_origin(webkit_uri_scheme_request_get_uri(req), kPageOrigin)) {
        fail_request(req, "unknown origin");
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty()) path = "/";
    if (bulk::is_bulk_path(path)) {
        if (!from_own_page()) return fail_request(req, "unknown origin");
        bulk::serve(req, key_matches);
        return;
    }
    if (s.blank_page) {
        // Test seam, only under --automation: a page without the front end, so
        // tests of the host's commands and plugins meet no page start-up of its own.
        respond(req, "<!doctype html><html><head><meta charset=\"utf-8\"><title>Helper</title></head>"
                     "<body><h1 data-testid=\"product-name\">TEZ Helper</h1></body></html>",
                "text/html", s.page_csp);
        return;
    }
    const AssetTable& t = s.ctx.assets;
    std::string key = path;
    const PackedEntry* e = t.find(key);
    if (e == nullptr) {
        std::string base = path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string stem = base.size() > 1 && base.front() == '/' ? base.substr(1) : base;
        log::debug("helper", "Asset `{}` not found; fallback to {}.html", stem, stem);
        key = base + ".html";
        e = t.find(key);
        if (e == nullptr) {
            log::debug("helper", "Asset `{}` not found; fallback to {}/index.html", stem, stem);
            key = base + "/index.html";
            e = t.find(key);
        }
        if (e == nullptr) {
            log::debug("helper", "Asset `{}` not found; fallback to index.html", stem);
            key = "/index.html";
            e = t.find(key);
        }
    }
    if (e == nullptr) {
        fail_request(req, "asset not found");
        return;
    }
    auto body = t.read(*e);
    if (!body) {
        fail_request(req, "asset could not be decoded");
        return;
    }
    const bool html = key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0;
    respond(req, std::move(*body), mime_for_path(key), html ? s.page_csp : std::string());
}

// ---- bridge ----

bool from_own_page() {
    return uri_in_origin(webkit_web_view_get_uri(g_shell->view), kPageOrigin);
}

// A shell without a key admits nothing.
bool key_matches(std::string_view got) { return isolation::invoke_key_matches(g_shell->ctx.invoke_key, got); }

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
                auto token = bulk::hold_reply(std::move(text));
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

void event_listen(PluginCall& call) {
    const Json& a = call.args();
    if (!a.contains("event") || !a["event"].is_string()) return call.fail("missing event name");
    auto ch = a.contains("handler") ? parse_channel(a["handler"]) : std::nullopt;
    if (!ch) return call.fail("missing event handler");
    const std::uint32_t id = g_shell->next_event_id++;
    g_shell->listeners[a["event"].get<std::string>()][id] = *ch;
    call.ok(id);
}

void event_unlisten(PluginCall& call) {
    const Json& a = call.args();
    if (!a.contains("event") || !a["event"].is_string() || !a.contains("eventId") || !a["eventId"].is_number_unsigned())
        return call.fail("missing event or eventId");
    auto it = g_shell->listeners.find(a["event"].get<std::string>());
    if (it != g_shell->listeners.end()) it->second.erase(a["eventId"].get<std::uint32_t>());
    call.ok();
}

bool handle_event_plugin(PluginCall& call) {
    if (call.command == "listen") {
        event_listen(call);
    } else if (call.command == "unlisten") {
        event_unlisten(call);
    } else if (call.command == "emit" || call.command == "emit_to") {
        const Json& a = call.args();
        if (!a.contains("event") || !a["event"].is_string()) {
            call.fail("missing event name");
        } else {
            emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : Json());
            call.ok();
        }
    } else {
        return false;
    }
    return true;
}

Plugin* find_plugin(const std::string& name) {
    for (auto& p : g_shell->builder.plugins)
        if (p.name == name) return &p;
    return nullptr;
}

std::string command_threw(const std::string& name, const std::string& what) {
    return fmt::format("command {} failed: {}", name, what);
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

// ---- window ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    bool prevent = false;
    if (g_shell->builder.window_event)
        g_shell->builder.window_event(g_shell->ctx.window.label, WindowEvent::CloseRequested, prevent);
    return prevent ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer) {
    g_shell->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void close_all_resources();

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
    // A new document has no listeners, channels or resources yet; end the old page's,
    // so a watch never sends to a channel id the new page hands out again.
    if (ev == WEBKIT_LOAD_COMMITTED) {
        g_shell->listeners.clear();
        g_late.clear();
        close_all_resources();
    } else if (ev == WEBKIT_LOAD_FINISHED) {
        g_shell->crashes = 0;
    }
}

// A web process that ends under the page leaves a dead window: start the page
// again, as at launch, so it restores its state from its files. A page that
// keeps crashing is retried ever more slowly rather than in a tight loop.
constexpr guint kReloadDelayCapMs = 30000;
// How long the web process may leave a ping unanswered before it counts as hung, and how often it is asked.
constexpr guint kHangMs = 30000;
constexpr guint kPingMs = 5000;

void load_page() {
    const std::string url = std::string(kPageOrigin) + "/" + g_shell->ctx.window.url;
    webkit_web_view_load_uri(g_shell->view, url.c_str());
}

gboolean on_reload_due(gpointer) {
    g_shell->reload_source = 0;
    load_page();
    return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    auto& s = *g_shell;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    const guint delay = s.crashes == 0 ? 0 : std::min(kReloadDelayCapMs, 1000u << std::min(s.crashes - 1, 5u));
    ++s.crashes;
    log::error("helper", "The page's web process {}; reloading the page", why);
    if (s.reload_source == 0) s.reload_source = g_timeout_add(delay, TEZ_GUARDED(on_reload_due), nullptr);
}

// The host asks the page's process for a trivial answer now and then; one that
// stays unanswered past the limit means a hung process, which is ended (and so
// reloaded as above).
void on_ping_answered(GObject* view, GAsyncResult* res, gpointer) {
    GError* e = nullptr;
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &e)) g_object_unref(v);
    g_clear_error(&e);
    g_shell->ping_sent_us = 0;
}

gboolean on_ping_due(gpointer) {
    auto& s = *g_shell;
    const gint64 now = g_get_monotonic_time();
    if (s.ping_sent_us == 0) {
        s.ping_sent_us = now;
        webkit_web_view_evaluate_javascript(s.view, "0", 1, nullptr, nullptr, nullptr, on_ping_answered, nullptr);
    } else if (now - s.ping_sent_us > static_cast<gint64>(kHangMs) * 1000) {
        log::error("helper", "The page's web process stopped answering; ending it");
        s.ping_sent_us = 0;
        webkit_web_view_terminate_web_process(s.view);
    }
    return G_SOURCE_CONTINUE;
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer) { return GTK_WIDGET(g_shell->view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_shell->ctx.identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(TEZ_GUARDED(on_automation_create_view)), nullptr);
}

void on_view_close(WebKitWebView*, gpointer) { exit_app(0); }

void create_window() {
    auto& s = *g_shell;
    const WindowConfig& wc = s.ctx.window;

    s.web_ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(s.web_ctx, kScheme, on_app_scheme, nullptr, nullptr);
    auto* sec = webkit_web_context_get_security_manager(s.web_ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (s.builder.automation) {
        webkit_web_context_set_automation_allowed(s.web_ctx, TRUE);
        g_signal_connect(s.web_ctx, "automation-started", G_CALLBACK(TEZ_GUARDED(on_automation_started)), nullptr);
    }

    auto* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tez", "tez-bridge");
    g_signal_connect(ucm, "script-message-with-reply-received::tez", G_CALLBACK(TEZ_GUARDED(on_bridge_message)), nullptr);
    std::string relay = replace_all(replace_all(scripts::relay, "@INVOKE_KEY@", s.ctx.invoke_key), "@MAX_MESSAGE@",
                                    std::to_string(isolation::kMaxMessageBytes));
    relay = replace_all(std::move(relay), "@BULK_MIN@", std::to_string(bulk::kMinBytes));
    relay = replace_all(std::move(relay), "@REPLY_URL@", std::string(kPageOrigin) + std::string(bulk::kReplyPath));
    auto* relay_script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "tez-bridge",
                                                          nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay_script);
    webkit_user_script_unref(relay_script);
    auto* bridge_script = webkit_user_script_new(scripts::bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge_script);
    webkit_user_script_unref(bridge_script);
    if (!s.ctx.isolation.scheme.empty()) {
        register_isolation_scheme(s.web_ctx, s.ctx.isolation);
        const std::string iso = isolation_page_script(s.ctx.isolation);
        auto* iso_script = webkit_user_script_new(iso.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, iso_script);
        webkit_user_script_unref(iso_script);
    }

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_ctx, "user-content-manager", ucm,
                                          "is-controlled-by-automation", s.builder.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    auto* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The page draws no WebGL, video or 3-D: compositing on the GPU only costs the
    // web process its GL buffers (about 44 MiB of private memory) and start-up time.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(TEZ_GUARDED(on_load_changed)), nullptr);
    plugins::install_link_interception(s.view);
    g_signal_connect(s.view, "close", G_CALLBACK(TEZ_GUARDED(on_view_close)), nullptr);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(TEZ_GUARDED(on_web_process_terminated)), nullptr);
    g_timeout_add(kPingMs, TEZ_GUARDED(on_ping_due), nullptr);

    auto* win = GTK_WINDOW(gtk_application_window_new(s.gapp));
    s.window = win;
    // The title stays the product name whatever the page's document title.
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    GdkGeometry geom{};
    geom.min_width = wc.min_width;
    geom.min_height = wc.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorations);
    if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (s.ctx.icon_rgba.size() == static_cast<std::size_t>(s.ctx.icon_width * s.ctx.icon_height * 4)) {
        const GRef<GdkPixbuf> pix(gdk_pixbuf_new_from_data(s.ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           s.ctx.icon_width, s.ctx.icon_height, s.ctx.icon_width * 4,
                                                           nullptr, nullptr));
        gtk_window_set_icon(win, pix.get());
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s.view));
    g_signal_connect(win, "delete-event", G_CALLBACK(TEZ_GUARDED(on_delete)), nullptr);
    g_signal_connect(win, "window-state-event", G_CALLBACK(TEZ_GUARDED(on_window_state)), nullptr);

    load_page();
    gtk_widget_show(GTK_WIDGET(s.view));
    if (wc.visible) gtk_widget_show(GTK_WIDGET(win));
}

// ---- application ----

void on_startup(GApplication* gapp, gpointer) {
    auto& s = *g_shell;
    g_application_hold(gapp);  // the tray keeps the program alive with its window hidden
    for (auto& p : s.builder.plugins) {
        if (!p.init) continue;
        if (auto st = p.init(); !st) fatal("error while building the application: plugin " + p.name + ": " + st.error());
    }
    create_window();
    if (s.builder.setup) {
        if (auto st = s.builder.setup(); !st)
            fatal("Failed to setup app: error encountered during setup hook: " + st.error());
    }
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
    if (!g_application_command_line_get_is_remote(cl)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    if (g_shell->builder.second_instance) g_shell->builder.second_instance(args, cwd ? cwd : "");
    return 0;
}

bool instance_running(GDBusConnection* bus, const std::string& name) {
    return bus != nullptr && tez::bus::name_has_owner(bus, name.c_str()).value_or(false);
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    rt::guarded("posted job", *fn);
    delete fn;
    return G_SOURCE_REMOVE;
}

}  // namespace

const Json& PluginCall::args() const {
    static const Json empty = Json::object();
    if (const Json* j = std::get_if<Json>(&payload); j != nullptr && j->is_object()) return *j;
    return empty;
}

void require_main_thread(const char* what) {
    if (std::this_thread::get_id() == g_main_thread) return;
    log::error("helper", "{} called off the main thread", what);
    std::fprintf(stderr, "%s called off the main thread\n", what);
    std::abort();
}

int build_and_run(Builder builder, AppContext context, std::vector<std::string> argv) {
    g_main_thread = std::this_thread::get_id();
    // Buffers of large calls come straight from the system and go back to it when
    // freed; glibc's sliding threshold would otherwise keep them in the heap for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    g_shell = new Shell();
    auto& s = *g_shell;
    s.builder = std::move(builder);
    // The shell's own event commands, routed like any plugin's.
    s.builder.plugins.insert(s.builder.plugins.begin(), Plugin{"event", {}, handle_event_plugin});
    s.ctx = std::move(context);
    s.page_csp = csp_for(s.ctx);
    s.blank_page = s.builder.automation && std::getenv("TEZ_TEST_BLANK_PAGE") != nullptr;
    // Test seam, only under --automation (TEZ_TEST_THROWING_PLUGIN): every call
    // of the named plugin throws, as a handler with a fault would.
    if (const char* faulty = std::getenv("TEZ_TEST_THROWING_PLUGIN"); faulty && s.builder.automation)
        for (auto& p : s.builder.plugins)
            if (p.name == faulty)
                p.handle = [](PluginCall& call) -> bool {
                    throw std::runtime_error("test fault in " + call.plugin + "|" + call.command);
                };
    s.argv = argv;
    if (auto exe = paths::own_executable()) s.exe_path = exe->string();
    rt::set_main_poster([](std::function<void()> fn) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                                   nullptr);
    });

    // A launch that only hands its arguments to the running instance needs no
    // display, and opening one is a good part of the hand-over's time. Should
    // that instance end before the hand-over, the application's own start-up
    // opens the display. The bus stays open for the application to use.
    const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!instance_running(bus.get(), s.ctx.identity.identifier) && !gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fatal(std::string("error while building the application: cannot open display ") +
              (display != nullptr ? display : ""));
    }

    s.gapp = gtk_application_new(s.ctx.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(s.gapp, "startup", G_CALLBACK(TEZ_GUARDED(on_startup)), nullptr);
    g_signal_connect(s.gapp, "command-line", G_CALLBACK(TEZ_GUARDED(on_command_line)), nullptr);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // An instance that holds the name but cannot take this launch would leave
    // its link lost without a word: the user is told, and the launch fails.
    const char* id = s.ctx.identity.identifier.c_str();
    if (instance_running(bus.get(), id) && !handover::instance_answers(bus.get(), id)) {
        handover::tell_not_handed_over(bus.get(), static_cast<int>(argv.size()), cargv.data());
        return 1;
    }
    if (GError* error = nullptr; !g_application_register(G_APPLICATION(s.gapp), nullptr, &error)) {
        const GErr held(error);
        if (instance_running(bus.get(), id)) {
            handover::tell_not_handed_over(bus.get(), static_cast<int>(argv.size()), cargv.data());
        } else {
            std::fprintf(stderr, "Failed to register: %s\n", held ? held->message : "unknown error");
        }
        return 1;
    }
    const int rc = g_application_run(G_APPLICATION(s.gapp), static_cast<int>(argv.size()), cargv.data());
    if (s.restart_args) {
        // Give up the single-instance name before the new process asks for it.
        if (auto* conn = g_application_get_dbus_connection(G_APPLICATION(s.gapp))) {
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", s.ctx.identity.identifier.c_str()),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            g_dbus_connection_flush_sync(conn, nullptr, nullptr);
        }
        std::vector<char*> rargv;
        for (auto& a : *s.restart_args) rargv.push_back(a.data());
        rargv.push_back(nullptr);
        // By path, not /proc/self/exe: that still names the file this process has open, which an
        // installed update has replaced. Only when the path cannot be run does the old image restart.
        if (!s.exe_path.empty()) execv(s.exe_path.c_str(), rargv.data());
        execv("/proc/self/exe", rargv.data());
        std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
        return 1;
    }
    return s.exit_code != 0 ? s.exit_code : rc;
}

AppHandle& app() { return g_shell->app; }
const AppContext& context() { return g_shell->ctx; }
const std::vector<std::string>& launch_args() { return g_shell->argv; }
bool automation() { return g_shell != nullptr && g_shell->builder.automation; }

std::optional<std::uint64_t> parse_channel(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string& t = v.get_ref<const std::string&>();
    constexpr std::string_view prefix = "tez-channel:";
    if (t.size() <= prefix.size() || t.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = prefix.size(); i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9' || id > (UINT64_MAX - 9) / 10) return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    return id;
}

void channel_send(std::uint64_t channel_id, const Json& message) {
    if (g_shell == nullptr) return;
    std::string script = "window.__TEZ_SHELL__&&window.__TEZ_SHELL__.__deliver(" + std::to_string(channel_id) + "," +
                         dump(message) + ")";
    rt::post_main([script = std::move(script)] {
        if (g_shell->view != nullptr)
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void emit(const std::string& event, const Json& payload) {
    if (g_shell == nullptr) return;  // before the shell exists (a second launch's log) nobody listens
    rt::post_main([event, payload] {
        auto it = g_shell->listeners.find(event);
        if (it == g_shell->listeners.end()) return;
        for (const auto& [id, ch] : it->second) channel_send(ch, Json{{"event", event}, {"id", id}, {"payload", payload}});
    });
}

namespace {
GtkWindow* window_by_label(const std::string& label) {
    return g_shell && label == g_shell->ctx.window.label ? g_shell->window : nullptr;
}
}  // namespace

bool window_exists(const std::string& label) { return window_by_label(label) != nullptr; }

GtkWindow* native_window(const std::string& label) { return window_by_label(label); }

namespace {
void respond_with(WebKitURISchemeRequest* req, GBytes* bytes, const char* mime, const HeaderList& headers) {
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, mime);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    auto* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}
}  // namespace

void scheme_respond(WebKitURISchemeRequest* req, const std::string& body, const char* mime, const HeaderList& headers) {
    respond_with(req, g_bytes_new(body.data(), body.size()), mime, headers);
}

void scheme_respond(WebKitURISchemeRequest* req, std::string&& body, const char* mime, const HeaderList& headers) {
    auto* owned = new std::string(std::move(body));
    respond_with(req,
                 g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned),
                 mime, headers);
}

void scheme_fail(WebKitURISchemeRequest* req, const char* message) {
    const GErr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
    webkit_uri_scheme_request_finish_error(req, e.get());
}

Status window_show(const std::string& label) {
    require_main_thread("window_show");
    auto* w = window_by_label(label);
    if (w == nullptr) return err("window not found");
    gtk_widget_show(GTK_WIDGET(w));
    return {};
}

Status window_hide(const std::string& label) {
    require_main_thread("window_hide");
    auto* w = window_by_label(label);
    if (w == nullptr) return err("window not found");
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
}

Status window_set_focus(const std::string& label) {
    require_main_thread("window_set_focus");
    auto* w = window_by_label(label);
    if (w == nullptr) return err("window not found");
    // Only a visible window that is not minimized takes the focus.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !g_shell->iconified) gtk_window_present(w);
    return {};
}

Status window_unminimize(const std::string& label) {
    require_main_thread("window_unminimize");
    auto* w = window_by_label(label);
    if (w == nullptr) return err("window not found");
    gtk_window_deiconify(w);
    return {};
}

Status add_plugin(Plugin plugin) {
    if (plugin.init) {
        if (auto st = plugin.init(); !st) return st;
    }
    g_shell->builder.plugins.push_back(std::move(plugin));
    return {};
}

void exit_app(int code) {
    rt::post_main([code] {
        g_shell->exit_code = code;
        g_application_release(G_APPLICATION(g_shell->gapp));
        g_application_quit(G_APPLICATION(g_shell->gapp));
    });
}

void restart_app(std::vector<std::string> args) {
    rt::post_main([args = std::move(args)] {
        g_shell->restart_args = args;
        g_application_release(G_APPLICATION(g_shell->gapp));
        g_application_quit(G_APPLICATION(g_shell->gapp));
    });
}

ResourceId resource_add(const char* kind, std::shared_ptr<void> resource, std::function<void()> on_close) {
    std::lock_guard lock(g_shell->res_mu);
    const ResourceId id = g_shell->next_resource++;
    g_shell->resources[id] = Resource{kind, std::move(resource), std::move(on_close)};
    return id;
}

std::shared_ptr<void> resource_get(const char* kind, ResourceId id) {
    std::lock_guard lock(g_shell->res_mu);
    auto it = g_shell->resources.find(id);
    if (it == g_shell->resources.end() || std::strcmp(it->second.kind, kind) != 0) return nullptr;
    return it->second.value;
}

namespace {
void close_all_resources() {
    std::map<ResourceId, Resource> all;
    {
        std::lock_guard lock(g_shell->res_mu);
        all.swap(g_shell->resources);
    }
    for (auto& [id, r] : all)
        if (r.on_close) r.on_close();
}
}  // namespace

bool resource_close(ResourceId id) {
    Resource r;
    {
        std::lock_guard lock(g_shell->res_mu);
        auto it = g_shell->resources.find(id);
        if (it == g_shell->resources.end()) return false;
        r = std::move(it->second);
        g_shell->resources.erase(it);
    }
    if (r.on_close) r.on_close();
    return true;
}

}  // namespace tez::shell
