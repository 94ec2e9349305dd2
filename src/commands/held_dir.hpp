#pragma once
// A transfer's destination folder, held by descriptor from the request check
// to the last write: the data folder and every existing folder below it are
// opened without following a link, and everything the transfer creates is
// created relative to those descriptors. A folder swapped for a link while the
// service holds its answer is never written through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/command_error.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace tez {

class HeldDir {
public:
    // Holds the folder `text` names inside the data folder in force, as far as
    // it exists; failures carry `code`.
    [[nodiscard]] static Result<HeldDir, CommandError> hold(AppHandle& app, std::string_view text, ErrorCode code);

    // The whole folder: the missing folders are made below the held one, each
    // opened without following a link. On failure, the errno.
    [[nodiscard]] Result<int, int> make();
    // The folder's descriptor once it exists whole (after make()), else -1.
    [[nodiscard]] int fd() const { return missing_.empty() ? fd_.get() : -1; }
    // Where the held folder really is now, when that is still inside the data
    // folder; a folder moved out of it is refused with the resolver's text.
    [[nodiscard]] Result<std::filesystem::path> real_path() const { return real_path(fd_.get()); }
    // The same for a folder open at `dir_fd` (one below the held folder).
    [[nodiscard]] Result<std::filesystem::path> real_path(int dir_fd) const;

private:
    Fd fd_;
    std::vector<std::string> missing_;
    std::string text_;
    std::filesystem::path data_dir_;
};

}  // namespace tez
