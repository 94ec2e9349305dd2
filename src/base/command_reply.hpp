#pragma once
// What crosses the bridge for one call: its argument payload and its one reply.
// Host commands, plugins, the isolation frame and the bridge all speak it.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tez {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A call's argument payload: a JSON value or raw bytes.
using Payload = std::variant<Json, Bytes>;

// Success carries the result as JSON (null when there is none); failure carries a JSON string.
struct CommandReply {
    bool ok = true;
    Json value;

    static CommandReply success(Json v) { return {true, std::move(v)}; }
    static CommandReply failure(std::string text) { return {false, Json(std::move(text))}; }
    // Null on success, else the failure's text.
    static CommandReply of(const Status& s) { return s ? success(nullptr) : failure(s.error()); }
    // The converted value on success, else the failure's text.
    template <class T, class Conv>
    static CommandReply of(const Result<T>& r, Conv conv) {
        return r ? success(conv(*r)) : failure(r.error());
    }
};

// Accepts exactly one reply, from any thread.
using ReplySender = std::function<void(CommandReply)>;

}  // namespace tez
