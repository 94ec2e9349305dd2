// extract_zip_task: unpacks the attachment archive below its folder.
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "util/c_ptr.hpp"

namespace tez {
namespace {

constexpr std::size_t kCopyBufferBytes = 64 * 1024;

using ZipPtr = CPtr<zip_t, zip_discard>;
using ZipFilePtr = CPtr<zip_file_t, zip_fclose>;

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
    const int afd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (afd < 0) return Err(zip_error(fmt::format("open temp: {}", os_error_text(errno))));
    int zerr = 0;
    ZipPtr za(zip_fdopen(afd, 0, &zerr));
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
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        ZipFilePtr entry(zip_fopen_index(za.get(), index, 0));
        if (!entry) return Err(zip_error(fmt::format("entry {}: {}", i, zip_strerror(za.get()))));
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
        Fd out(::openat(dir_fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) return Err(zip_error(fmt::format("create {}: {}", file_path, os_error_text(errno))));

        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buf.get(), kCopyBufferBytes);
            if (got < 0) return Err(zip_error(fmt::format("copy {}: {}", file_path, zip_file_strerror(entry.get()))));
            if (got == 0) break;
            if (const int e = write_all(out.get(), std::string_view(buf.get(), static_cast<size_t>(got))); e)
                return Err(zip_error(fmt::format("copy {}: {}", file_path, os_error_text(e))));
        }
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
