// extract_zip_task: unpacks the attachment archive below its folder.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <zip.h>

#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "util/c_ptr.hpp"

namespace tez {
namespace {

constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// Bounds on what one archive may write. A record's attachments are documents
// and photos, already compressed: hundreds of files and a few GiB pass with a
// wide margin, while a crafted archive is refused before it fills the disk.
constexpr zip_int64_t kMaxZipEntries = 20'000;
constexpr std::uint64_t kMaxExtractedBytes = 16ULL << 30;
// The expanded size may be this many times the archive's size, or up to the
// floor whatever the ratio, so a small archive of plain text still passes.
constexpr std::uint64_t kMaxExpansionRatio = 100;
constexpr std::uint64_t kExpansionFloorBytes = 256ULL << 20;

using ZipPtr = CPtr<zip_t, zip_discard>;
using ZipFilePtr = CPtr<zip_file_t, zip_fclose>;

constexpr std::string_view kNotRegular = "not a regular file";

CommandError zip_error(std::string message) { return command_error(ErrorCode::ZIP_EXTRACT_FAILED, std::move(message)); }

CommandError zip_mkdir_error(const std::string& dir, int errnum) {
    return zip_error(fmt::format("mkdir {}: {}", dir, os_error_text(errnum)));
}

// Opens (creating when missing) one folder below `parent`, never through a link.
Fd open_or_make_dir(int parent, const std::string& name, int& errnum) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        errnum = errno;
        if (errnum != ENOENT) return Fd();
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
            errnum = errno;
            return Fd();
        }
    }
    return Fd();
}

// Creates (or truncates) a file below `dir` for an entry: never through a link,
// and never anything but a regular file, so a FIFO or device standing at the
// name is refused at once instead of blocking or being written. On failure
// `errnum` is the OS error, or 0 for something that is not a regular file.
Fd create_entry_file(int dir, const std::string& name, int& errnum) {
    Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) {
        errnum = errno == ENXIO ? 0 : errno;  // a FIFO without a reader, a socket
        return out;
    }
    struct stat st{};
    if (::fstat(out.get(), &st) != 0) {
        errnum = errno;
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        errnum = 0;
        return Fd();
    }
    if (::ftruncate(out.get(), 0) != 0 || ::fcntl(out.get(), F_SETFL, 0) != 0) {
        errnum = errno;
        return Fd();
    }
    return out;
}

// Refuses, before anything is written, an archive whose directory promises
// more than the bounds allow, or whose entries share compressed bytes: entries
// that do not overlap cannot together hold more compressed data than the file.
std::optional<CommandError> check_archive_bounds(zip_t* za, zip_int64_t n, std::uint64_t archive_bytes) {
    if (n > kMaxZipEntries)
        return zip_error(fmt::format("read zip: {} entries, more than the {} an archive may hold", n, kMaxZipEntries));
    std::uint64_t expanded = 0;
    std::uint64_t compressed = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return zip_error(fmt::format("entry {}: {}", i, zip_strerror(za)));
        if (st.valid & ZIP_STAT_SIZE) expanded += st.size;
        if (st.valid & ZIP_STAT_COMP_SIZE) compressed += st.comp_size;
    }
    if (compressed > archive_bytes)
        return zip_error(fmt::format("read zip: entries overlap: {} bytes of compressed data in an archive of {} bytes",
                                     compressed, archive_bytes));
    if (expanded > kMaxExtractedBytes)
        return zip_error(fmt::format("read zip: entries would expand to {} bytes, more than the {} allowed", expanded,
                                     kMaxExtractedBytes));
    const std::uint64_t by_ratio = archive_bytes * kMaxExpansionRatio;
    if (expanded > kExpansionFloorBytes && expanded > by_ratio)
        return zip_error(fmt::format("read zip: entries would expand to {} bytes, more than {} times the archive's {} bytes",
                                     expanded, kMaxExpansionRatio, archive_bytes));
    return std::nullopt;
}

}  // namespace

std::vector<std::string> zip_entry_components(std::string_view name) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string_view piece = name.substr(start, i - start);
        start = i + 1;
        if (piece.empty() || piece == ".." || piece.find(':') != std::string_view::npos) continue;
        out.emplace_back(piece);
    }
    return out;
}

Result<std::vector<std::string>, CommandError> extract_zip_task(std::filesystem::path archive, std::string dest_dir) {
    const int afd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (afd < 0) return Err(zip_error(fmt::format("open temp: {}", os_error_text(errno))));
    struct stat ast{};
    if (const bool stated = ::fstat(afd, &ast) == 0; !stated || !S_ISREG(ast.st_mode)) {
        const std::string why = stated ? std::string(kNotRegular) : os_error_text(errno);
        ::close(afd);
        return Err(zip_error(fmt::format("open temp: {}", why)));
    }
    int zerr = 0;
    // The consistency check compares every entry's local header with the
    // directory, so a directory entry cannot point at another entry's data.
    ZipPtr za(zip_fdopen(afd, ZIP_CHECKCONS, &zerr));
    if (!za) {
        ::close(afd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, zerr);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Err(zip_error(fmt::format("read zip: {}", text)));
    }

    // Every write goes through descriptors opened below this one without
    // following links, so no entry and no link already in the folder can lead
    // a write outside it.
    Fd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return Err(zip_mkdir_error(dest_dir, errno));

    std::vector<std::string> listed;
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    if (auto refused = check_archive_bounds(za.get(), n, static_cast<std::uint64_t>(ast.st_size)))
        return Err(std::move(*refused));
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        ZipFilePtr entry(zip_fopen_index(za.get(), index, 0));
        if (!entry) return Err(zip_error(fmt::format("entry {}: {}", i, zip_strerror(za.get()))));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, 0, &st) != 0)
            return Err(zip_error(fmt::format("entry {}: {}", i, zip_strerror(za.get()))));
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const char* raw_name = zip_get_name(za.get(), index, 0);
        const std::string_view name = raw_name ? raw_name : "";
        const auto parts = zip_entry_components(name);
        if (parts.empty()) continue;
        if (name.back() == '/' || name.back() == '\\') continue;  // a folder entry

        std::string parent_path = dest_dir;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) parent_path = transfer_io::join(parent_path, parts[k]);
        const std::string file_path = transfer_io::join(parent_path, parts.back());

        Fd dir;
        int dir_fd = root.get();
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            int e = 0;
            Fd next = open_or_make_dir(dir_fd, parts[k], e);
            if (!next.valid()) return Err(zip_mkdir_error(parent_path, e));
            dir = std::move(next);
            dir_fd = dir.get();
        }
        int create_err = 0;
        Fd out = create_entry_file(dir_fd, parts.back(), create_err);
        if (!out.valid())
            return Err(zip_error(fmt::format("create {}: {}", file_path,
                                             create_err ? os_error_text(create_err) : kNotRegular)));

        // The bounds above trust the declared sizes, so an entry may not yield more.
        std::uint64_t written = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buf.get(), kCopyBufferBytes);
            if (got < 0) return Err(zip_error(fmt::format("copy {}: {}", file_path, zip_file_strerror(entry.get()))));
            if (got == 0) break;
            written += static_cast<std::uint64_t>(got);
            if (written > declared)
                return Err(zip_error(
                    fmt::format("copy {}: the entry yields more than the {} bytes it declares", file_path, declared)));
            if (const int e = write_all(out.get(), std::string_view(buf.get(), static_cast<size_t>(got))); e)
                return Err(zip_error(fmt::format("copy {}: {}", file_path, os_error_text(e))));
        }
        // A file whose close fails may not hold what was written.
        if (const int e = out.close(); e != 0)
            return Err(zip_error(fmt::format("close {}: {}", file_path, os_error_text(e))));
        std::string rel;
        for (const auto& p : parts) {
            if (!rel.empty()) rel += '/';
            rel += p;
        }
        listed.push_back(std::move(rel));
    }
    return listed;
}

}  // namespace tez
