// A launch's arguments as a browser or a second launch gives them: the link
// found is one of the arguments, and removing it leaves every other one.
#include <string>
#include <vector>

#include "deep_link/deep_link.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tez::fuzz::check;
    // Arguments are separated by NUL bytes, as in /proc/PID/cmdline.
    std::vector<std::string> argv{"/usr/bin/tez-helper"};
    std::string cur;
    for (char c : tez::fuzz::text(data, size)) {
        if (c == '\0') {
            argv.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    argv.push_back(std::move(cur));
    const std::vector<std::string> schemes{"vezovaded"};
    const auto link = tez::deep_link::link_from_args(argv, schemes);
    const auto rest = tez::deep_link::args_without_link(argv, schemes);
    if (link) {
        check(rest.size() + 1 == argv.size(), "only the link is removed");
        bool found = false;
        for (std::size_t i = 1; i < argv.size(); ++i) found = found || argv[i] == *link;
        check(found, "the link is one of the arguments, as given");
    } else {
        check(rest == argv, "without a link nothing is removed");
    }
    return 0;
}
