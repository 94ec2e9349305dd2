#pragma once
// The updater's network part: GET over the program's HTTP client.
#include <chrono>

#include "updater/updater.hpp"

namespace tez::updater {

struct FetchPolicy {
    // The manifest and the packages come over https only; tests against a
    // plain loopback server turn this off.
    bool require_https = true;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    // Whole exchange; a package of some megabytes fits with room to spare.
    std::chrono::milliseconds overall_timeout{std::chrono::minutes(30)};
};

[[nodiscard]] Fetcher http_fetcher(FetchPolicy policy = {});

}  // namespace tez::updater
