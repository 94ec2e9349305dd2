#pragma once
// JSON texts from outside the process, read under one nesting bound; and texts
// that name a JSON value in a mistyped-argument reply ("invalid type: null,
// expected a string"): the page has always been told of a mistyped argument in
// this form, and matches on it. No packaged C++ JSON library writes these.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tez::json_text {

// Far above any real document (the page's own stay below 10 levels), and low
// enough that every recursive walk of a parsed tree (copy, dump, compare) stays
// a few hundred frames deep whatever the sender wrote.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON text that came from outside: the page, a server, a file. A
// text nested deeper than kMaxDepth is refused while it is read ("nesting
// deeper than 512 levels"), before any tree of that depth exists;
// a malformed one fails with the parser's message without its bracketed
// exception id.
[[nodiscard]] Result<nlohmann::ordered_json> parse_bounded(std::string_view text);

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
