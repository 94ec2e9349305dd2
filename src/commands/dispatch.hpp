#pragma once
// The host's own commands: one invocation in, exactly one reply out.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/command_error.hpp"
#include "base/command_reply.hpp"
#include "util/result.hpp"

namespace tez {

struct CommandRequest {
    std::string name;
    Payload payload;
    AppHandle* app = nullptr;
    ReplySender reply;
};

// Returns true when `req.name` is a host command (and then replies, now or from
// its task); false otherwise, without replying.
bool dispatch_command(CommandRequest req);

// The reply the shell sends for a name that `dispatch_command` does not handle.
[[nodiscard]] inline std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

// The reply for a command or plugin handler that threw, whichever side ran it.
[[nodiscard]] inline std::string command_threw(std::string_view name, std::string_view what) {
    return "command " + std::string(name) + " failed: " + std::string(what);
}

enum class CommandKind { Sync, Async };

// A command body: the application handle and the payload texts in the order of
// its row's keys. Returns the success value as JSON (null for none) or the final
// failure text of the reply (for the coded commands, the command_error_to_string
// text of their CommandError).
using CommandBody = std::function<Result<Json, std::string>(AppHandle& app, const std::vector<std::string>& args)>;

// For the rows of the coded commands: a CommandError becomes its "CODE::message" text.
[[nodiscard]] inline Result<Json, std::string> coded(Result<Json, CommandError> r) {
    if (!r) return err(command_error_to_string(std::move(r.error())));
    return std::move(*r);
}

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    std::vector<std::string_view> keys;  // payload keys, taken in this order
    CommandBody body;
};

// Every host command, in table order.
[[nodiscard]] const std::vector<CommandRow>& command_table();

// `dispatch_command` over another table, which must outlive every task it starts.
bool dispatch_with(const std::vector<CommandRow>& table, CommandRequest req);

// One text argument out of the payload, or the reply text
// "invalid args `{key}` for command `{command}`: {cause}".
[[nodiscard]] Result<std::string> command_arg(std::string_view command, std::string_view key, const Payload& payload);

}  // namespace tez
