#pragma once
// The commands with which the page learns, sets and changes the data folder.
// Failures are plain texts for the page.
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "util/result.hpp"

namespace tez {

inline constexpr const char* kChooseDataDirTitle = "Choose folder for TEZ Helper files";

// The folder in force in display form, or none.
[[nodiscard]] std::optional<std::string> get_data_dir(AppHandle& app);

// Sets the folder `path` itself, only while none is in force.
[[nodiscard]] Result<std::string> configure_data_dir(AppHandle& app, std::string_view path);

// Shows the folder picker (started on the main thread) and applies the choice
// with the "TEZ Helper" subfolder; none when the picker is cancelled. A refused
// choice whose folder the picker made (and that is still empty) is removed.
// Blocks the calling task until the picker answers, so it must not run on the
// main thread.
[[nodiscard]] Result<std::optional<std::string>> choose_data_dir(AppHandle& app);

}  // namespace tez
