#pragma once
// Deep links on the command line: the start link, the links a second launch
// hands over, and the desktop's scheme handler registration.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tez::deep_link {

// The link in a launch's argument list (program path first): exactly one
// argument after the program that is an absolute URL of one of `schemes`.
// The URL comes back as it was given.
[[nodiscard]] std::optional<std::string> link_from_args(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& schemes);

// The argument list without the start link, so a relaunch does not handle it again.
[[nodiscard]] std::vector<std::string> args_without_link(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& schemes);

// The current link: the start link, replaced by each later one. Any thread.
class LinkState {
public:
    void set(std::string url);
    // The links as the page's get_current gives them; nullopt when there were none.
    [[nodiscard]] std::optional<std::vector<std::string>> current() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> links_;
};

// Makes `exe` the desktop's handler of `scheme`: a desktop entry
// "{desktop_id}.desktop" under $XDG_DATA_HOME/applications and the default
// for "x-scheme-handler/{scheme}" in $XDG_CONFIG_HOME/mimeapps.list.
Status register_scheme(const std::string& scheme, const std::filesystem::path& exe, const std::string& desktop_id,
                       const std::string& product_name);

}  // namespace tez::deep_link
