#pragma once
// What command bodies receive of the running application. The application fills
// it at set-up (src/lib/setup.cpp); tests fill it with their own functions. No GTK here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/data_dir_state.hpp"
#include "util/result.hpp"

namespace tez {

// The desktop services behind open, reveal and the folder picker: the seam a
// backend for another platform fills differently.
struct DesktopOps {
    // Asks the system to open `path` with its default program (a folder in the file manager).
    std::function<Status(const std::filesystem::path& path)> open_path;
    // Shows `path` selected in the file manager.
    std::function<Status(const std::filesystem::path& path)> reveal_path;
    // Shows the folder picker; `done` gets the folder, nullopt when cancelled, or
    // an error. Called on the main thread; `done` may be called from any thread.
    std::function<void(const std::string& title, const std::optional<std::filesystem::path>& start,
                       std::function<void(Result<std::optional<std::filesystem::path>>)> done)>
        pick_folder;
};

struct AppHandle {
    DataDirState data_dir;
    DesktopOps desktop;
    // Adds a folder and everything below it to the file-system plugin's scope.
    // Called from any thread while the data-folder setting lock is held, which
    // the main thread may be waiting for: it must not wait for the main thread.
    std::function<Status(const std::filesystem::path& dir)> allow_directory;
};

}  // namespace tez
