#pragma once
// The one road by which a folder becomes the data folder, and its restore at start-up.
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/app_handle.hpp"
#include "util/result.hpp"

namespace tez {

// The folder that the folder picker's choice is placed in.
inline constexpr std::string_view kProductSubfolder = "TEZ Helper";

// Refuses folders that must never hold the program's working files: the root,
// the home folder and every folder that contains it, the helper's own data
// folder, hidden folders of home, another user's drives and the system's
// top-level folders. Reads the known folders; changes nothing.
[[nodiscard]] Status check_protected_folder(AppHandle& app, const std::filesystem::path& candidate);

// Validates `path`, creates it (with the "TEZ Helper" subfolder unless
// `exact_folder`) and applies it. Returns the canonical folder now in force.
// Takes `DataDirState::setting` for the whole setting.
[[nodiscard]] Result<std::filesystem::path> set_data_dir(AppHandle& app, std::string_view path, bool exact_folder);

// The same with `DataDirState::setting` already held by the caller, for a caller
// whose own test must not be overtaken by another setting.
[[nodiscard]] Result<std::filesystem::path> set_data_dir_locked(AppHandle& app, std::string_view path,
                                                                bool exact_folder,
                                                                const std::unique_lock<std::mutex>& setting);

// Applies the folder named in "data_dir.json", if any. Never fails: a missing or
// malformed file is skipped silently, a rejected folder logs a warning. A
// folder that does not exist is applied without being created; one that does
// loses the download temporaries an interrupted run left in it.
void restore_data_dir(AppHandle& app);

}  // namespace tez
