#pragma once
// Records the page sends through the log plugin's `log` command.
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tez::log {

// The target of a page record: "webview:{location}", or "webview" without one.
[[nodiscard]] std::string page_target(const nlohmann::ordered_json& location);

// Writes {level (LogLevel 1..5), message, location?} at the host level the
// number stands for. The command's other fields (file, line, keyValues) are
// accepted and never show. Fails on a missing or out-of-range level or a
// message that is not text.
Status write_page_record(const nlohmann::ordered_json& args);

}  // namespace tez::log
