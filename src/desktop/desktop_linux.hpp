#pragma once
// The desktop services behind open and reveal on a freedesktop system, through
// GIO and the session bus only (no GTK, never a shell). The folder picker needs
// GTK and lives in the shell.
#include <filesystem>

#include "base/app_handle.hpp"
#include "util/result.hpp"

namespace tez {

// open_path and reveal_path; pick_folder is left empty for the shell to fill.
[[nodiscard]] DesktopOps linux_desktop_ops();

// Opens `path` with the default program for its type (a folder with the file
// manager). Replies once the program is started. Fails with the system's text.
[[nodiscard]] Status open_with_default_program(const std::filesystem::path& path);

// Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show `path`
// selected; when no file manager answers, opens the containing folder instead.
[[nodiscard]] Status reveal_in_file_manager(const std::filesystem::path& path);

// Fails, with the reason, for a regular file that opening would run as a program
// rather than show as a document: executable bit, desktop launcher, or a program
// content type by name or by content. Anything else (folders, missing paths) passes.
[[nodiscard]] Status refuse_program(const std::filesystem::path& path);

}  // namespace tez
