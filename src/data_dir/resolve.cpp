/*
 * Decides whether a path belongs to the data folder by comparing resolved paths component by
 * component. Requests from the page take a copy of the folder in force, make sure it can be
 * reached, and then resolve or open the path and test the result against that copy. Paths that do
 * not exist yet are resolved through an existing parent or ancestor, with the missing names
 * appended.
 */
#include "data_dir/resolve.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "util/files.hpp"
#include "util/text.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

// The parent and last name of a path, taken by components:
// repeated and trailing separators and inner "." components do not count, and
// a last component ".." has no name.
struct LastSplit {
    std::optional<std::string> parent;  // none for a root or an empty path
    std::optional<std::string> name;    // none when the last component is "." or ".."
};

// "/a/b/./c//" gives parent "/a/b" and name "c"; "/a" gives parent "/"; a bare "a" gives an empty
// parent, which the callers refuse; "/" gives neither part.
LastSplit split_last(const std::string& text) {
    const bool absolute = !text.empty() && text[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        std::string part = text.substr(i, j - i);
        // A leading "." of a relative path is kept, so "./a" has the parent ".", which can be
        // resolved.
        if (!part.empty() && !(part == "." && (absolute || !parts.empty()))) parts.push_back(std::move(part));
        i = j + 1;
    }
    LastSplit out;
    if (parts.empty()) return out;
    std::string parent = absolute ? "/" : "";
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        if (k > 0) parent += '/';
        parent += parts[k];
    }
    out.parent = std::move(parent);
    if (parts.back() != "." && parts.back() != "..") out.name = parts.back();
    return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<fs::path> current_data_dir(AppHandle& app) {
    // The copy is made under the lock, so a caller keeps testing against one folder even if
    // apply_data_dir replaces it meanwhile.
    std::lock_guard lock(app.data_dir.mutex);
    return app.data_dir.dir;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::string display_path_text(std::string_view text) {
    constexpr std::string_view prefix = "\\\\?\\";
    constexpr std::string_view unc = "UNC\\";
    if (text.substr(0, prefix.size()) == prefix) {
        std::string_view rest = text.substr(prefix.size());
        if (rest.substr(0, unc.size()) != unc) return std::string(rest);
    }
    return std::string(text);
}

std::string display_path(const fs::path& p) { return display_path_text(path_text(p)); }

Result<fs::path> canonical_path(const fs::path& p) {
    if (has_nul(p.native())) return err("path contains a NUL character");
    // With a null buffer realpath allocates the result by malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (!real) return err(os_error_text(errno));
    return fs::path(real.get());
}

// Whole components are compared, so "/data2/x" is not inside "/data" although the text begins
// alike. A folder counts as inside itself. ".." is not resolved here, so it must be gone
// beforehand.
bool path_is_inside(const fs::path& path, const fs::path& dir) {
    auto pi = path.begin();
    for (auto di = dir.begin(); di != dir.end(); ++di) {
        if (di->empty()) continue;  // a trailing separator
        while (pi != path.end() && pi->empty()) ++pi;
        if (pi == path.end() || pi->native() != di->native()) return false;
        ++pi;
    }
    return true;
}

Result<fs::path> canonicalize_lenient(std::string_view text_in) {
    const std::string text(text_in);
    if (text.empty()) return err("empty path");
    // A C call would stop at the NUL and see another path; refuse it whole.
    if (has_nul(text)) return err(fmt::format("canonicalize {}: path contains a NUL character", text));
    if (exists_followed(text)) {
        auto c = canonical_path(text);
        if (!c) return err(fmt::format("canonicalize {}: {}", text, c.error()));
        return c;
    }
    const LastSplit s = split_last(text);
    if (!s.parent || s.parent->empty()) return err(fmt::format("no parent for {}", text));
    if (!s.name) return err(fmt::format("no filename for {}", text));
    auto parent = canonical_path(*s.parent);
    if (!parent) return err(fmt::format("canonicalize parent {}: {}", path_text(*s.parent), parent.error()));
    // split_last gives no name for "." or "..", so the appended name cannot climb out of the
    // resolved parent.
    return *parent / *s.name;
}

// Each turn moves the last name of `current` to the front of `rest`. If only "/mnt" exists,
// "/mnt/x/a" goes through rest "a" and "x/a" and returns "/mnt" with "x/a"; a path that exists
// whole returns an empty rest. A ".." met in the missing part is an error, since it cannot be
// resolved.
Result<std::pair<fs::path, fs::path>> canonicalize_via_ancestor(const fs::path& p) {
    const std::string received = p.native();
    if (has_nul(received)) return err(fmt::format("invalid path component in '{}'", path_text(p)));
    std::string current = received;
    fs::path rest;
    for (;;) {
        if (exists_followed(current)) {
            auto c = canonical_path(current);
            if (!c) return err(fmt::format("canonicalize {}: {}", path_text(current), c.error()));
            return std::pair{std::move(*c), std::move(rest)};
        }
        const LastSplit s = split_last(current);
        if (!s.parent || s.parent->empty()) return err(fmt::format("no existing ancestor of '{}'", path_text(p)));
        if (!s.name) return err(fmt::format("invalid path component in '{}'", path_text(p)));
        // Joining a name with an empty path would leave a trailing separator, so the first name is
        // taken alone.
        rest = rest.empty() ? fs::path(*s.name) : fs::path(*s.name) / rest;
        current = *s.parent;
    }
}

Status data_dir_reachable(const fs::path& dir) {
    struct stat st{};
    int e = 0;
    // stat follows links, so a link to a folder passes; errno is saved at once, before a later
    // call can change it.
    if (::stat(dir.c_str(), &st) != 0)
        e = errno;
    else if (!S_ISDIR(st.st_mode))
        e = ENOTDIR;
    if (e == 0) return {};
    return err(fmt::format("data directory {} cannot be reached: {}", display_path(dir), os_error_text(e)));
}

Status may_create_in_data_dir(AppHandle& app, const fs::path& p) {
    auto dir = current_data_dir(app);
    // `p` may not exist yet, so ".." is folded by text alone: "/data/../x" counts as outside
    // "/data".
    if (!dir || !path_is_inside(p.lexically_normal(), *dir)) return {};
    return data_dir_reachable(*dir);
}

Result<fs::path> resolve_in_data_dir(AppHandle& app, std::string_view text) {
    auto dir = current_data_dir(app);
    if (!dir) return err("data directory not configured");
    if (auto st = data_dir_reachable(*dir); !st) return err(st.error());
    auto c = canonicalize_lenient(text);
    if (!c) return c;
    // Tested on the canonical form, so an existing link inside the folder that leads outside is
    // refused.
    if (!path_is_inside(*c, *dir)) return err(fmt::format("path not inside data directory: {}", text));
    return c;
}

Result<Fd> open_in_data_dir(AppHandle& app, std::string_view text) {
    auto dir = current_data_dir(app);
    if (!dir) return err("data directory not configured");
    if (auto st = data_dir_reachable(*dir); !st) return err(st.error());
    const std::string name(text);
    if (has_nul(name)) return err(fmt::format("open {}: path contains a NUL character", path_text(name)));
    auto f = open_read_nofollow(name);
    if (!f) return err(fmt::format("open {}: {}", path_text(name), os_error_text(f.error())));
    auto real = fd_real_path(f->get());
    // A descriptor whose path cannot be determined is refused like one outside.
    if (!real || !path_is_inside(*real, *dir)) return err(fmt::format("path not inside data directory: {}", text));
    return std::move(*f);
}

}  // namespace tez
