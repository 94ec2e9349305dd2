#pragma once
// Small file-system helpers shared by everything that writes files.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace tez {

// The system's message for an errno value followed by " (os error {errno})".
[[nodiscard]] std::string os_error_text(int errnum);
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the outcome (0 or errno).
    [[nodiscard]] int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// Renames `from` to `to` in the folder `dir_fd` unless something stands at
// `to` (then EEXIST); link and unlink where RENAME_NOREPLACE is missing. 0 or
// the errno; AT_FDCWD takes the paths as they are.
[[nodiscard]] int move_no_replace_at(int dir_fd, const std::string& from, const std::string& to);

// Opens `p` for reading without following a symbolic link in its last
// component and without blocking on a FIFO or device; the errno on failure.
Result<Fd, int> open_read_nofollow(const std::filesystem::path& p);

// Where an open file really is, every link resolved, as the system names it
// (/proc/self/fd). A check made on this path judges the file the descriptor
// reads, whatever has been swapped in at the name since.
Result<std::filesystem::path> fd_real_path(int fd);

// Appends all that is left to read from `fd` to `out` (a std::string or a byte
// vector); 0 or the errno of the failed read. It reads straight into `out`'s
// spare room, so a caller that reserved the file's size plus one copies nothing.
template <class Buffer>
[[nodiscard]] int read_rest(int fd, Buffer& out) {
    constexpr std::size_t kStep = 64 * 1024;
    for (;;) {
        const std::size_t have = out.size();
        const std::size_t room = out.capacity() > have ? out.capacity() - have : kStep;
        out.resize(have + room);
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + have, room);
        const int e = errno;
        out.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) return 0;
        if (n < 0 && e != EINTR) return e;
    }
}

// Writes every byte; 0 or the errno of the failed write (EIO for a write that took nothing).
[[nodiscard]] int write_all(int fd, std::string_view data);

// Whether something stands at `p`, a symbolic link counting by its target.
[[nodiscard]] bool exists_followed(const std::filesystem::path& p);

// A file time as nanoseconds since the Unix epoch, in decimal (negative before
// it): the page compares such stamps as text, since they exceed the integers a
// script number holds exactly.
[[nodiscard]] std::string epoch_ns_text(const struct timespec& t);

// Which file this is, "{device}:{inode}" in decimal: as text, since either may
// exceed what a script number holds exactly. A file saved by rename gets a new one.
[[nodiscard]] std::string file_id_text(const struct stat& st);

// Flushes a folder's entries (after a rename in it); failures lose nothing asked for.
void sync_dir(const std::filesystem::path& dir);

// A failed step of a file write: what was done to which file, and the system's message.
struct FileError {
    std::string step;  // e.g. "rename /d/.x.json.ab12Cd to /d/x.json"
    std::string os;    // os_error_text of the failure
    [[nodiscard]] std::string text() const { return step + ": " + os; }
};

// A new temporary file beside `path` (its folder made when missing) holding
// `bytes`, flushed to disk and closed; it takes the mode of the file it will
// replace (or fails), a new one stays private (0600). On failure nothing is
// left behind.
Result<std::filesystem::path, FileError> write_temp_beside(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` whole: a temporary file beside it, renamed over
// it, so a crash leaves either the old or the new content, never a torn file.
Result<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tez
