#pragma once
// The data folder in force and how page paths are accepted inside it. Every
// failure is a plain message text that callers pass on unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/app_handle.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace tez {

// A copy of the folder in force, or none.
[[nodiscard]] std::optional<std::filesystem::path> current_data_dir(AppHandle& app);

// Path as valid UTF-8 text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& p);

// The extended-length rule: "\\?\" is dropped unless "UNC\" follows it. Paths
// on this platform never carry the prefix, so this is the identity for them.
[[nodiscard]] std::string display_path_text(std::string_view text);
[[nodiscard]] std::string display_path(const std::filesystem::path& p);

// The system's message followed by " (os error {errno})".

// realpath(3): links followed, "." and ".." gone; fails when the path does not exist.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// True when `path` begins with every component of `dir` (both canonical).
[[nodiscard]] bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// Canonical form of `text`, or of its parent with the last name appended when
// only the last component is missing.
[[nodiscard]] Result<std::filesystem::path> canonicalize_lenient(std::string_view text);

// The canonical nearest existing ancestor and the missing rest below it.
[[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>> canonicalize_via_ancestor(
    const std::filesystem::path& p);

// Whether the data folder `dir` stands there as a folder: a volume that is not
// mounted leaves it missing, and nothing may be made in its place on the bare
// mount point. Fails with "data directory {} cannot be reached: {}".
[[nodiscard]] Status data_dir_reachable(const std::filesystem::path& dir);

// Before a file or folder is created at `p` (absolute): refused while `p` lies
// inside the data folder in force and that folder cannot be reached. A path
// outside it, or no folder in force, is not this test's business.
[[nodiscard]] Status may_create_in_data_dir(AppHandle& app, const std::filesystem::path& p);

// The canonical form of `text` when it lies inside the data folder in force,
// which must be reachable.
[[nodiscard]] Result<std::filesystem::path> resolve_in_data_dir(AppHandle& app, std::string_view text);

// Opens the file `text` names for reading when the opened file lies inside the
// data folder: the last component is not followed, and the test is made on the
// descriptor's own path, so a link flipped after resolve_in_data_dir cannot
// hand over a file outside. Fails with "open {}: {}" or the texts above.
[[nodiscard]] Result<Fd> open_in_data_dir(AppHandle& app, std::string_view text);

}  // namespace tez
