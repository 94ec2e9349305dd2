#include "keychain/credential_store.hpp"

#include <string.h>  // explicit_bzero

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/bus.hpp"
#include "util/glib_ptr.hpp"

namespace tez::keychain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 4> kAllowedKeys = {"tez-api-key", "tez-api-key:dev", "tez-api-key:live",
                                                          "tez-api-key:staging"};

// How long a cancelled call may take to wind down before it is left behind.
// Cancelling a prompt asks the daemon to dismiss it, and a daemon that hangs
// never answers that either.
constexpr std::chrono::milliseconds kCancelGrace{500};

const std::string kService(kServiceName);

Err<CommandError> fail(std::string message) {
    return Err<CommandError>{command_error(ErrorCode::KEYCHAIN_FAILED, std::move(message))};
}

// Items are found by service and user name alone, so an item another tool
// stored with the same two attributes is the same credential.
const SecretSchema* schema() {
    static const SecretSchema s = {
        identity::kIdentifier,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

std::string describe(const GError* e) {
    const char* msg = (e != nullptr && e->message != nullptr) ? e->message : "unknown error";
    const bool unreachable = e != nullptr && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                                              (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED));
    if (unreachable) return fmt::format("Couldn't access platform storage: {}", msg);
    return fmt::format("Platform failure: {}", msg);
}

std::string timed_out(const Deadline& d) {
    return fmt::format("Couldn't access platform storage: timed out after {} ms waiting for the Secret Service",
                       d.limit().count());
}

struct Pending {
    GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean wake_once(gpointer) { return G_SOURCE_REMOVE; }

// The end of one limited call. `result` is null when the call was left behind.
struct Outcome {
    GAsyncResult* result = nullptr;
    bool cancelled = false;
    Outcome() = default;
    Outcome(GAsyncResult* r, bool c) : result(r), cancelled(c) {}
    Outcome(Outcome&& o) noexcept : result(o.result), cancelled(o.cancelled) { o.result = nullptr; }
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
    ~Outcome() {
        if (result != nullptr) g_object_unref(result);
    }
};

// Starts one libsecret call on a private main context of this thread and runs
// that context until the call completes. When the deadline passes the call is
// cancelled; one that does not wind down within the grace is left behind with
// its context, which nothing iterates again, so its callback never runs.
template <class Start>
Outcome run_limited(const Deadline& d, Start&& start) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    auto* pending = new Pending{};
    start(cancel, &on_ready, static_cast<gpointer>(pending));

    auto until = d.at();
    bool cancelled = false;
    while (pending->result == nullptr) {
        const auto now = Clock::now();
        if (now >= until) {
            if (cancelled) break;
            g_cancellable_cancel(cancel);
            cancelled = true;
            until = now + kCancelGrace;
            continue;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        GSource* wake = g_timeout_source_new(static_cast<guint>(wait));
        g_source_set_callback(wake, &wake_once, nullptr, nullptr);
        g_source_attach(wake, ctx);
        g_main_context_iteration(ctx, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    g_main_context_pop_thread_default(ctx);

    if (pending->result == nullptr) return Outcome(nullptr, true);  // pending, cancel and ctx stay for the call
    Outcome out(pending->result, cancelled);
    delete pending;
    g_object_unref(cancel);
    g_main_context_unref(ctx);
    return out;
}

// The set-up, done once it succeeds or fails for good: 0 not done, 1 the store
// answers, 2 failed. A time-out is no answer (a keyring daemon still starting
// at log-in), so it leaves the state at 0 and the next call tries again.
std::timed_mutex init_mu;          // one attempt at a time
std::atomic<int> init_state{0};
std::string init_failure;          // written once, before init_state becomes 2
SecretService* service = nullptr;  // kept for the life of the process

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Whether the session bus says that nothing owns the Secret Service's name and
// nothing can be started for it. Then no call can succeed, and libsecret
// would only find out through calls that may wait for a time-out; the bus
// itself answers at once. Unknown (the bus unreachable, a call failed) counts
// as no, and libsecret is left to report it.
bool bus_has_no_secret_service(const Deadline& d) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    const auto left_ms = [&] {
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d.at() - Clock::now()).count());
    };
    bool absent = false;
    if (int ms = left_ms(); ms > 0) {
        if (const auto owned = bus::name_has_owner(bus, kSecretsName, ms); owned && !*owned) {
            if (ms = left_ms(); ms > 0) {
                if (const auto activatable = bus::name_activatable(bus, kSecretsName, ms)) absent = !*activatable;
            }
        }
    }
    g_object_unref(bus);
    return absent;
}

// Tries once; the failure text of this attempt, or none when the store answers.
std::optional<std::string> init_credential_store(const Deadline& d) {
    if (bus_has_no_secret_service(d)) {
        init_failure = fmt::format(
            "credential manager: Couldn't access platform storage: no Secret Service on the session bus "
            "(nothing owns {} and no service can be started for it)",
            kSecretsName);
        init_state.store(2);
        return init_failure;
    }
    Outcome o = run_limited(d, [](GCancellable* c, GAsyncReadyCallback cb, gpointer p) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, p);
    });
    if (o.result == nullptr || o.cancelled) {
        if (o.result != nullptr) {
            GErr e;
            service = secret_service_get_finish(o.result, GErrOut{e});
            if (service != nullptr) {  // answered within the grace
                init_state.store(1);
                return std::nullopt;
            }
        }
        return fmt::format("credential manager: {}", timed_out(d));
    }
    GErr e;
    service = secret_service_get_finish(o.result, GErrOut{e});
    if (service != nullptr) {
        init_state.store(1);
        return std::nullopt;
    }
    init_failure = fmt::format("credential manager: {}", describe(e.get()));
    init_state.store(2);
    return init_failure;
}

bool valid_utf8(std::string_view s) {
    // g_utf8_validate stops at a NUL byte, which is still text here.
    std::size_t pos = 0;
    for (;;) {
        std::size_t nul = s.find('\0', pos);
        if (nul == std::string_view::npos) nul = s.size();
        if (!g_utf8_validate_len(s.data() + pos, nul - pos, nullptr)) return false;
        if (nul == s.size()) return true;
        pos = nul + 1;
    }
}

}  // namespace

SecretText::SecretText(std::string_view bytes) : bytes_(std::make_unique<std::string>(bytes)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

std::string_view SecretText::view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }

void SecretText::wipe() noexcept {
    if (bytes_) {
        keychain::wipe(*bytes_);
        bytes_.reset();
    }
}

void wipe(std::string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

std::size_t utf16_units(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char b : utf8) {
        if ((b & 0xC0) != 0x80) ++n;  // a lead or single byte starts a character
        if (b >= 0xF0) ++n;           // four-byte sequences need a surrogate pair
    }
    return n;
}

Result<void, CommandError> check_key_allowed(std::string_view key) {
    for (auto allowed : kAllowedKeys)
        if (key.size() == allowed.size() && key == allowed) return {};
    return fail(fmt::format("credential key not allowed: '{}'", key));
}

Result<void, CommandError> ensure_credential_store(const Deadline& deadline) {
    if (const int st = init_state.load(); st != 0) {
        if (st == 1) return {};
        return fail(init_failure);
    }
    // Another call's attempt counts against this call's own limit too.
    std::unique_lock lock(init_mu, std::defer_lock);
    if (!lock.try_lock_until(deadline.at())) return fail(fmt::format("credential manager: {}", timed_out(deadline)));
    if (const int st = init_state.load(); st != 0) {
        if (st == 1) return {};
        return fail(init_failure);
    }
    if (auto why = init_credential_store(deadline)) return fail(std::move(*why));
    return {};
}

Result<CredentialEntry, CommandError> credential_entry(std::string_view key) {
    if (init_state.load() != 1)
        return fail(fmt::format("entry '{}': No default store has been set, so cannot search or create entries", key));
    return CredentialEntry{std::string(key), fmt::format("{}.{}", key, kServiceName)};
}

Result<void, std::string> check_default_collection(const Deadline& d) {
    if (init_state.load() != 1) return err("No default store has been set, so cannot search or create entries");
    Outcome o = run_limited(d, [](GCancellable* c, GAsyncReadyCallback cb, gpointer p) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, p);
    });
    if (o.result == nullptr) return err(timed_out(d));
    GErr e;
    SecretCollection* coll = secret_collection_for_alias_finish(o.result, GErrOut{e});
    if (coll != nullptr) {
        g_object_unref(coll);
        return {};
    }
    if (o.cancelled) return err(timed_out(d));
    if (e) return err(describe(e.get()));
    return err(std::string("Couldn't access platform storage: the Secret Service has no default collection"));
}

Result<std::optional<SecretText>, std::string> read_secret(const CredentialEntry& entry, const Deadline& d) {
    Outcome o = run_limited(d, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer p) {
        secret_password_lookup(schema(), c, cb, p, "service", kService.c_str(), "username", entry.key.c_str(), nullptr);
    });
    if (o.result == nullptr) return err(timed_out(d));
    GErr e;
    SecretValue* v = secret_password_lookup_binary_finish(o.result, GErrOut{e});
    if (v != nullptr) {
        gsize len = 0;
        const gchar* data = secret_value_get(v, &len);
        std::optional<SecretText> out;
        const bool text = valid_utf8(std::string_view(data, len));
        if (text) out.emplace(std::string_view(data, len));
        secret_value_unref(v);  // libsecret's copy lives in its own wiped memory
        if (!text) return err(std::string("Password data is not valid UTF-8"));
        return out;
    }
    // A cancelled unlock prompt leaves the item out of the answer: that is no "no entry".
    if (o.cancelled) return err(timed_out(d));
    if (e) return err(describe(e.get()));
    return std::optional<SecretText>();
}

Result<std::optional<SecretText>, CommandError> get_credential(std::string_view key, const Deadline& d) {
    auto entry = credential_entry(key);
    if (!entry) return Err<CommandError>{std::move(entry.error())};
    auto r = read_secret(*entry, d);
    if (!r) return fail(fmt::format("get '{}': {}", key, r.error()));
    return std::move(*r);
}

Result<void, CommandError> set_credential(std::string_view key, std::string_view value, const Deadline& d) {
    auto entry = credential_entry(key);
    if (!entry) return Err<CommandError>{std::move(entry.error())};
    if (utf16_units(value) > kMaxValueUtf16Units)
        return fail(fmt::format("set '{}': Value of '{}' is longer than the platform limit of {} chars", key,
                                "password encoded as UTF-16", kMaxValueUtf16Units * 2));

    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    Outcome o = run_limited(d, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer p) {
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, entry->label.c_str(), secret, c, cb, p,
                                     "service", kService.c_str(), "username", entry->key.c_str(), nullptr);
    });
    secret_value_unref(secret);
    if (o.result == nullptr) return fail(fmt::format("set '{}': {}", key, timed_out(d)));
    GErr e;
    if (secret_password_store_finish(o.result, GErrOut{e})) return {};
    return fail(fmt::format("set '{}': {}", key, o.cancelled ? timed_out(d) : describe(e.get())));
}

Result<void, CommandError> delete_credential(std::string_view key, const Deadline& d) {
    auto entry = credential_entry(key);
    if (!entry) return Err<CommandError>{std::move(entry.error())};
    Outcome o = run_limited(d, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer p) {
        secret_password_clear(schema(), c, cb, p, "service", kService.c_str(), "username", entry->key.c_str(), nullptr);
    });
    if (o.result == nullptr) return fail(fmt::format("delete '{}': {}", key, timed_out(d)));
    GErr e;
    if (secret_password_clear_finish(o.result, GErrOut{e})) return {};
    // Nothing removed: a missing item counts as deleted, unless the limit cut the call short.
    if (o.cancelled) return fail(fmt::format("delete '{}': {}", key, timed_out(d)));
    if (e) return fail(fmt::format("delete '{}': {}", key, describe(e.get())));
    return {};
}

Result<std::optional<SecretText>, CommandError> credential_get_task(const std::string& key,
                                                                    std::chrono::milliseconds limit) {
    const Deadline d(limit);
    if (auto s = ensure_credential_store(d); !s) return Err<CommandError>{std::move(s.error())};
    return get_credential(key, d);
}

Result<void, CommandError> credential_set_task(const std::string& key, const SecretText& value,
                                               std::chrono::milliseconds limit) {
    const Deadline d(limit);
    if (auto s = ensure_credential_store(d); !s) return s;
    return set_credential(key, value.view(), d);
}

Result<void, CommandError> credential_delete_task(const std::string& key, std::chrono::milliseconds limit) {
    const Deadline d(limit);
    if (auto s = ensure_credential_store(d); !s) return s;
    return delete_credential(key, d);
}

}  // namespace tez::keychain
