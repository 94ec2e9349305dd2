// extract_zip_task: unpacks the attachment archive below its folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "commands/file_names.hpp"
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

std::function<void(std::size_t)> g_entry_hook;

using ZipPtr = CPtr<zip_t, zip_discard>;
using ZipFilePtr = CPtr<zip_file_t, zip_fclose>;

constexpr std::string_view kNotRegular = "not a regular file";

// libzip's own file source reads through stdio, which seeks (one lseek each
// time, often two) before every local header and every entry's data; the
// consistency check reads each header once more. On 10,000 small entries that
// was some 40,000 system calls before any file was written. This source reads
// by offset into one buffer, so the next headers and the small entries after
// them come from memory.
class ArchiveSource {
public:
    ArchiveSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buf_(new char[kCopyBufferBytes]) {
        zip_error_init(&error_);
    }
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;
    ~ArchiveSource() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<ArchiveSource*>(state)->command(data, len, cmd);
    }

private:
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                pos_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return read(static_cast<char*>(data), std::min<std::uint64_t>(len, size_ - std::min(pos_, size_)));
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:  // the descriptor belongs to the caller
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
                if (!st) return -1;
                zip_stat_init(st);
                st->size = size_;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
                if (to < 0) return -1;
                pos_ = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(pos_);
            case ZIP_SOURCE_ACCEPT_EMPTY:  // an empty file is no archive, as for a file source
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_SEEKABLE | zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    // Reads `want` bytes at the position (fewer only at the end of the file):
    // libzip takes a short read for the end of the archive.
    zip_int64_t read(char* out, std::uint64_t want) {
        std::uint64_t done = 0;
        while (done < want) {
            if (pos_ >= buf_at_ && pos_ < buf_at_ + buf_len_) {
                const std::uint64_t n = std::min(want - done, buf_at_ + buf_len_ - pos_);
                std::memcpy(out + done, buf_.get() + (pos_ - buf_at_), n);
                done += n;
                pos_ += n;
                continue;
            }
            // A read as large as the buffer goes straight to the caller.
            const bool direct = want - done >= kCopyBufferBytes;
            char* into = direct ? out + done : buf_.get();
            const std::size_t ask = direct ? static_cast<std::size_t>(want - done) : kCopyBufferBytes;
            const ssize_t got = ::pread(fd_, into, ask, static_cast<off_t>(pos_));
            if (got < 0) {
                if (errno == EINTR) continue;
                zip_error_set(&error_, ZIP_ER_READ, errno);
                return -1;
            }
            if (got == 0) break;
            if (direct) {
                done += static_cast<std::uint64_t>(got);
                pos_ += static_cast<std::uint64_t>(got);
            } else {
                buf_at_ = pos_;
                buf_len_ = static_cast<std::size_t>(got);
            }
        }
        return static_cast<zip_int64_t>(done);
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::unique_ptr<char[]> buf_;
    std::uint64_t buf_at_ = 0;
    std::size_t buf_len_ = 0;
    zip_error_t error_;
};

CommandError zip_error(std::string message) { return command_error(ErrorCode::ZIP_EXTRACT_FAILED, std::move(message)); }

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

// The file one entry is written to. A new name is created exclusively; a
// regular file already there is never opened: the entry goes to a new file
// beside it, which replaces it by rename once complete, so a hard link at the
// name never carries the write to the file it links to. Anything else at the
// name (a link, a FIFO, a device) is refused: it is not ours to replace.
class EntryFile {
public:
    // On failure `errnum` is the OS error, or 0 for something that is not a regular file.
    static EntryFile create(int dir, const std::string& name, int& errnum) {
        EntryFile f;
        f.dir_ = dir;
        f.name_ = name;
        f.fd_ = transfer_io::create_exclusive_at(dir, name);
        if (f.fd_.valid()) {
            f.made_ = name;
            return f;
        }
        if (errno != EEXIST) {
            errnum = errno;
            return f;
        }
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            errnum = errno;
            return f;
        }
        if (!S_ISREG(st.st_mode)) {
            errnum = 0;
            return f;
        }
        const std::string temp = fmt::format(".helper-zip-{}.tmp", temp_name_stamp());
        f.fd_ = transfer_io::create_exclusive_at(dir, temp);
        if (!f.fd_.valid()) {
            errnum = errno;
            return f;
        }
        f.made_ = temp;
        return f;
    }
    EntryFile() = default;
    EntryFile(EntryFile&& o) noexcept
        : dir_(o.dir_), name_(std::move(o.name_)), made_(std::exchange(o.made_, {})), fd_(std::move(o.fd_)) {}
    EntryFile& operator=(EntryFile&&) = delete;
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    // What this entry made is removed unless committed: a partly written file
    // would pass for the document it is not.
    ~EntryFile() {
        fd_.reset();
        if (!made_.empty()) ::unlinkat(dir_, made_.c_str(), 0);
    }

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    [[nodiscard]] int fd() const { return fd_.get(); }
    // Closes the file and puts it at its name; 0 or the errno.
    [[nodiscard]] int commit() {
        if (const int e = fd_.close(); e != 0) return e;
        if (made_ != name_ && ::renameat(dir_, made_.c_str(), dir_, name_.c_str()) != 0) return errno;
        made_.clear();
        return 0;
    }

private:
    int dir_ = -1;
    std::string name_;
    std::string made_;  // the name of the file this entry created, until committed
    Fd fd_;
};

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

void set_zip_entry_hook_for_tests(std::function<void(std::size_t)> hook) { g_entry_hook = std::move(hook); }

CommandError zip_mkdir_error(const std::string& dir, int errnum) {
    return zip_error(fmt::format("mkdir {}: {}", dir, os_error_text(errnum)));
}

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
    Fd afd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!afd.valid()) return Err(zip_error(fmt::format("open temp: {}", os_error_text(errno))));
    Fd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return Err(zip_mkdir_error(dest_dir, errno));
    return extract_zip_task(afd.get(), root.get(), std::move(dest_dir));
}

namespace {

// The body of extract_zip_task: `listed` gets each entry once it is written,
// so that a caller knows them also when a later one fails.
std::optional<CommandError> extract_entries(int archive_fd, int dest_fd, const std::string& dest_dir,
                                            std::vector<std::string>& listed) {
    struct stat ast{};
    if (const bool stated = ::fstat(archive_fd, &ast) == 0; !stated || !S_ISREG(ast.st_mode)) {
        const std::string why = stated ? std::string(kNotRegular) : os_error_text(errno);
        return zip_error(fmt::format("open temp: {}", why));
    }
    // Declared before the archive, which reads through it until it is discarded.
    ArchiveSource reader(archive_fd, static_cast<std::uint64_t>(ast.st_size));
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_function_create(&ArchiveSource::callback, &reader, &ze);
    // The consistency check compares every entry's local header with the
    // directory, so a directory entry cannot point at another entry's data.
    ZipPtr za(src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &ze) : nullptr);
    if (!za) {
        if (src) zip_source_free(src);  // the archive owns it only once open
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return zip_error(fmt::format("read zip: {}", text));
    }
    zip_error_fini(&ze);

    // Every write goes through descriptors opened below `dest_fd` without
    // following links, so no entry and no link already in the folder can lead
    // a write outside it.

    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    if (auto refused = check_archive_bounds(za.get(), n, static_cast<std::uint64_t>(ast.st_size)))
        return std::move(*refused);
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    // The last entry's folder below the root (opened without following links)
    // and its components: entries come grouped by folder.
    std::vector<std::string> last_parent;
    Fd last_dir;
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        ZipFilePtr entry(zip_fopen_index(za.get(), index, 0));
        if (!entry) return zip_error(fmt::format("entry {}: {}", i, zip_strerror(za.get())));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, 0, &st) != 0)
            return zip_error(fmt::format("entry {}: {}", i, zip_strerror(za.get())));
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const char* raw_name = zip_get_name(za.get(), index, 0);
        const std::string_view name = raw_name ? raw_name : "";
        const auto parts = zip_entry_components(name);
        if (parts.empty()) continue;
        if (name.back() == '/' || name.back() == '\\') continue;  // a folder entry

        std::string parent_path = dest_dir;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) parent_path = transfer_io::join(parent_path, parts[k]);
        const std::string file_path = transfer_io::join(parent_path, parts.back());

        // An entry in the same folder as the last one writes through the
        // descriptor already open; any other walks down from the root.
        const auto parent = std::span(parts).first(parts.size() - 1);
        int dir_fd = dest_fd;
        if (!parent.empty()) {
            if (!last_dir.valid() || !std::ranges::equal(parent, last_parent)) {
                last_dir.reset();
                Fd dir;
                for (const auto& part : parent) {
                    int e = 0;
                    Fd next = open_or_make_dir(dir_fd, part, e);
                    if (!next.valid()) return zip_mkdir_error(parent_path, e);
                    dir = std::move(next);
                    dir_fd = dir.get();
                }
                last_dir = std::move(dir);
                last_parent.assign(parent.begin(), parent.end());
            }
            dir_fd = last_dir.get();
        }
        int create_err = 0;
        EntryFile out = EntryFile::create(dir_fd, parts.back(), create_err);
        if (!out.valid())
            return zip_error(
                fmt::format("create {}: {}", file_path, create_err ? os_error_text(create_err) : kNotRegular));

        // The bounds above trust the declared sizes, so an entry may not yield more.
        std::uint64_t written = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buf.get(), kCopyBufferBytes);
            if (got < 0) return zip_error(fmt::format("copy {}: {}", file_path, zip_file_strerror(entry.get())));
            if (got == 0) break;
            written += static_cast<std::uint64_t>(got);
            if (written > declared)
                return zip_error(
                    fmt::format("copy {}: the entry yields more than the {} bytes it declares", file_path, declared));
            if (const int e = write_all(out.fd(), std::string_view(buf.get(), static_cast<size_t>(got))); e)
                return zip_error(fmt::format("copy {}: {}", file_path, os_error_text(e)));
        }
        // A file whose close fails may not hold what was written.
        if (const int e = out.commit(); e != 0)
            return zip_error(fmt::format("close {}: {}", file_path, os_error_text(e)));
        std::string rel;
        for (const auto& p : parts) {
            if (!rel.empty()) rel += '/';
            rel += p;
        }
        listed.push_back(std::move(rel));
        if (g_entry_hook) g_entry_hook(listed.size());
    }
    return std::nullopt;
}

// A new folder below the destination that an extraction writes into, so that
// nothing reaches its place before the move checks it. Removed when done with:
// what is left in it is only what this extraction wrote.
class Stage {
public:
    // On failure `errnum` is the errno and `name` the stage's name last tried.
    static std::optional<Stage> make(int dest_fd, int& errnum, std::string& name) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            name = fmt::format(".helper-zip-{}.d", temp_name_stamp());
            if (::mkdirat(dest_fd, name.c_str(), 0700) != 0) {
                errnum = errno;
                if (errnum == EEXIST) continue;
                return std::nullopt;
            }
            Fd fd(::openat(dest_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                errnum = errno;
                ::unlinkat(dest_fd, name.c_str(), AT_REMOVEDIR);
                return std::nullopt;
            }
            return Stage(dest_fd, name, std::move(fd));
        }
        return std::nullopt;
    }
    Stage(Stage&&) noexcept = default;
    Stage& operator=(Stage&&) = delete;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        if (!fd_.valid()) return;
        remove_empty_below(fd_.get());
        fd_.reset();
        ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }

    [[nodiscard]] int fd() const { return fd_.get(); }

    // Removes one written entry ("a/b.txt") that was not moved into place.
    void remove(const std::string& rel) const {
        const auto parts = zip_entry_components(rel);
        if (parts.empty()) return;
        Fd dir;
        int at = fd_.get();
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            dir = Fd(::openat(at, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir.valid()) return;
            at = dir.get();
        }
        ::unlinkat(at, parts.back().c_str(), 0);
    }

private:
    Stage(int parent, std::string name, Fd fd) : parent_(parent), name_(std::move(name)), fd_(std::move(fd)) {}

    // Folders only, and only empty ones: a file in the stage stays.
    static void remove_empty_below(int dir) {
        const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        DIR* d = ::fdopendir(listing);
        if (!d) {
            ::close(listing);
            return;
        }
        std::vector<std::string> folders;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st{};
            const bool folder = e->d_type == DT_DIR ||
                                (e->d_type == DT_UNKNOWN && ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISDIR(st.st_mode));
            if (folder) folders.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& f : folders) {
            Fd sub(::openat(dir, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) continue;
            remove_empty_below(sub.get());
            ::unlinkat(dir, f.c_str(), AT_REMOVEDIR);
        }
    }

    int parent_;
    std::string name_;
    Fd fd_;
};

// Moves written entries from the stage to their places below the destination,
// each only once the folder it goes to is found inside the data folder.
class Placer {
public:
    Placer(int stage, int dest, std::string dest_dir, const InsideCheck& inside)
        : stage_(stage), dest_(dest), dest_dir_(std::move(dest_dir)), inside_(inside) {}

    std::optional<CommandError> place(const std::string& rel) {
        const auto parts = zip_entry_components(rel);
        if (parts.empty()) return std::nullopt;
        const auto parent = std::span(parts).first(parts.size() - 1);
        std::string parent_path = dest_dir_;
        for (const auto& part : parent) parent_path = transfer_io::join(parent_path, part);
        const std::string file_path = transfer_io::join(parent_path, parts.back());
        int from = stage_;
        int to = dest_;
        if (!parent.empty()) {
            // Entries come grouped by folder: the last one's folders are reused.
            if (!to_dir_.valid() || !std::ranges::equal(parent, last_parent_)) {
                from_dir_.reset();
                to_dir_.reset();
                Fd f;
                Fd t;
                int f_at = stage_;
                int t_at = dest_;
                for (const auto& part : parent) {
                    Fd next_from(::openat(f_at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!next_from.valid())
                        return zip_error(fmt::format("move {}: {}", file_path, os_error_text(errno)));
                    int e = 0;
                    Fd next_to = open_or_make_dir(t_at, part, e);
                    if (!next_to.valid()) return zip_mkdir_error(parent_path, e);
                    f = std::move(next_from);
                    t = std::move(next_to);
                    f_at = f.get();
                    t_at = t.get();
                }
                from_dir_ = std::move(f);
                to_dir_ = std::move(t);
                last_parent_.assign(parent.begin(), parent.end());
            }
            from = from_dir_.get();
            to = to_dir_.get();
        }
        if (auto outside = inside_(to)) return outside;
        // Anything but a regular file at the name (a link, a FIFO) is not ours to replace.
        struct stat st{};
        if (::fstatat(to, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return zip_error(fmt::format("create {}: {}", file_path, kNotRegular));
        if (::renameat(from, parts.back().c_str(), to, parts.back().c_str()) != 0)
            return zip_error(fmt::format("move {}: {}", file_path, os_error_text(errno)));
        return std::nullopt;
    }

private:
    int stage_;
    int dest_;
    std::string dest_dir_;
    const InsideCheck& inside_;
    std::vector<std::string> last_parent_;
    Fd from_dir_;
    Fd to_dir_;
};

}  // namespace

Result<std::vector<std::string>, CommandError> extract_zip_task(int archive_fd, int dest_fd, std::string dest_dir) {
    std::vector<std::string> listed;
    if (auto failed = extract_entries(archive_fd, dest_fd, dest_dir, listed)) return Err(std::move(*failed));
    return listed;
}

Result<std::vector<std::string>, CommandError> extract_zip_staged(int archive_fd, int dest_fd, std::string dest_dir,
                                                                  const InsideCheck& inside) {
    int made = 0;
    std::string stage_name;
    auto stage = Stage::make(dest_fd, made, stage_name);
    if (!stage) return Err(zip_mkdir_error(transfer_io::join(dest_dir, stage_name), made));
    std::vector<std::string> listed;
    auto failed = extract_entries(archive_fd, stage->fd(), dest_dir, listed);
    // Moved in archive order; an entry listed twice was written over in the
    // stage and is moved once.
    std::set<std::string> placed;
    std::optional<CommandError> refused;
    Placer placer(stage->fd(), dest_fd, dest_dir, inside);
    for (const auto& rel : listed) {
        if (placed.contains(rel)) continue;
        if ((refused = placer.place(rel))) break;
        placed.insert(rel);
    }
    for (const auto& rel : listed)
        if (!placed.contains(rel)) stage->remove(rel);
    stage.reset();
    // A destination that left the data folder outweighs an entry that failed.
    if (refused) return Err(std::move(*refused));
    if (failed) return Err(std::move(*failed));
    return listed;
}

}  // namespace tez
