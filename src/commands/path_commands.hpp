#pragma once
// Commands on one path inside the data folder: open, reveal, office-lock test.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "util/result.hpp"

namespace tez {

// Opens a document with its default program, a folder in the file manager.
// Never runs a program: a file that would be executed is refused.
[[nodiscard]] Status open_data_path(AppHandle& app, std::string_view path);

// Shows the path selected in the file manager.
[[nodiscard]] Status reveal_data_path(AppHandle& app, std::string_view path);

// True when an office editor's lock file stands beside the document.
[[nodiscard]] Result<bool> is_office_locked(AppHandle& app, std::string_view path);

// The three lock-file names for a document named `name` (valid UTF-8), in the
// order they are tested.
[[nodiscard]] std::array<std::string, 3> office_lock_names(std::string_view name);

}  // namespace tez
