#include "permissions/permission_set.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "permissions/permission_set_json.hpp"

namespace tez::permissions {

namespace {

Result<PermissionScope> parse_scope(const Json& j, const std::string& where) {
    if (!j.is_object()) return err(fmt::format("{}: not an object", where));
    PermissionScope s;
    for (const char* list : {"allow", "deny"}) {
        auto it = j.find(list);
        if (it == j.end()) continue;
        if (!it->is_array()) return err(fmt::format("{}.{}: not an array", where, list));
        for (const auto& e : *it) {
            if (!e.is_object() || e.size() != 1 || !((e.contains("path") && e["path"].is_string()) ||
                                                     (e.contains("url") && e["url"].is_string())))
                return err(fmt::format("{}.{}: entry {} is not {{\"path\"}} or {{\"url\"}}", where, list, e.dump()));
            (std::string(list) == "allow" ? s.allow : s.deny).push_back(e);
        }
    }
    return s;
}

std::vector<std::string> string_list(const Json& j) {
    std::vector<std::string> out;
    if (j.is_array())
        for (const auto& e : j)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

Result<PermissionSet> parse_permission_set(std::string_view json_text) {
    Json doc = Json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return err(std::string("permission set: not a JSON object"));

    const auto default_windows = string_list(doc.value("windows", Json::array()));
    const auto default_webviews = string_list(doc.value("webviews", Json::array()));
    const std::string default_context = doc.value("context", "local");

    PermissionSet set;
    set.check_app_commands = doc.value("check_app_commands", false);
    set.denied = string_list(doc.value("deny", Json::array()));

    if (auto sc = doc.find("scopes"); sc != doc.end()) {
        if (!sc->is_object()) return err(std::string("permission set: scopes is not an object"));
        for (const auto& [key, value] : sc->items()) {
            char* end = nullptr;
            const long n = std::strtol(key.c_str(), &end, 10);
            if (key.empty() || *end != '\0' || n < 0) return err(fmt::format("permission set: scope key {}", key));
            auto s = parse_scope(value, "scope " + key);
            if (!s) return err(s.error());
            set.scopes.emplace(static_cast<int>(n), std::move(*s));
        }
    }
    if (auto gs = doc.find("global_scopes"); gs != doc.end()) {
        if (!gs->is_object()) return err(std::string("permission set: global_scopes is not an object"));
        for (const auto& [plugin, value] : gs->items()) {
            auto s = parse_scope(value, "global scope " + plugin);
            if (!s) return err(s.error());
            set.global_scopes.emplace(plugin, std::move(*s));
        }
    }

    auto allow = doc.find("allow");
    if (allow == doc.end() || !allow->is_object()) return err(std::string("permission set: allow is not an object"));
    for (const auto& [name, grants] : allow->items()) {
        if (plugin_of(name).empty()) return err(fmt::format("permission set: {} is not a plugin command", name));
        if (!grants.is_array() || grants.empty())
            return err(fmt::format("permission set: {}: grants are not a non-empty array", name));
        std::vector<CommandGrant> list;
        for (const auto& g : grants) {
            if (!g.is_object()) return err(fmt::format("permission set: {}: grant is not an object", name));
            CommandGrant grant;
            const std::string ctx = g.value("context", default_context);
            if (ctx != "local" && ctx != "remote") return err(fmt::format("permission set: {}: context {}", name, ctx));
            grant.context = ctx == "local" ? Context::Local : Context::Remote;
            grant.windows = g.contains("windows") ? string_list(g["windows"]) : default_windows;
            grant.webviews = g.contains("webviews") ? string_list(g["webviews"]) : default_webviews;
            if (auto s = g.find("scope"); s != g.end() && !s->is_null()) {
                if (!s->is_number_integer() || !set.scopes.contains(s->get<int>()))
                    return err(fmt::format("permission set: {}: unknown scope {}", name, s->dump()));
                grant.scope = s->get<int>();
            }
            list.push_back(std::move(grant));
        }
        set.allowed.emplace(name, std::move(list));
    }
    return set;
}

const PermissionSet& main_permission_set() {
    static const PermissionSet set = [] {
        auto parsed = parse_permission_set(kMainPermissionSetJson);
        // The file is fixed at build time and covered by the unit tests; a broken one
        // must not silently grant nothing or everything.
        if (!parsed) {
            fmt::print(stderr, "{}\n", parsed.error());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return set;
}

std::string_view plugin_of(std::string_view full_name) {
    constexpr std::string_view prefix = "plugin:";
    if (full_name.substr(0, prefix.size()) != prefix) return {};
    const auto bar = full_name.find('|', prefix.size());
    if (bar == std::string_view::npos || bar == prefix.size() || bar + 1 == full_name.size()) return {};
    return full_name.substr(prefix.size(), bar - prefix.size());
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative wildcard match with one backtrack point; labels are short.
    std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[s])) {
            ++p;
            ++s;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = s;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<Scopes> check_command(const PermissionSet& set, std::string_view full_name, std::string_view window,
                             Context origin) {
    auto refused = [&] { return err(fmt::format("Command {} not allowed by ACL", full_name)); };
    if (std::find(set.denied.begin(), set.denied.end(), full_name) != set.denied.end()) return refused();
    auto it = set.allowed.find(full_name);
    if (it == set.allowed.end()) return refused();

    Scopes scopes;
    bool granted = false;
    for (const auto& g : it->second) {
        if (g.context != origin) continue;
        const bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                           [&](const std::string& w) { return label_matches(w, window); });
        if (!window_ok) continue;
        granted = true;
        if (g.scope) {
            const auto& s = set.scopes.at(*g.scope);
            scopes.allow.insert(scopes.allow.end(), s.allow.begin(), s.allow.end());
            scopes.deny.insert(scopes.deny.end(), s.deny.begin(), s.deny.end());
        }
    }
    if (!granted) return refused();
    if (auto gs = set.global_scopes.find(plugin_of(full_name)); gs != set.global_scopes.end()) {
        scopes.allow.insert(scopes.allow.end(), gs->second.allow.begin(), gs->second.allow.end());
        scopes.global_allow = gs->second.allow;
        scopes.deny.insert(scopes.deny.end(), gs->second.deny.begin(), gs->second.deny.end());
    }
    return scopes;
}

}  // namespace tez::permissions
