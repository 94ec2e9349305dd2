#pragma once
// A plugin's commands as one table of names, so that a name cannot be known
// and go unanswered.
#include <cstddef>
#include <string_view>

#include "shell/shell.hpp"

namespace tez::shell::plugins {

// One command; `Context` is what the plugin hands every command (its scopes, a window).
template <typename... Context>
struct Command {
    const char* name;
    void (*run)(PluginCall&, const Context&...);
};

template <typename... Context, std::size_t N>
[[nodiscard]] const Command<Context...>* find_command(const Command<Context...> (&table)[N], std::string_view name) {
    for (const auto& c : table)
        if (name == c.name) return &c;
    return nullptr;
}

// Runs the command the call names; false when the table has no such name.
template <typename... Context, std::size_t N>
bool run_command(const Command<Context...> (&table)[N], PluginCall& call, const Context&... context) {
    const auto* c = find_command(table, call.command);
    if (c == nullptr) return false;
    c->run(call, context...);
    return true;
}

}  // namespace tez::shell::plugins
