#pragma once
// File helpers of the transfer commands: exclusive creation and moves that
// never replace a file.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "util/files.hpp"

namespace tez::transfer_io {

// Creates a new file named `name` in the folder `dir_fd`; never opens one
// that exists and never follows a link.
[[nodiscard]] inline Fd create_exclusive_at(int dir_fd, const std::string& name) {
    return Fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Renames `from` to `to` in the folder `dir_fd` unless something stands at
// `to` (then EEXIST); link and unlink where RENAME_NOREPLACE is missing.
[[nodiscard]] inline int move_no_replace_at(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

// The platform's join: one separator unless `dir` already ends with one.
[[nodiscard]] inline std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace tez::transfer_io
