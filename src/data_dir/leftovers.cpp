#include "data_dir/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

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

// A stage holds what an archive's entries made of folders; deeper than this
// it is left (and said so) rather than holding a descriptor per level.
constexpr int kDeepestStageFolder = 256;

// Empties the folder `name` in `parent` and removes it, reached and emptied
// without following a link: a link inside goes as a link. False when anything
// stayed.
bool remove_tree_at(int parent, const std::string& name, int depth) {
    if (depth > kDeepestStageFolder) return false;
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return false;
    const int listing = ::dup(dir.get());
    if (listing < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
    if (!d) {
        ::close(listing);
        return false;
    }
    bool all = true;
    std::vector<std::string> folders;
    while (struct dirent* e = ::readdir(d.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        struct stat st{};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
        } else if (S_ISDIR(st.st_mode)) {
            folders.push_back(entry);
        } else if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) {
            all = false;
        }
    }
    d.reset();
    for (const auto& f : folders) all = remove_tree_at(dir.get(), f, depth + 1) && all;
    dir.reset();
    return all && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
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
        if (S_ISDIR(st.st_mode) && is_extraction_stage_name(name)) {
            if (remove_tree_at(dir, name, 0)) {
                ++removed;
                log::info("helper::data_dir", "Removed the extraction folder of an interrupted archive download: {}",
                          path_text(shown / name));
            } else {
                log::warn("helper::data_dir", "Could not remove all of {}", path_text(shown / name));
            }
        } else if (S_ISDIR(st.st_mode)) {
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

bool is_extraction_stage_name(std::string_view name) {
    constexpr std::string_view prefix = ".helper-zip-";
    constexpr std::string_view suffix = ".d";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    return is_lower_hex(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::size_t remove_interrupted_downloads(const fs::path& data_dir) {
    std::size_t removed = 0;
    Fd root(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) sweep(root.get(), data_dir, 0, removed);
    return removed;
}

}  // namespace tez
