#pragma once
// The plugin table the bridge routes "plugin:{plugin}|{command}" calls through,
// and the host commands beside it.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "permissions/permission_set.hpp"
#include "util/result.hpp"

namespace tez::bridge {

using Json = nlohmann::ordered_json;

// The allowed scope entries of the grants that admitted a plugin call, plus the
// plugin's global scope: what the file-system, opener and HTTP plugins test.
using CallScopes = permissions::Scopes;

// One page call of "plugin:{plugin}|{command}" after it passed the permission check.
struct PluginCall {
    std::string plugin;
    std::string command;
    Payload payload;
    CallScopes scopes;
    std::string window = "main";
    ReplySender reply;  // exactly once, from any thread

    // The payload's top-level object, or an empty object.
    [[nodiscard]] const Json& args() const;
    void ok(Json value = nullptr) const { reply(CommandReply::success(std::move(value))); }
    void fail(std::string text) const { reply(CommandReply::failure(std::move(text))); }
    void done(const Status& s) const { reply(CommandReply::of(s)); }
};

struct Plugin {
    std::string name;
    // Runs when the application is built, in registration order; a failure stops start-up.
    std::function<Status()> init;
    // Returns false for a command this plugin does not know (answered like an unknown command).
    std::function<bool(PluginCall&)> handle;
    // The handler reads and writes nothing of the main thread's: a large call runs on a worker.
    bool any_thread = false;
};

// Decides whether a plugin command may run for the calling window, and with
// which scopes. Fails with the refusal text.
using PermissionCheck = std::function<Result<CallScopes>(const std::string& full_name, const std::string& window)>;

// The host's own commands; false for a name it does not know, without replying.
using InvokeHandler = std::function<bool(CommandRequest)>;

}  // namespace tez::bridge
