#pragma once
// Update check and installation: fetch the manifest, compare versions, fetch
// the package for this platform, verify its signature with the configured
// key, and only then replace the program's file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/manifest.hpp"
#include "util/result.hpp"

namespace tez::updater {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 512u << 20;
// The first word of a package signature's trusted comment; the version follows.
inline constexpr std::string_view kSignedProduct = "tez-helper";

struct FetchResponse {
    long status = 0;
    Bytes body;
};

struct FetchProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    std::function<void(std::size_t chunk_length)> on_chunk;
};

// A GET of `url`; fails on a transport error or when the body would pass `max_bytes`.
using Fetcher = std::function<Result<FetchResponse>(const std::string& url, std::uint64_t max_bytes, const FetchProgress&)>;

struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::ordered_json raw_json;
    PlatformPackage package;
};

// Null when the manifest offers nothing newer than `current_version` (or the
// endpoint answers 204); an error when it cannot be fetched or read.
Result<std::optional<Update>> check_for_update(const std::string& endpoint, const std::string& current_version,
                                               const Fetcher& fetch);

// The progress messages of an installation, as the page's channel receives them:
// {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":{"chunkLength":n}},
// {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::ordered_json& message)>;

// Downloads the update's package, verifies it against `pubkey_b64` and installs
// it over `target`. Nothing is written unless the signature verifies, its
// trusted comment names the update's version ("tez-helper {version} …") and
// that version is newer than the running one.
Status download_and_install(const Update& update, const std::string& pubkey_b64, const Fetcher& fetch,
                            const std::filesystem::path& target, const ProgressSink& progress);

// Refuses bytes that are not an ELF executable for this machine, so that a
// signed package of another platform never replaces the program.
Status check_executable(std::span<const std::uint8_t> bytes);

// Writes `bytes` beside `target`, syncs, and renames over it; the new file
// takes the old one's permission bits. On failure `target` is untouched.
Status replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The running program's file.
Result<std::filesystem::path> running_executable();

}  // namespace tez::updater
