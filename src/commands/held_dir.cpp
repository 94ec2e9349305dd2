/*
 * Walks to a destination folder one component at a time from the root, so that no link is followed
 * anywhere on the way. Holding creates nothing: it keeps the descriptor of the deepest folder that
 * exists and a list of the names missing below it. Making the folder later works through that
 * list, and the descriptor is given out only once the list is empty. The real path is asked of the
 * descriptor, so a folder moved in the meantime is noticed.
 */
#include "commands/held_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "data_dir/resolve.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

// With O_PATH, O_NOFOLLOW alone would open the link itself; O_DIRECTORY turns that into a failure.
// Such a descriptor serves as the base for the *at calls and cannot list the folder.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `dir` could not be opened as a folder: a link says so, since
// the system's word for it ("Not a directory") would mislead.
std::string open_failure(int dir, const std::string& name, int errnum) {
    struct stat st{};
    if ((errnum == ENOTDIR || errnum == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return "a symbolic link, which is not followed";
    return os_error_text(errnum);
}

}  // namespace

Result<HeldDir, CommandError> HeldDir::hold(AppHandle& app, std::string_view text, ErrorCode code) {
    auto dir = current_data_dir(app);
    if (!dir) return Err(command_error_text(code, "data directory not configured"));
    std::error_code ec;
    // Normalizing before the test resolves ".." by text: with data in /srv/data,
    // "/srv/data/x/../../etc" becomes "/srv/etc" and is refused.
    const fs::path wanted = fs::absolute(fs::path(std::string(text)), ec).lexically_normal();
    // By its words, not by what links make of it: a folder that lies inside
    // only through a link is refused, since no link is followed below.
    if (ec || !path_is_inside(wanted, *dir))
        return Err(command_error(code, fmt::format("path not inside data directory: {}", text)));

    HeldDir held;
    held.text_ = std::string(text);
    held.data_dir_ = *dir;
    held.fd_ = Fd(::open("/", kDirFlags));
    if (!held.fd_.valid()) return Err(command_error(code, fmt::format("open /: {}", os_error_text(errno))));
    fs::path at("/");
    // For /srv/data/a/b this is "a/b"; for the data folder itself it is ".", which the loop below
    // skips.
    const fs::path below = wanted.lexically_relative(*dir);
    auto step = [&](const std::string& part) -> std::optional<CommandError> {
        at /= part;
        Fd next(::openat(held.fd_.get(), part.c_str(), kDirFlags));
        if (!next.valid())
            return command_error(code, fmt::format("open {}: {}", path_text(at), open_failure(held.fd_.get(), part, errno)));
        held.fd_ = std::move(next);
        return std::nullopt;
    };
    // Each component of the data folder must already exist; a missing one is an error here and is
    // not queued for creation.
    for (const auto& part : *dir) {
        if (part.empty() || part == "/") continue;
        if (auto failed = step(part.string())) return Err(std::move(*failed));
    }
    for (const auto& part : below) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // Below a missing folder nothing can exist, so the remaining names are queued unopened:
        // with "a" present and "b" absent, a/b/c leaves "b", "c".
        if (!held.missing_.empty()) {
            held.missing_.push_back(name);
            continue;
        }
        Fd next(::openat(held.fd_.get(), name.c_str(), kDirFlags));
        if (next.valid()) {
            at /= name;
            held.fd_ = std::move(next);
        } else if (errno == ENOENT) {
            held.missing_.push_back(name);
        } else {
            return Err(command_error(
                code, fmt::format("open {}: {}", path_text(at / name), open_failure(held.fd_.get(), name, errno))));
        }
    }
    return held;
}

Result<int, int> HeldDir::make() {
    while (!missing_.empty()) {
        const std::string& name = missing_.front();
        // EEXIST is accepted because another transfer may have made the folder first; the open
        // that follows still refuses anything but a real folder.
        if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Err<int>{errno};
        Fd next(::openat(fd_.get(), name.c_str(), kDirFlags));
        if (!next.valid()) return Err<int>{errno};
        fd_ = std::move(next);
        // Removed only after its folder is open, so a failed call leaves the list matching the
        // descriptor and can be repeated.
        missing_.erase(missing_.begin());
    }
    return fd_.get();
}

Result<fs::path> HeldDir::real_path(int dir_fd) const {
    auto real = fd_real_path(dir_fd);
    if (!real || !path_is_inside(*real, data_dir_)) return err(fmt::format("path not inside data directory: {}", text_));
    return real;
}

}  // namespace tez
