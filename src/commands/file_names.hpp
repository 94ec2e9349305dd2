#pragma once
// Names of downloaded files: the server's name cleaned to one safe entry and
// made unique in the target folder, plus process-unique temporary stamps.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/command_error.hpp"
#include "util/result.hpp"

namespace tez {

// The value as text when every byte is TAB or visible ASCII (space included).
[[nodiscard]] std::optional<std::string> header_value_text(std::optional<std::string_view> raw);
// The value as text when it is valid UTF-8 without control characters (TAB
// aside): servers send names in any script, raw or percent-encoded.
[[nodiscard]] std::optional<std::string> header_value_utf8(std::optional<std::string_view> raw);
// The name of a Content-Disposition value: the "filename*" parameter (RFC 8187,
// UTF-8 or ISO-8859-1) when it decodes to a name; otherwise "filename=":
// leading quotes skipped, cut at ';' or '"', trimmed.
[[nodiscard]] std::optional<std::string> content_disposition_filename(std::string_view value);
// '/', '\' and ':' become '_', then each ".." becomes one '_'; a name "." becomes '_'.
[[nodiscard]] std::string sanitize_file_name(std::string_view name);
[[nodiscard]] std::optional<std::string> sanitize_optional_name(std::optional<std::string> name);
[[nodiscard]] std::string default_download_name(std::optional<std::string> name);

// The n-th candidate: 0 is the name itself, then "stem (n)ext".
[[nodiscard]] std::string numbered_name(std::string_view name, int n);
inline constexpr int kMaxNameNumber = 999;

[[nodiscard]] Result<std::string, CommandError> filename_resolve_error(Result<std::string, std::error_code> r);
[[nodiscard]] std::string filename_collision_text();

// Takes the first free name in the folder `dir_fd`: the name and then its
// numbered forms are tested relative to it (following links), and `claim` is
// tried on each that looks free. `claim` returns 0 on success, EEXIST when it
// lost the name to someone else (the next candidate is tried), or another
// errno, which ends the search. A `claim` that only answers 0 finds the first
// free name and creates nothing.
[[nodiscard]] Result<std::string, std::error_code> claim_free_name_at(int dir_fd, const std::string& name,
                                                                      const std::function<int(const std::string&)>& claim);

// Unix time in ms, then a process-wide counter, both lower-case hex.
[[nodiscard]] std::string temp_name_stamp();

}  // namespace tez
