#include "data_dir/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "data_dir/resolve.hpp"
#include "log/log.hpp"
#include "util/files.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

// The data folder is depth 0; a record's Editing and Attachments folders lie at
// 3, or 4 below an environment folder. Deeper folders hold extracted files only.
constexpr int kDeepestFolder = 4;

bool is_lower_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// `dir` is open; the folders below it are opened relative to it, never through
// a link, so a link swapped in for a folder leads nowhere.
void sweep(int dir, const fs::path& shown, int depth, std::size_t& removed) {
    const int listing = ::dup(dir);
    if (listing < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
    if (!d) {
        ::close(listing);
        return;
    }
    while (struct dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kDeepestFolder) continue;
            Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) sweep(sub.get(), shown / name, depth + 1, removed);
        } else if (S_ISREG(st.st_mode) && is_download_temp_name(name)) {
            if (::unlinkat(dir, name.c_str(), 0) == 0) {
                ++removed;
                log::info("helper::data_dir", "Removed the temporary file of an interrupted download: {}",
                          path_text(shown / name));
            } else {
                log::warn("helper::data_dir", "Could not remove {}: {}", path_text(shown / name), os_error_text(errno));
            }
        }
    }
}

}  // namespace

bool is_download_temp_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    name.remove_suffix(suffix.size());
    for (std::string_view prefix : {std::string_view(".helper-download-"), std::string_view(".helper-zip-")})
        if (name.starts_with(prefix)) return is_lower_hex(name.substr(prefix.size()));
    return false;
}

std::size_t remove_interrupted_downloads(const fs::path& data_dir) {
    std::size_t removed = 0;
    Fd root(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) sweep(root.get(), data_dir, 0, removed);
    return removed;
}

}  // namespace tez
