#pragma once
// A program started by the launcher for a link runs detached from whoever
// started the launcher: its standard error is a pipe to the launcher, which
// waits on it and passes on why a start failed. Once the program holds its
// name it lets go of the pipe, and the launcher returns. Header-only: the
// launcher, which loads GIO alone, names the same variable.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tez::detached {

inline constexpr char kVariable[] = "TEZ_HELPER_DETACHED";

// Whether the launcher started this process detached; takes the variable out of
// the environment, so that the programs it starts (and a restart) do not see it.
// Call before any thread that reads the environment starts.
inline bool take_request() {
    const char* v = std::getenv(kVariable);
    const bool asked = v != nullptr && std::strcmp(v, "1") == 0;
    if (v != nullptr) unsetenv(kVariable);
    return asked;
}

// Points standard input, output and error at /dev/null: the program has no
// caller left to write to (its log file has every line).
inline void drop_output() {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::fflush(nullptr);
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

}  // namespace tez::detached
