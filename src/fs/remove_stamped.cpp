// The data folder's removals for the page: a judged file, only while it is the
// one the caller judged, and an empty folder; both relative to held folders,
// no link followed.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs_ops.hpp"

namespace tez::fsops {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool same_stamp(const struct stat& st, const Stamp& s) {
    return static_cast<std::uint64_t>(st.st_size) == s.size && epoch_ns_text(st.st_mtim) == s.mtime_ns &&
           (!s.ctime_ns || epoch_ns_text(st.st_ctim) == *s.ctime_ns) && (!s.file_id || file_id_text(st) == *s.file_id);
}

// The rename aside changes the change time, so the file found there is matched
// to the one judged by everything else.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Result<Fd, int> walk_beneath(int dir_fd, const fs::path& rel) {
    Fd at(::openat(dir_fd, ".", kFolderFlags));
    if (!at.valid()) return Err<int>{errno};
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") return Err<int>{EXDEV};
        Fd next(::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next.valid()) {
            const int e = errno;
            struct stat st{};
            // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY then refuses.
            if (e == ENOTDIR && ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Err<int>{ELOOP};
            return Err<int>{e};
        }
        at = std::move(next);
    }
    return at;
}

std::string aside_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format(".tez-removing-{}-{}", ::getpid(), counter++);
}

}  // namespace

const char* stamped_removal_name(StampedRemoval r) {
    switch (r) {
        case StampedRemoval::removed: return "removed";
        case StampedRemoval::gone: return "gone";
        case StampedRemoval::changed: return "changed";
    }
    return "changed";
}

Result<Fd, int> open_folder_beneath(int dir_fd, const fs::path& rel, bool walk) {
    if (!walk) {
        struct open_how how{};
        how.flags = kFolderFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const char* text = rel.empty() ? "." : rel.c_str();
        const long fd = ::syscall(SYS_openat2, dir_fd, text, &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        // Kernels before 5.6 lack the call; some sandboxes refuse calls they do not know.
        if (errno != ENOSYS && errno != EPERM) return Err<int>{errno};
    }
    return walk_beneath(dir_fd, rel);
}

Result<StampedRemoval> remove_stamped(const fs::path& dir, const fs::path& p, const Stamp& expect,
                                      const std::function<void()>& judged) {
    auto fail = [&](const std::string& why) { return err(fmt::format("remove {}: {}", p.string(), why)); };
    const fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
    const std::string name = rel.filename().string();
    if (rel.empty() || *rel.begin() == ".." || name.empty() || name == "." || name == "..")
        return fail(fmt::format("not inside {}", dir.string()));

    Fd top(::open(dir.c_str(), kFolderFlags));
    if (!top.valid()) return fail(std::strerror(errno));
    auto folder = open_folder_beneath(top.get(), rel.parent_path());
    if (!folder) {
        const int e = folder.error();
        if (e == ENOENT || e == ENOTDIR) return StampedRemoval::gone;
        if (e == ELOOP) return fail("a folder on its path is a symbolic link, which is not followed");
        return fail(std::strerror(e));
    }
    const int at = folder->get();

    struct stat judged_st{};
    if (::fstatat(at, name.c_str(), &judged_st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return StampedRemoval::gone;
        return fail(std::strerror(errno));
    }
    if (S_ISLNK(judged_st.st_mode)) return fail("a symbolic link, which is not followed");
    if (!S_ISREG(judged_st.st_mode)) return fail("not a regular file");
    if (!same_stamp(judged_st, expect)) return StampedRemoval::changed;
    if (judged) judged();

    // Under a name no one else knows, the file cannot be swapped any more: what
    // stands there is either the file judged, or one saved into its name since.
    const std::string aside = aside_name();
    if (::renameat(at, name.c_str(), at, aside.c_str()) != 0) {
        if (errno == ENOENT) return StampedRemoval::gone;
        return fail(std::strerror(errno));
    }
    struct stat moved{};
    const bool same = ::fstatat(at, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_file(moved, judged_st);
    if (same && ::unlinkat(at, aside.c_str(), 0) == 0) return StampedRemoval::removed;
    const int unlink_error = same ? errno : 0;
    if (const int e = move_no_replace_at(at, aside, name); e != 0)
        return fail(fmt::format("it could not be put back and is kept as {}: {}", (p.parent_path() / aside).string(),
                                std::strerror(e)));
    if (same) return fail(std::strerror(unlink_error));
    return StampedRemoval::changed;
}

Status remove_empty_folder(const fs::path& dir, const fs::path& p) {
    auto fail = [&](const std::string& why) { return err(fmt::format("remove {}: {}", p.string(), why)); };
    fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
    if (!rel.empty() && !rel.has_filename()) rel = rel.parent_path();  // "a/b/": the folder b
    const std::string name = rel.filename().string();
    if (rel.empty() || *rel.begin() == ".." || name.empty() || name == "." || name == "..")
        return fail(fmt::format("not inside {}", dir.string()));
    Fd top(::open(dir.c_str(), kFolderFlags));
    if (!top.valid()) return fail(std::strerror(errno));
    auto folder = open_folder_beneath(top.get(), rel.parent_path());
    if (!folder) {
        if (folder.error() == ELOOP) return fail("a folder on its path is a symbolic link, which is not followed");
        return fail(std::strerror(folder.error()));
    }
    // rmdir itself refuses a file, a link and a folder that holds anything.
    if (::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace tez::fsops
