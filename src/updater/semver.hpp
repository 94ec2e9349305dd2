#pragma once
// Semantic versions (semver.org 2.0.0): the manifest's version against the running one.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tez::updater {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
    std::string build;             // ignored for precedence
};

// Strict form MAJOR.MINOR.PATCH[-PRE][+BUILD]; no "v" prefix, no leading zeros.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata is ignored, a pre-release sorts before its release.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace tez::updater
