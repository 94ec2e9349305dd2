#pragma once
// The three transfer commands. Each body runs to its end on the calling worker
// thread and returns the command's reply value or its coded error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/command_error.hpp"
#include "util/result.hpp"

namespace tez {

using Json = nlohmann::ordered_json;

struct DownloadResult {
    std::string local_path;
    std::string filename;
    std::string mimetype;
    std::uint64_t size = 0;
};

[[nodiscard]] Json download_result_json(const DownloadResult& r);

// GET `url` into a free name in `dest_dir`; replies the DownloadResult.
[[nodiscard]] Result<Json, CommandError> download_file(AppHandle& app, const std::string& url,
                                                       const std::string& auth_token, const std::string& dest_dir);

// PUT `local_path` as the multipart part "file"; replies what was sent:
// {"sentSize": bytes read and sent, "sentMtimeNs" and "sentCtimeNs": the file's
// modification and change times as read, nanoseconds since the epoch as decimal
// text, "sentFileId": which file it was (file_id_text)}. Redirects are refused.
[[nodiscard]] Result<Json, CommandError> upload_file(AppHandle& app, const std::string& url,
                                                     const std::string& auth_token, const std::string& local_path,
                                                     const std::string& filename, const std::string& mimetype);

// GET a zip archive and unpack it below `dest_dir`; replies the written files'
// paths relative to it, "/" between components, in archive order.
[[nodiscard]] Result<Json, CommandError> download_and_extract_zip(AppHandle& app, const std::string& url,
                                                                  const std::string& auth_token,
                                                                  const std::string& dest_dir);

// ZIP_EXTRACT_FAILED "mkdir {dir}: {os error}": a folder of the archive's destination could not be made.
[[nodiscard]] CommandError zip_mkdir_error(const std::string& dir, int errnum);

// Blocking: unpacks the archive open at `archive_fd` below the folder open at
// `dest_fd` (ZIP_EXTRACT_FAILED on failure); `dest_dir` names that folder in
// messages. The descriptors stay the caller's. An entry that fails is removed;
// the entries before it stay.
[[nodiscard]] Result<std::vector<std::string>, CommandError> extract_zip_task(int archive_fd, int dest_fd,
                                                                              std::string dest_dir);
// Whether the folder open at a descriptor is still inside the data folder:
// nothing, or the error to fail with.
using InsideCheck = std::function<std::optional<CommandError>(int dir_fd)>;

// Blocking, as extract_zip_task, but the entries are written into a new folder
// made below `dest_fd` and then moved into place one by one, each only while
// `inside` passes the folder it goes to; what was not moved is removed. So a
// destination renamed away meanwhile takes none of them along.
[[nodiscard]] Result<std::vector<std::string>, CommandError> extract_zip_staged(int archive_fd, int dest_fd,
                                                                                std::string dest_dir,
                                                                                const InsideCheck& inside);
// extract_zip_task opening both paths.
[[nodiscard]] Result<std::vector<std::string>, CommandError> extract_zip_task(std::filesystem::path archive,
                                                                              std::string dest_dir);

// For tests only: called on the extracting thread after each entry is
// written, with the number written so far; an empty function removes it.
void set_zip_entry_hook_for_tests(std::function<void(std::size_t)> hook);

// The relative path of an entry name: split at "/" and "\", empty and ".."
// pieces and pieces holding ":" dropped.
[[nodiscard]] std::vector<std::string> zip_entry_components(std::string_view name);

// A media type normalised: type, subtype and parameter names in lower case, a
// charset value too, the rest as written. Fails with the parser's text.
[[nodiscard]] Result<std::string> parse_media_type(std::string_view text);

}  // namespace tez
