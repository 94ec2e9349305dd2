// The page's key-value store plugin. `load` hands out a handle (a resource)
// per call; every handle on one file name reaches the one Store of that file.
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/factories.hpp"
#include "store/kv_store.hpp"

namespace tez::shell::plugins {
namespace {

constexpr const char* kStoreKind = "store";

store::Registry& registry() {
    static store::Registry r;
    return r;
}

Result<std::filesystem::path> store_file(const PluginCall& call) {
    auto name = string_arg(call, "path");
    if (!name) return err(name.error());
    auto base = paths::resolve(paths::Dir::AppData);
    if (!base) return err("app_data_dir: " + base.error());
    return store::resolve_store_path(*name, *base);
}

std::shared_ptr<store::Store> store_of(PluginCall& call) {
    auto rid = uint_arg(call, "rid");
    if (!rid) {
        call.fail(rid.error());
        return nullptr;
    }
    auto s = resource_get_as<store::Store>(kStoreKind, static_cast<ResourceId>(*rid));
    if (!s) call.fail("store resource " + std::to_string(*rid) + " not found");
    return s;
}

bool handle(PluginCall& call) {
    const std::string& cmd = call.command;
    if (cmd == "load") {
        auto file = store_file(call);
        if (!file) return call.fail(file.error()), true;
        auto s = registry().load(*file);
        if (!s) {
            // On the page's request a file that does not parse is kept under a
            // new name, so that the next load starts empty; the failure names it.
            const auto set_aside = bool_in(options_of(call), "setAsideDamaged", false);
            if (set_aside && *set_aside) {
                if (auto aside = store::set_aside_damaged(*file))
                    return call.fail(s.error() + "; kept as " + aside->filename().string()), true;
            }
            return call.fail(s.error()), true;
        }
        call.ok(resource_add(kStoreKind, *s));
        return true;
    }
    if (cmd == "get_store") {
        auto file = store_file(call);
        if (!file) return call.fail(file.error()), true;
        auto s = registry().find(*file);
        call.ok(s ? Json(resource_add(kStoreKind, s)) : Json(nullptr));
        return true;
    }
    static const std::vector<std::string> known{"get", "set", "delete", "has", "clear", "reset", "keys", "values",
                                                "entries", "length", "reload", "save"};
    if (std::find(known.begin(), known.end(), cmd) == known.end()) return false;
    auto s = store_of(call);
    if (!s) return true;

    if (cmd == "get" || cmd == "set" || cmd == "delete" || cmd == "has") {
        auto key = string_arg(call, "key");
        if (!key) return call.fail(key.error()), true;
        if (cmd == "get") {
            auto got = s->get(*key);
            call.ok(Json{{"exists", got.exists}, {"value", got.value}});
        } else if (cmd == "set") {
            const Json& a = call.args();
            s->set(*key, a.contains("value") ? a["value"] : Json(nullptr));
            call.ok();
        } else if (cmd == "delete") {
            call.ok(s->remove(*key));
        } else {
            call.ok(s->has(*key));
        }
    } else if (cmd == "clear" || cmd == "reset") {
        // No defaults are ever given, so a reset empties the store as a clear does.
        s->clear();
        call.ok();
    } else if (cmd == "keys") {
        call.ok(s->keys());
    } else if (cmd == "values") {
        call.ok(s->values());
    } else if (cmd == "entries") {
        Json out = Json::array();
        for (auto& [k, v] : s->entries()) out.push_back(Json::array({k, v}));
        call.ok(out);
    } else if (cmd == "length") {
        call.ok(s->length());
    } else if (cmd == "reload" || cmd == "save") {
        // Disk work goes to the blocking pool; the page awaits each call.
        const bool save = cmd == "save";
        rt::submit_blocking([s, save, reply = call.reply] {
            Status st = save ? s->save() : s->reload();
            reply(CommandReply::of(st));
        });
    }
    return true;
}

}  // namespace

Plugin store_plugin() { return Plugin{"store", {}, handle}; }

}  // namespace tez::shell::plugins
