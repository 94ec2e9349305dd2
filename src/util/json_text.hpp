#pragma once
// Texts that name a JSON value in a mistyped-argument reply ("invalid type:
// null, expected a string"): the page has always been told of a mistyped
// argument in this form, and matches on it. No packaged C++ JSON library
// writes these.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tez::json_text {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
[[nodiscard]] std::string unexpected(const nlohmann::ordered_json& v);

// "invalid type: {}, expected {}".
[[nodiscard]] std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected);

// A double in plain decimal with at least one fractional digit ("1.5", "1.0",
// "100000000000000000000.0", "0.0000001"), the shortest text that reads back
// as the same value.
[[nodiscard]] std::string float_text(double d);

}  // namespace tez::json_text
