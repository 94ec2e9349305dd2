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

// Creates a new file; never opens one that exists and never follows a link.
[[nodiscard]] inline Fd create_exclusive(const std::string& path) {
    return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Moves `from` to `to` unless something stands at `to` (then EEXIST). Falls
// back to link and unlink where the file system has no RENAME_NOREPLACE.
[[nodiscard]] inline int move_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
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
