#pragma once
#include <filesystem>
#include <mutex>
#include <optional>

namespace tez {

// The process-wide data folder: empty at start, filled by the restore at
// start-up or by the data-folder commands. Held in canonical form.
struct DataDirState {
    // Guards `dir` only: held to copy or replace it, never across a file-system call.
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
    // Serialises whole settings of the folder (checks, "data_dir.json", `dir`), so
    // two overlapping settings cannot leave the file and `dir` naming different
    // folders. Never held while the folder picker is open.
    std::mutex setting;
};

}  // namespace tez
