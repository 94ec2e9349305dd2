#pragma once
// The update manifest that the configured endpoint serves (format in docs/updates.md).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/semver.hpp"
#include "util/result.hpp"

namespace tez::updater {

struct PlatformPackage {
    std::string url;
    std::string signature;  // base64 of the package's .minisig file
};

struct Manifest {
    std::string version;
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformPackage> platforms;
    nlohmann::ordered_json raw;
};

// The platform key of this build, e.g. "linux-x86_64".
[[nodiscard]] std::string_view platform_key();

Result<Manifest> parse_manifest(std::string_view text);

}  // namespace tez::updater
