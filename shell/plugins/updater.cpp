#include "shell/plugins/updater.hpp"

#include <atomic>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "updater/http_fetch.hpp"
#include "updater/updater.hpp"

namespace tez::shell::plugins {
namespace {

constexpr const char* kUpdateKind = "updater.update";
constexpr const char* kTarget = "helper::updater";

Json describe(ResourceId rid, const updater::Update& u) {
    return Json{{"rid", rid},
                {"currentVersion", u.current_version},
                {"version", u.version},
                {"date", u.date ? Json(*u.date) : Json()},
                {"body", u.body ? Json(*u.body) : Json()},
                {"rawJson", u.raw_json}};
}

void check(PluginCall& call) {
    rt::submit_blocking([reply = call.reply] {
        const auto& ctx = context();
        if (ctx.updater_endpoints.empty()) return reply(CommandReply::failure("no update endpoint configured"));
        auto fetch = updater::http_fetcher();
        std::string last_error;
        // The first endpoint that answers decides.
        for (const auto& endpoint : ctx.updater_endpoints) {
            auto r = updater::check_for_update(endpoint, ctx.identity.version, fetch);
            if (!r) {
                last_error = r.error();
                log::debug(kTarget, "Update check at {} failed: {}", endpoint, r.error());
                continue;
            }
            if (!r->has_value()) return reply(CommandReply::success(nullptr));
            auto update = std::make_shared<updater::Update>(std::move(**r));
            const ResourceId rid = resource_add(kUpdateKind, update);
            return reply(CommandReply::success(describe(rid, *update)));
        }
        reply(CommandReply::failure(last_error));
    });
}

void download_and_install(PluginCall& call) {
    static std::atomic<bool> installing{false};
    const Json& a = call.args();
    auto rid = a.find("rid");
    if (rid == a.end() || !rid->is_number_unsigned()) return call.fail("missing argument 'rid'");
    auto update = resource_get_as<updater::Update>(kUpdateKind, rid->get<ResourceId>());
    if (!update) return call.fail("no pending update with this id");
    std::optional<std::uint64_t> channel;
    if (auto ch = a.find("onEvent"); ch != a.end()) channel = parse_channel(*ch);
    if (installing.exchange(true)) return call.fail("an update is already being installed");

    rt::submit_blocking([reply = call.reply, update, channel] {
        struct Done {
            ~Done() { installing = false; }
        } done;
        auto target = updater::running_executable();
        if (!target) return reply(CommandReply::failure(target.error()));
        updater::ProgressSink sink;
        if (channel) sink = [id = *channel](const Json& m) { channel_send(id, m); };
        auto ok = updater::download_and_install(*update, context().updater_pubkey, updater::http_fetcher(), *target, sink);
        if (!ok) return reply(CommandReply::failure(ok.error()));
        reply(CommandReply::success(nullptr));
    });
}

}  // namespace

Plugin updater_plugin() {
    Plugin p;
    p.name = "updater";
    p.handle = [](PluginCall& call) {
        if (call.command == "check") {
            check(call);
        } else if (call.command == "download_and_install") {
            download_and_install(call);
        } else {
            return false;
        }
        return true;
    };
    return p;
}

}  // namespace tez::shell::plugins
