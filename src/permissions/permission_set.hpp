#pragma once
// The main window's permission set: which "plugin:{plugin}|{command}" calls a
// window may make, and the scope entries that the file-system, opener and HTTP
// plugins test the call's path or URL against. Read-only once loaded; any
// thread may check calls.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tez::permissions {

using Json = nlohmann::ordered_json;

// An allow list and a deny list of entries such as {"path": "$DOCUMENT/**"} or {"url": "https://**"}.
struct PermissionScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

enum class Context { Local, Remote };

struct CommandGrant {
    Context context = Context::Local;
    std::vector<std::string> windows;  // glob patterns of window labels
    std::vector<std::string> webviews;
    std::optional<int> scope;  // key into PermissionSet::scopes
};

struct PermissionSet {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::vector<std::string> denied;
    std::map<int, PermissionScope> scopes;
    std::map<std::string, PermissionScope, std::less<>> global_scopes;  // by plugin name
    bool check_app_commands = false;
};

// What a call that passed the check may touch: the entries of the scopes of
// every matching grant plus the plugin's global scope.
struct Scopes {
    std::vector<Json> allow;
    std::vector<Json> deny;
    // The entries of `allow` that came from the plugin's global scope.
    std::vector<Json> global_allow;
};

// Parses the set from its JSON form (the file permissions/main.json).
Result<PermissionSet> parse_permission_set(std::string_view json_text);

// The set compiled into the program. Parsed once; a broken file fails the build's tests.
const PermissionSet& main_permission_set();

// The page is one of the program's own pages (Local) or some other origin.
// Fails with "Command {} not allowed by ACL" when no grant admits the call.
Result<Scopes> check_command(const PermissionSet& set, std::string_view full_name, std::string_view window,
                             Context origin = Context::Local);

// "plugin:fs|exists" -> "fs"; empty when the name is not a plugin command.
[[nodiscard]] std::string_view plugin_of(std::string_view full_name);

// Glob match of a window label: "*" any run of characters, "?" one character.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace tez::permissions
