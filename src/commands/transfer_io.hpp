#pragma once
// File helpers of the transfer commands: exclusive creation and joins.
#include <fcntl.h>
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

// The platform's join: one separator unless `dir` already ends with one.
[[nodiscard]] inline std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace tez::transfer_io
