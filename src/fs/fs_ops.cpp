/*
 * Carries out file operations through POSIX calls and std::filesystem, and turns failures into
 * error texts that name the operation and the path. No state is kept between calls. info_of turns
 * a stat record into a FileInfo, which to_json lays out for the page. read_file chains open_file
 * and read_open_file, which a caller can also use apart. Whether a link is followed differs
 * between operations.
 */
#include "fs/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/files.hpp"

namespace tez::fsops {

namespace fs = std::filesystem;

namespace {

// The error number comes in as an argument, so formatting cannot overwrite errno before it is
// read.
Err<std::string> sys_err(const char* op, const fs::path& p, int e) {
    return err(fmt::format("{} {}: {}", op, p.string(), std::strerror(e)));
}

// Nanoseconds count forward from tv_sec even before the epoch: 12 s and 345678901 ns give 12345,
// while -1 s and 500000000 ns give -500.
std::int64_t to_ms(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// is_symlink can be true only for a record from lstat. readonly looks at the write bits alone:
// 0444 has none, while 0644 & 0222 leaves 0200.
FileInfo info_of(const struct stat& st) {
    FileInfo i;
    i.is_file = S_ISREG(st.st_mode);
    i.is_directory = S_ISDIR(st.st_mode);
    i.is_symlink = S_ISLNK(st.st_mode);
    i.size = static_cast<std::uint64_t>(st.st_size);
    i.mtime_ms = to_ms(st.st_mtim);
    i.mtime_ns = epoch_ns_text(st.st_mtim);
    i.ctime_ns = epoch_ns_text(st.st_ctim);
    i.file_id = file_id_text(st);
    i.atime_ms = to_ms(st.st_atim);
    // Linux stat has no creation time; statx would, but nothing here needs it.
    i.readonly = (st.st_mode & 0222) == 0;
    i.dev = st.st_dev;
    i.ino = st.st_ino;
    i.nlink = st.st_nlink;
    i.rdev = st.st_rdev;
    i.mode = st.st_mode;
    i.uid = st.st_uid;
    i.gid = st.st_gid;
    i.blksize = static_cast<std::uint64_t>(st.st_blksize);
    i.blocks = static_cast<std::uint64_t>(st.st_blocks);
    return i;
}

Json opt_ms(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const FileInfo& i) {
    return Json{{"isFile", i.is_file},       {"isDirectory", i.is_directory}, {"isSymlink", i.is_symlink},
                {"size", i.size},            {"mtime", opt_ms(i.mtime_ms)},   {"mtimeNs", i.mtime_ns}, {"ctimeNs", i.ctime_ns},
                {"fileId", i.file_id},       {"atime", opt_ms(i.atime_ms)},
                {"birthtime", opt_ms(i.birthtime_ms)}, {"readonly", i.readonly}, {"dev", i.dev},
                {"ino", i.ino},              {"mode", i.mode},                {"nlink", i.nlink},
                {"uid", i.uid},              {"gid", i.gid},                  {"rdev", i.rdev},
                {"blksize", i.blksize},      {"blocks", i.blocks}};
}

Json to_json(const DirEntry& e) {
    return Json{{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"isSymlink", e.is_symlink}};
}

Result<bool> exists(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return sys_err("exists", p, errno);
}

Result<FileInfo> stat(const fs::path& p, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return sys_err(follow ? "stat" : "lstat", p, errno);
    return info_of(st);
}

Status mkdir(const fs::path& p, bool recursive) {
    if (!recursive) {
        if (::mkdir(p.c_str(), 0777) != 0) return sys_err("mkdir", p, errno);
        return {};
    }
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return err(fmt::format("mkdir {}: {}", p.string(), ec.message()));
    // create_directories accepts an existing folder; an existing file is a failure.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return sys_err("mkdir", p, errno);
    if (!S_ISDIR(st.st_mode)) return sys_err("mkdir", p, EEXIST);
    return {};
}

Result<std::vector<DirEntry>> read_dir(const fs::path& p) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
    if (!dir) return sys_err("read_dir", p, errno);
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after an entry, whose fstatat calls may have set it.
    errno = 0;
    while (struct dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        DirEntry e;
        e.name = name;
        unsigned char type = d->d_type;
        // Some file systems leave d_type unset. The lookup is relative to the open folder, so a
        // renamed path does not matter; if it fails, all three flags stay false.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        e.is_directory = type == DT_DIR;
        e.is_file = type == DT_REG;
        e.is_symlink = type == DT_LNK;
        // A link to a folder is listed as a folder too, so a listing can be walked.
        if (e.is_symlink) {
            // is_symlink stays true, so a walker can tell a linked folder from a real one. A
            // dangling link leaves the other two flags false.
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), d->d_name, &st, 0) == 0) {
                e.is_directory = S_ISDIR(st.st_mode);
                e.is_file = S_ISREG(st.st_mode);
            }
        }
        out.push_back(std::move(e));
        errno = 0;
    }
    if (errno != 0) return sys_err("read_dir", p, errno);
    return out;
}

Result<Bytes> read_file(const fs::path& p) {
    auto f = open_file(p);
    if (!f) return err(f.error());
    return read_open_file(*f, p);
}

Result<Fd> open_file(const fs::path& p) {
    auto f = open_read_nofollow(p);
    if (!f) return sys_err("read_file", p, f.error());
    return std::move(*f);
}

// Works on the descriptor; p only serves the messages. A folder can be opened for reading, so it
// is turned away here with EISDIR.
Result<Bytes> read_open_file(const Fd& f, const fs::path& p) {
    struct stat st {};
    if (::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode)) return sys_err("read_file", p, EISDIR);
    Bytes out;
    // Only a hint for the allocation: files in /proc, for one, report size 0 though they have
    // content.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    if (const int e = read_rest(f.get(), out); e != 0) return sys_err("read_file", p, e);
    return out;
}

Status write_file(const fs::path& p, const Bytes& data, const WriteOptions& o) {
    int flags = O_WRONLY | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC);
    // O_EXCL is defined only together with O_CREAT, so create_new brings it along even when create
    // is false. The mode matters just for a file made here: 0755 & 0666 gives 0644, less the
    // umask.
    if (o.create || o.create_new) flags |= O_CREAT;
    if (o.create_new) flags |= O_EXCL;
    // The page may name a mode, but never one that makes a program of its file.
    Fd f(::open(p.c_str(), flags, o.mode.value_or(0666) & kWritableModeBits));
    if (!f.valid()) return sys_err("write_file", p, errno);
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (const int e = write_all(f.get(), bytes); e != 0) return sys_err("write_file", p, e);
    // Some file systems, NFS among them, may report a failed write only at close.
    if (const int e = f.close(); e != 0) return sys_err("write_file", p, e);
    return {};
}

Status remove(const fs::path& p, bool recursive) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return sys_err("remove", p, errno);
    // lstat described the link itself, so a link to a folder lands here and is unlinked, its
    // target left alone. A missing path has already failed above, where remove_all would report no
    // error.
    if (!recursive || !S_ISDIR(st.st_mode)) {
        if (::remove(p.c_str()) != 0) return sys_err("remove", p, errno);
        return {};
    }
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return err(fmt::format("remove {}: {}", p.string(), ec.message()));
    return {};
}

Result<std::uint64_t> size(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return sys_err("size", p, errno);
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    std::error_code ec;
    // Linked folders are not entered, but a link to a regular file counts its target's size. Files
    // of 100 and 50 bytes and one of 7 in a subfolder give 157. An error in ec, such as an
    // unreadable subfolder, ends the walk and fails the call.
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) total += it->file_size(fe);
    }
    if (ec) return err(fmt::format("size {}: {}", p.string(), ec.message()));
    return total;
}

}  // namespace tez::fsops
