#pragma once
// Reading a plugin call's arguments; a missing or mistyped one fails the call
// with "invalid args `{}` for command `{}`: {}".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "util/base64.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tez::shell::plugins {

inline std::string invalid_arg(const PluginCall& c, const char* key, const std::string& why) {
    return invalid_args_text(c.command, key, why);
}

// A string argument that may be absent: absent or of another type gives none.
inline std::optional<std::string> optional_string_arg(const PluginCall& c, const char* key) {
    const Json& a = c.args();
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline Result<std::string> string_arg(const PluginCall& c, const char* key) {
    const Json& a = c.args();
    auto it = a.find(key);
    if (it == a.end()) return err(invalid_arg(c, key, fmt::format("command {} missing required key {}", c.command, key)));
    if (!it->is_string()) return err(invalid_arg(c, key, "expected a string"));
    return it->get<std::string>();
}

inline Result<std::uint64_t> uint_arg(const PluginCall& c, const char* key) {
    const Json& a = c.args();
    auto it = a.find(key);
    if (it == a.end()) return err(invalid_arg(c, key, fmt::format("command {} missing required key {}", c.command, key)));
    if (!it->is_number_unsigned()) return err(invalid_arg(c, key, "expected an unsigned number"));
    return it->get<std::uint64_t>();
}

// A boolean member of `obj` (an options object); absent or null gives `fallback`.
inline std::optional<bool> bool_in(const Json& obj, const char* key, bool fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// A bytes argument: raw bytes as the page sent them, or base64 text. Raw bytes
// are moved out of the call rather than copied.
inline std::optional<std::vector<std::uint8_t>> take_bytes(PluginCall& c, const char* key) {
    Json* a = std::get_if<Json>(&c.payload);
    if (a == nullptr || !a->is_object()) return std::nullopt;
    auto it = a->find(key);
    if (it == a->end()) return std::nullopt;
    if (it->is_binary()) return std::move(static_cast<std::vector<std::uint8_t>&>(it->get_binary()));
    if (it->is_string()) return base64_decode(it->get<std::string>());
    return std::nullopt;
}

inline const Json& options_of(const PluginCall& c) {
    static const Json none = Json::object();
    const Json& a = c.args();
    auto it = a.find("options");
    return it != a.end() && it->is_object() ? *it : none;
}

// A path text as the system will see it: a NUL would end it there, so the
// scope test and the system call would judge two different paths.
inline Status path_text_ok(const PluginCall& c, const char* key, const std::string& text) {
    if (text.find('\0') != std::string::npos) return err(invalid_arg(c, key, "a path may not contain a NUL character"));
    return {};
}

// The page's path text under `key` as an absolute path, lexically normal, so
// the scope check and the operation see the same path.
inline Result<std::filesystem::path> absolute_path(const PluginCall& c, const char* key, const std::string& text) {
    if (auto st = path_text_ok(c, key, text); !st) return err(st.error());
    std::filesystem::path p(text);
    if (!p.is_absolute()) return err(invalid_arg(c, key, fmt::format("path must be absolute: {}", text)));
    return p.lexically_normal();
}

inline Result<std::filesystem::path> path_arg(const PluginCall& c, const char* key = "path") {
    auto text = string_arg(c, key);
    if (!text) return err(text.error());
    return absolute_path(c, key, *text);
}

}  // namespace tez::shell::plugins
