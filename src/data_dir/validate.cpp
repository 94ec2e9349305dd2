#include "data_dir/validate.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <glib.h>

#include "data_dir/leftovers.hpp"
#include "data_dir/persist.hpp"
#include "data_dir/resolve.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

// Top-level folders of the system that never hold user files.
constexpr std::array<std::string_view, 15> kSystemFolders = {
    "bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "run", "sbin", "srv", "sys", "usr", "var"};

std::vector<std::string> named_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == "/" || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_is_inside(a, b) && path_is_inside(b, a); }

// A known folder as the resolver gives it and, when it exists, as the system
// resolves it, so a home reached through a link is still recognised.
std::vector<fs::path> known_folder_forms(paths::Dir which) {
    std::vector<fs::path> out;
    auto d = paths::resolve(which);
    if (!d) return out;
    fs::path n = d->lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();  // a trailing separator
    out.push_back(n);
    if (auto c = canonical_path(*d); c && !same_path(*c, out.front())) out.push_back(*c);
    return out;
}

// udisks2 mounts a user's drives at /run/media/{user}/{label} on Fedora, Arch
// and openSUSE (Debian's /media/{user} is no system folder).
const fs::path kUserMounts = "/run/media";

// A drive the user mounted. The folder of the mount points itself is not one.
bool on_own_removable_drive(const fs::path& candidate) {
    const char* user = g_get_user_name();
    if (user == nullptr || *user == '\0') return false;
    const fs::path mounts = kUserMounts / user;
    return path_is_inside(candidate, mounts) && !same_path(candidate, mounts);
}

// A folder of another user's mount points, or on one of that user's drives.
bool on_other_users_drive(const fs::path& candidate) {
    if (!path_is_inside(candidate, kUserMounts) || same_path(candidate, kUserMounts)) return false;
    const char* user = g_get_user_name();
    const auto below = candidate.lexically_relative(kUserMounts);
    return user == nullptr || below.begin()->native() != user;
}

std::string ascii_lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

bool valid_utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Whether folders below this home count as the user's even under a system
// folder (/var/home/{user}): not for a home that is the root or a system
// folder itself (HOME=/ or HOME=/var would make every system folder "home").
bool home_lends_its_folders(const fs::path& home) {
    const auto comps = named_components(home);
    if (comps.empty()) return false;
    if (comps.size() > 1 || !valid_utf8(comps.front())) return true;
    return std::find(kSystemFolders.begin(), kSystemFolders.end(), ascii_lower(comps.front())) == kSystemFolders.end();
}

// The folder is stored and handed to the page as UTF-8 text; a name that is not
// would come back as a different folder, and no page path could reach it.
Status check_text_form(const fs::path& p) {
    if (valid_utf8(p.native())) return {};
    return err(fmt::format("'{}' cannot be used: its name is not valid UTF-8 text.", path_text(p)));
}

bool has_parent_component(std::string_view path) {
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        if (path.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

// A remembered folder that is missing at start: the checks of a setting on the
// path as its nearest existing ancestor resolves it, then applied uncreated.
Result<fs::path> apply_uncreated_locked(AppHandle& app, std::string_view path) {
    if (has_parent_component(path))
        return err(fmt::format("path may not contain '..': {}", path_text(std::string(path))));
    auto found = canonicalize_via_ancestor(fs::path(std::string(path)));
    if (!found) return err(found.error());
    const fs::path candidate = found->second.empty() ? found->first : found->first / found->second;
    if (auto st = check_protected_folder(app, candidate); !st) return err(st.error());
    if (auto st = check_text_form(candidate); !st) return err(st.error());
    return apply_data_dir(app, candidate);
}

}  // namespace

Status check_protected_folder(AppHandle& /*app*/, const fs::path& candidate) {
    const std::string shown = path_text(candidate);
    const auto comps = named_components(candidate);
    if (comps.empty())
        return err(fmt::format("'{}' is a filesystem root; choose a folder inside your user directory.", shown));

    const auto homes = known_folder_forms(paths::Dir::Home);
    for (const auto& h : homes)
        if (same_path(candidate, h)) return err(fmt::format("'{}' is your home directory; choose a subfolder.", shown));
    // A folder that holds home would put all of it (keys, start-up scripts) in the page's reach.
    for (const auto& h : homes)
        if (path_is_inside(h, candidate))
            return err(fmt::format("'{}' contains your home directory; choose a folder inside it.", shown));

    // Before the hidden-folder test: the helper's own folder lies inside a hidden
    // folder of home and must be named for what it is.
    for (const auto& d : known_folder_forms(paths::Dir::AppLocalData))
        if (path_is_inside(candidate, d)) return err(fmt::format("'{}' is the helper's internal config directory.", shown));

    for (const auto& h : homes) {
        if (!path_is_inside(candidate, h)) continue;
        const auto below = candidate.lexically_relative(h);
        if (below.empty() || below.begin() == below.end()) continue;
        const std::string first = below.begin()->native();
        if (valid_utf8(first) && !first.empty() && first[0] == '.')
            return err(fmt::format("'{}' is a hidden configuration directory.", shown));
    }

    // A home below a system folder (/var/home, where image-based systems link
    // /home) is still the user's.
    const bool in_home = std::any_of(homes.begin(), homes.end(), [&](const fs::path& h) {
        return home_lends_its_folders(h) && path_is_inside(candidate, h);
    });
    const bool users_own = in_home || on_own_removable_drive(candidate);
    if (!users_own && on_other_users_drive(candidate))
        return err(fmt::format("'{}' is on another user's drive; choose a folder on a drive of your own.", shown));
    if (!users_own && valid_utf8(comps.front())) {
        const std::string first = ascii_lower(comps.front());
        if (std::find(kSystemFolders.begin(), kSystemFolders.end(), first) != kSystemFolders.end())
            return err(fmt::format("'{}' is a system folder.", shown));
    }
    return {};
}

Result<fs::path> set_data_dir_locked(AppHandle& app, std::string_view path, bool exact_folder,
                                     const std::unique_lock<std::mutex>& /*setting*/) {
    if (has_parent_component(path)) return err(fmt::format("path may not contain '..': {}", path_text(std::string(path))));

    auto found = canonicalize_via_ancestor(fs::path(std::string(path)));
    if (!found) return err(found.error());
    const fs::path candidate = found->second.empty() ? found->first : found->first / found->second;
    if (auto st = check_protected_folder(app, candidate); !st) return err(st.error());
    if (auto st = check_text_form(candidate); !st) return err(st.error());

    fs::path target = candidate;
    if (!exact_folder) {
        const std::string last = candidate.filename().native();
        if (!(valid_utf8(last) && last == kProductSubfolder)) target = candidate / std::string(kProductSubfolder);
    }

    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return err(fmt::format("mkdir {}: {}", path_text(target), os_error_text(ec)));
    auto canonical = canonical_path(target);
    if (!canonical) return err(fmt::format("canonicalize {}: {}", path_text(target), canonical.error()));
    if (auto st = check_protected_folder(app, *canonical); !st) return err(st.error());
    if (auto st = check_text_form(*canonical); !st) return err(st.error());
    return apply_data_dir(app, *canonical);
}

Result<fs::path> set_data_dir(AppHandle& app, std::string_view path, bool exact_folder) {
    std::unique_lock setting(app.data_dir.setting);
    return set_data_dir_locked(app, path, exact_folder, setting);
}

void restore_data_dir(AppHandle& app) {
    auto file = data_dir_config_path(app);
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return;
    auto rec = decode_persisted_data_dir(text);
    if (!rec || rec->path.empty()) return;
    // A folder missing at start may lie on a volume not mounted yet (a USB disk,
    // a share not yet connected): made now, it would stand on the bare mount
    // point and the page would take the empty folder for its own. It stays in
    // force uncreated instead; nothing is made in it until it is there
    // (data_dir_reachable), and choosing or configuring a folder still creates it.
    std::unique_lock setting(app.data_dir.setting);
    struct stat st{};
    const bool present = ::stat(rec->path.c_str(), &st) == 0;
    auto dir = present ? set_data_dir_locked(app, rec->path, true, setting) : apply_uncreated_locked(app, rec->path);
    setting.unlock();
    if (!dir) {
        log::warn("helper::data_dir", "Persisted data dir rejected on startup ({}); will reconfigure", dir.error());
        return;
    }
    log::info("helper::data_dir", "Restored data dir from config: {}", display_path(*dir));
    if (auto reachable = data_dir_reachable(*dir); !reachable) {
        log::warn("helper::data_dir", "{}; it stays configured, and nothing is created in it until it is there",
                  reachable.error());
        return;
    }
    remove_interrupted_downloads(*dir);
}

}  // namespace tez
