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

void load(PluginCall& call) {
    auto file = store_file(call);
    if (!file) return call.fail(file.error());
    auto s = registry().load(*file);
    if (!s) {
        // On the page's request a file that does not parse is kept under a
        // new name, so that the next load starts empty; the failure names it.
        const auto set_aside = bool_in(options_of(call), "setAsideDamaged", false);
        if (set_aside && *set_aside) {
            if (auto aside = store::set_aside_damaged(*file))
                return call.fail(s.error() + "; kept as " + aside->filename().string());
        }
        return call.fail(s.error());
    }
    call.ok(resource_add(kStoreKind, *s));
}

void get_store(PluginCall& call) {
    auto file = store_file(call);
    if (!file) return call.fail(file.error());
    auto s = registry().find(*file);
    call.ok(s ? Json(resource_add(kStoreKind, s)) : Json(nullptr));
}

// A command on a loaded store, after its handle and (for keyed ones) its key are read.
using OnStore = void (*)(PluginCall&, store::Store&);
using OnKey = void (*)(PluginCall&, store::Store&, const std::string& key);

void with_key(PluginCall& call, store::Store& s, OnKey body) {
    auto key = string_arg(call, "key");
    if (!key) return call.fail(key.error());
    body(call, s, *key);
}

// Disk work goes to the blocking pool; the page awaits each call.
void on_disk(PluginCall& call, bool save) {
    auto s = store_of(call);
    if (!s) return;
    rt::submit_blocking([s, save, reply = call.reply] {
        Status st = save ? s->save() : s->reload();
        reply(CommandReply::of(st));
    });
}

struct Keyed {
    const char* name;
    OnKey body;
};
const Keyed kKeyed[] = {
    {"get", [](PluginCall& c, store::Store& s, const std::string& k) {
         auto got = s.get(k);
         c.ok(Json{{"exists", got.exists}, {"value", got.value}});
     }},
    {"set", [](PluginCall& c, store::Store& s, const std::string& k) {
         const Json& a = c.args();
         s.set(k, a.contains("value") ? a["value"] : Json(nullptr));
         c.ok();
     }},
    {"delete", [](PluginCall& c, store::Store& s, const std::string& k) { c.ok(s.remove(k)); }},
    // A list saved by what changed in it, not sent whole: see Store::patch_list.
    {"patch", [](PluginCall& c, store::Store& s, const std::string& k) {
         const Json& a = c.args();
         auto length = uint_arg(c, "length");
         if (!length) return c.fail(length.error());
         auto up = a.find("upsert");
         auto rm = a.find("remove");
         if (up == a.end() || !up->is_array()) return c.fail(invalid_arg(c, "upsert", "expected a list"));
         if (rm == a.end() || !rm->is_array()) return c.fail(invalid_arg(c, "remove", "expected a list"));
         std::vector<std::string> remove;
         for (const auto& id : *rm) {
             if (!id.is_string()) return c.fail(invalid_arg(c, "remove", "expected a list of texts"));
             remove.push_back(id.get<std::string>());
         }
         auto st = s.patch_list(k, *up, remove, *length);
         if (!st) return c.fail(st.error());
         c.ok();
     }},
    {"has", [](PluginCall& c, store::Store& s, const std::string& k) { c.ok(s.has(k)); }},
};

struct Whole {
    const char* name;
    OnStore body;
};
const Whole kWhole[] = {
    // No defaults are ever given, so a reset empties the store as a clear does.
    {"clear", [](PluginCall& c, store::Store& s) { s.clear(), c.ok(); }},
    {"reset", [](PluginCall& c, store::Store& s) { s.clear(), c.ok(); }},
    {"keys", [](PluginCall& c, store::Store& s) { c.ok(s.keys()); }},
    {"values", [](PluginCall& c, store::Store& s) { c.ok(s.values()); }},
    {"entries", [](PluginCall& c, store::Store& s) {
         Json out = Json::array();
         for (auto& [k, v] : s.entries()) out.push_back(Json::array({k, v}));
         c.ok(out);
     }},
    {"length", [](PluginCall& c, store::Store& s) { c.ok(s.length()); }},
};

bool handle(PluginCall& call) {
    const std::string& cmd = call.command;
    if (cmd == "load") return load(call), true;
    if (cmd == "get_store") return get_store(call), true;
    if (cmd == "save" || cmd == "reload") return on_disk(call, cmd == "save"), true;
    for (const auto& k : kKeyed) {
        if (cmd != k.name) continue;
        if (auto s = store_of(call)) with_key(call, *s, k.body);
        return true;
    }
    for (const auto& w : kWhole) {
        if (cmd != w.name) continue;
        if (auto s = store_of(call)) w.body(call, *s);
        return true;
    }
    return false;
}

}  // namespace

Plugin store_plugin() { return Plugin{"store", {}, handle}; }

}  // namespace tez::shell::plugins
