#pragma once
#include <string>
#include <string_view>

namespace tez {

// Every occurrence of `from` in `s` replaced by `to` (template placeholders in
// the scripts the shell injects).
[[nodiscard]] inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// ASCII letters in lower case, whatever the locale; other bytes as they are.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters, whatever the locale (header names, hosts, charsets).
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// The bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The one form of a refused argument, for host commands and plugins alike:
// "invalid args `{key}` for command `{command}`: {why}".
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);

}  // namespace tez
