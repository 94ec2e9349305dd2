#include "util/files.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tez {
namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

int move_no_replace_at(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    // A hard link never replaces either.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

Result<Fd, int> open_read_nofollow(const fs::path& p) {
    Fd f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!f.valid()) return Err<int>{errno};
    return f;
}

Result<fs::path> fd_real_path(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return err(fmt::format("readlink {}: {}", link, os_error_text(errno)));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A pipe or a socket has no place in the tree to judge.
    if (buf.empty() || buf.front() != '/') return err(fmt::format("the file at {} has no path", link));
    return fs::path(buf);
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool exists_followed(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

std::string epoch_ns_text(const struct timespec& t) {
    // Seconds and nanoseconds apart: their product overflows 64 bits for times
    // a file system can still hold.
    long long sec = t.tv_sec;
    long nsec = t.tv_nsec;
    if (sec < 0 && nsec > 0) {
        ++sec;
        nsec = 1'000'000'000L - nsec;
    }
    if (sec == 0) return t.tv_sec < 0 && nsec > 0 ? fmt::format("-{}", nsec) : fmt::format("{}", nsec);
    return fmt::format("{}{:09}", sec, nsec);
}

std::string file_id_text(const struct stat& st) {
    return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

Result<fs::path, FileError> write_temp_beside(const fs::path& path, std::string_view bytes) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err{FileError{"mkdir " + dir.string(), os_error_text(ec)}};

    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Err{FileError{"create temp for " + path.string(), os_error_text(errno)}};
    auto fail = [&](const char* what, int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Result<fs::path, FileError>(Err{FileError{std::string(what) + " " + tmp, os_error_text(e)}});
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod", errno);
    if (const int e = write_all(fd, bytes); e != 0) return fail("write", e);
    if (::fsync(fd) != 0) return fail("fsync", errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Err{FileError{"close " + tmp, os_error_text(e)}};
    }
    return fs::path(tmp);
}

Result<void, FileError> write_file_atomic(const fs::path& path, std::string_view bytes) {
    auto tmp = write_temp_beside(path, bytes);
    if (!tmp) return Err{tmp.error()};
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->c_str());
        return Err{FileError{"rename " + tmp->string() + " to " + path.string(), os_error_text(e)}};
    }
    sync_dir(tmp->parent_path());
    return {};
}

}  // namespace tez
