#include <mutex>
#include <optional>

#include "data_dir/validate.hpp"
#include "log/log.hpp"
#include "shell/plugins/plugins.hpp"

namespace tez::shell::plugins {
namespace {

std::mutex link_mu;
std::optional<std::string> current_link;

// An absolute URL of one of the configured schemes: scheme ":" and more.
bool is_deep_link(const std::string& arg, const std::vector<std::string>& schemes) {
    const auto colon = arg.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= arg.size()) return false;
    std::string scheme = arg.substr(0, colon);
    for (char& c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& s : schemes)
        if (s == scheme) return true;
    return false;
}

}  // namespace

std::vector<Plugin> in_registration_order() {
    return {
        Plugin{"single-instance", {}, {}}, Plugin{"fs", {}, {}},     Plugin{"opener", {}, {}},
        Plugin{"store", {}, {}},           Plugin{"deep-link", {}, {}}, Plugin{"dialog", {}, {}},
        Plugin{"process", {}, {}},         Plugin{"http", {}, {}},   Plugin{"updater", {}, {}},
    };
}

PermissionCheck permission_check() {
    return [](const std::string& full, const std::string& window) -> Result<CallScopes> {
        if (window == "main" && full.rfind("plugin:event|", 0) == 0) return CallScopes{};
        return err("Command " + full + " not allowed by ACL");
    };
}

Status register_secret_store(const std::filesystem::path&) { return {}; }

void restore_data_dir() { tez::restore_data_dir(app()); }

void deep_link_handle_args(const std::vector<std::string>& argv) {
    if (argv.size() != 2 || !is_deep_link(argv[1], context().deep_link_schemes)) return;
    {
        std::lock_guard lock(link_mu);
        current_link = argv[1];
    }
    emit("deep-link://new-url", Json::array({argv[1]}));
}

}  // namespace tez::shell::plugins
