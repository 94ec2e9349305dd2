#pragma once
#include <filesystem>
#include <mutex>
#include <optional>

namespace tez {

// The process-wide data folder: empty at start, filled by the restore at
// start-up or by the data-folder commands. Held in canonical form.
struct DataDirState {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
};

}  // namespace tez
