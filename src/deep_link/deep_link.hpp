#pragma once
// Deep links on the command line: the start link, the links a second launch
// hands over, and the desktop's scheme handler registration.
#include <cstddef>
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

// The links the page has yet to take: the start link, and the links later
// launches hand over that no page heard (a page loading, one reloading after
// its web process ended, one ended before it ran the event). Each reaches a
// page once: a page may look at them as often as it likes, and takes them
// when it handles them, so a page that ends before that leaves them to the
// next. Any thread.
class LinkState {
public:
    // Links kept for a page at most; a flood of launches while no page hears
    // them must not grow without bound.
    static constexpr std::size_t kMaxLinks = 32;

    // The link of the launch that started the process.
    void set_start(std::string url);
    // A handed-over link no page heard. False when it was not kept: kMaxLinks wait already.
    bool hold(std::string url);
    // The links in arrival order, as the page's get_current gives them;
    // nullopt when there are none. `take` hands them over for good.
    [[nodiscard]] std::optional<std::vector<std::string>> current(bool take);

private:
    std::mutex mutex_;
    std::vector<std::string> links_;
};

// Makes `exe` the desktop's handler of `scheme`: a desktop entry
// "{desktop_id}.desktop" under $XDG_DATA_HOME/applications and the default
// for "x-scheme-handler/{scheme}" in $XDG_CONFIG_HOME/mimeapps.list.
Status register_scheme(const std::string& scheme, const std::filesystem::path& exe, const std::string& desktop_id,
                       const std::string& product_name);

}  // namespace tez::deep_link
