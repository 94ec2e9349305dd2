/*
 * Runs desktop actions and a lock test on one path each. Every command first resolves its path
 * against the data folder and from then on uses only the resolved form. Opening and revealing go
 * through callbacks of the application handle that may be unset, which is reported as an error
 * text; the lock test merely looks at the file system.
 */
#include "commands/path_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <glib.h>

#include "data_dir/resolve.hpp"
#include "desktop/desktop_linux.hpp"

namespace tez {
namespace fs = std::filesystem;

Status open_data_path(AppHandle& app, std::string_view path) {
    auto resolved = resolve_in_data_dir(app, path);
    if (!resolved) return err(resolved.error());
    const std::string shown = path_text(*resolved);
    // Asked before the opener is looked up, so a program is refused with its own reason even where
    // no opener exists.
    if (auto st = refuse_program(*resolved); !st) return err(fmt::format("open_path {}: {}", shown, st.error()));
    if (!app.desktop.open_path) return err(fmt::format("open_path {}: no opener available", shown));
    if (auto st = app.desktop.open_path(*resolved); !st) return err(fmt::format("open_path {}: {}", shown, st.error()));
    return {};
}

Status reveal_data_path(AppHandle& app, std::string_view path) {
    auto resolved = resolve_in_data_dir(app, path);
    if (!resolved) return err(resolved.error());
    const std::string shown = path_text(*resolved);
    if (!app.desktop.reveal_path) return err(fmt::format("reveal_item_in_dir {}: no file manager available", shown));
    if (auto st = app.desktop.reveal_path(*resolved); !st)
        return err(fmt::format("reveal_item_in_dir {}: {}", shown, st.error()));
    return {};
}

// "report.docx" gives "~$port.docx", "~$report.docx" and ".~lock.report.docx#". The first form
// drops two characters, counted as characters so that a multi-byte one is not split; a name of two
// or fewer is kept whole.
std::array<std::string, 3> office_lock_names(std::string_view name) {
    const glong chars = g_utf8_strlen(name.data(), static_cast<gssize>(name.size()));
    std::string_view tail = name;
    if (chars > 2) {
        const char* after_two = g_utf8_offset_to_pointer(name.data(), 2);
        tail = name.substr(static_cast<std::size_t>(after_two - name.data()));
    }
    const std::string whole(name);
    return {"~$" + std::string(tail), "~$" + whole, ".~lock." + whole + "#"};
}

Result<bool> is_office_locked(AppHandle& app, std::string_view path) {
    auto resolved = resolve_in_data_dir(app, path);
    if (!resolved) return err(resolved.error());
    const fs::path& doc = *resolved;
    // The root is its own parent, so it has no folder beside it to search.
    if (!doc.has_parent_path() || doc.parent_path() == doc)
        return err(fmt::format("no parent: {}", path_text(doc)));
    const std::string name = doc.filename().native();
    if (name.empty() || name == "." || name == ".." ||
        !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return err(fmt::format("no filename: {}", path_text(doc)));
    const fs::path dir = doc.parent_path();
    for (const auto& lock : office_lock_names(name)) {
        struct stat st{};
        // Any stat failure counts as no lock, not only a missing file.
        if (::stat((dir / lock).c_str(), &st) == 0) return true;
    }
    return false;
}

}  // namespace tez
