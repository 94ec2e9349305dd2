#pragma once
// The folder picker behind DesktopOps::pick_folder: GTK's native chooser, which
// goes through the desktop portal where one is in use.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tez {

// Shows a select-folder chooser titled `title`, opened in `start` when given,
// over the application's active window. Call on the main thread; returns at
// once. `done` is called once on the main thread: the folder, nullopt when
// cancelled, or "URL is not a valid path" for a choice with no local path.
void pick_folder_gtk(const std::string& title, const std::optional<std::filesystem::path>& start,
                     std::function<void(Result<std::optional<std::filesystem::path>>)> done);

}  // namespace tez
