#pragma once
// The host's own commands: one invocation in, exactly one reply out.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app.hpp"

namespace tez {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A call's argument payload: a JSON value or raw bytes.
using Payload = std::variant<Json, Bytes>;

// Success carries the result as JSON (null when there is none); failure carries a JSON string.
struct CommandReply {
    bool ok = true;
    Json value;

    static CommandReply success(Json v) { return {true, std::move(v)}; }
    static CommandReply failure(std::string text) { return {false, Json(std::move(text))}; }
};

// Accepts exactly one reply, from any thread.
using ReplySender = std::function<void(CommandReply)>;

struct CommandRequest {
    std::string name;
    Payload payload;
    AppHandle* app = nullptr;
    ReplySender reply;
};

// Returns true when `req.name` is a host command (and then replies, now or from
// its task); false otherwise, without replying.
bool dispatch_command(CommandRequest req);

}  // namespace tez
