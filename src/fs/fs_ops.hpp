#pragma once
// The file operations behind the page's file-system plugin. Paths arrive
// already checked against the call's scopes; failures name the operation and
// the path before the system's reason ("remove {}: Directory not empty").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/result.hpp"

namespace tez::fsops {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct FileInfo {
    bool is_file = false;
    bool is_directory = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ms, atime_ms, birthtime_ms;  // since the Unix epoch
    // The modification time whole, nanoseconds since the epoch as decimal text,
    // so the page can compare it with what an upload reported having sent.
    std::string mtime_ns;
    // The change time the same way, which no one can set back by hand, and
    // which file it is (file_id_text): with size and mtime, the file's stamp.
    std::string ctime_ns;
    std::string file_id;
    bool readonly = false;
    std::uint64_t dev = 0, ino = 0, nlink = 0, rdev = 0;
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::uint64_t blksize = 0, blocks = 0;
};
// camelCase keys, times as milliseconds or null; "mtimeNs", "ctimeNs" and "fileId" as text.
[[nodiscard]] Json to_json(const FileInfo& info);

struct DirEntry {
    std::string name;
    bool is_directory = false;
    bool is_file = false;
    bool is_symlink = false;
};
[[nodiscard]] Json to_json(const DirEntry& e);

// Only a path that is not there (ENOENT, ENOTDIR; a dangling link) is false;
// a test that is refused or fails (EACCES, EIO, ELOOP...) is an error.
Result<bool> exists(const std::filesystem::path& p);
// `follow` false describes a link itself (lstat).
Result<FileInfo> stat(const std::filesystem::path& p, bool follow);
// Without `recursive` the parent must exist and the folder must not.
Status mkdir(const std::filesystem::path& p, bool recursive);
// The folder's own entries, without "." and "..", in directory order.
Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& p);
Result<Bytes> read_file(const std::filesystem::path& p);
// read_file in two steps, so the caller can judge the opened file before a byte
// is read: a link as the last component is not followed.
Result<Fd> open_file(const std::filesystem::path& p);
Result<Bytes> read_open_file(const Fd& f, const std::filesystem::path& p);

// The bits a new file may get: read and write only; never set-user-ID,
// set-group-ID, sticky or execute.
inline constexpr std::uint32_t kWritableModeBits = 0666;

struct WriteOptions {
    bool append = false;
    bool create = true;       // create a missing file
    bool create_new = false;  // fail when the file exists
    std::optional<std::uint32_t> mode;  // for a new file, within kWritableModeBits; 0666 otherwise (less the umask)
};
Status write_file(const std::filesystem::path& p, const Bytes& data, const WriteOptions& opts);
// Without `recursive` a non-empty folder fails; with it, a link is removed, not followed.
Status remove(const std::filesystem::path& p, bool recursive);
// What a file was when it was judged; the removal below compares each field given.
struct Stamp {
    std::uint64_t size = 0;
    std::string mtime_ns;
    std::optional<std::string> ctime_ns;
    std::optional<std::string> file_id;
};
enum class StampedRemoval { removed, gone, changed };
[[nodiscard]] const char* stamped_removal_name(StampedRemoval r);

// The folder `rel` below the folder `dir_fd`, held by an O_PATH descriptor,
// with no link followed and no step out: openat2 where the kernel has it, else
// a walk with O_NOFOLLOW (`walk` forces it). The errno; ELOOP for a link.
Result<Fd, int> open_folder_beneath(int dir_fd, const std::filesystem::path& rel, bool walk = false);

// Removes the file `p` of the folder `dir` (both absolute) while it is the file
// `expect` describes. No link is followed below `dir`, in any component, and
// the file judged is the file unlinked: it is first moved aside within its held
// folder, so a file saved into its name meanwhile stays. "gone" when nothing is
// there; "changed" keeps the file. `judged` runs between judging and removing
// (tests put a file in its way there).
Result<StampedRemoval> remove_stamped(const std::filesystem::path& dir, const std::filesystem::path& p,
                                      const Stamp& expect, const std::function<void()>& judged = {});

// Removes the empty folder `p` inside the folder `dir` (both absolute, `p`
// strictly below `dir`), reached from `dir` without following a link in any
// component. A file, a link, a folder that holds anything, and `dir` itself
// are refused with the system's reason ("remove {}: Not a directory").
Status remove_empty_folder(const std::filesystem::path& dir, const std::filesystem::path& p);

// A file's size, or the sum of a folder's files below it.
Result<std::uint64_t> size(const std::filesystem::path& p);

}  // namespace tez::fsops
