#pragma once
// "data_dir.json": where the data folder is remembered between runs, and the
// one step that makes a checked folder the data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace tez {

inline constexpr const char* kDataDirConfigFile = "data_dir.json";

struct PersistedDataDir {
    std::string path;  // the folder in canonical form
};

// "data_dir.json" in the application's local data folder, or "app_local_data_dir: {}".
[[nodiscard]] Result<std::filesystem::path> data_dir_config_path(AppHandle& app);

// Compact JSON, one member: {"path":"..."}.
[[nodiscard]] Result<std::string> encode_persisted_data_dir(const PersistedDataDir& rec);

// The record reader: an object with exactly one string `path` (other members
// skipped) or an array of exactly one string.
[[nodiscard]] Result<PersistedDataDir> decode_persisted_data_dir(std::string_view text);
[[nodiscard]] std::string_view persisted_data_dir_expecting();


// Allows `dir` (canonical) in the file-system scope, writes "data_dir.json" and
// puts `dir` into `DataDirState`. Returns `dir`.
[[nodiscard]] Result<std::filesystem::path> apply_data_dir(AppHandle& app, const std::filesystem::path& dir);

}  // namespace tez
