#pragma once
// Testing a call's path or URL against the scope entries its grants carry.
//
// Paths are judged by where they really lead: the path is made absolute, ".."
// and symbolic links (dangling ones too) are resolved against the disk, and a
// part that does not exist yet is judged by its nearest existing ancestor. The
// literal start of each pattern is resolved the same way, so a Documents folder
// that is itself a link still matches.
//
// Path patterns: "**" is any number of whole components, "*" any run of
// characters within one component, "?" one character. Neither matches a
// component that begins with "." unless the pattern spells the dot out, so
// hidden files need entries of their own ("$DOCUMENT/**/.*"). A trailing "/**"
// is what lies inside a folder, not the folder itself. Names are case-sensitive.
//
// URL patterns (see url_matches) compare the scheme exactly and glob the rest.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/permission_set.hpp"
#include "util/result.hpp"

namespace tez::permissions {

// The path with ".." and links resolved; parts from the first missing one on
// are appended lexically. Relative paths are taken from the working folder.
[[nodiscard]] std::filesystem::path resolve_real(const std::filesystem::path& p);

// Replaces a leading path variable ($DOCUMENT, $APPLOG, $APPCONFIG, $APPDATA,
// $APPLOCALDATA, $APPCACHE) through the platform path resolver. Fails for an
// unknown variable or a folder that cannot be determined.
Result<std::string> expand_path_variables(std::string_view pattern);

// Whether `path` is admitted by the path entries of `allow` and not by those of
// `deny` (deny wins). Entries with a "url" key are ignored.
[[nodiscard]] bool path_in_scope(const std::vector<Json>& allow, const std::vector<Json>& deny,
                                 const std::filesystem::path& path);

// URL pattern match. "scheme:rest": the URL's scheme must equal it. For
// "scheme://host[:port][/path]" the host part "*" or "**" is any host (other
// globs match within the host), a port part "*" or "**" any port or none, no
// port part any port; a missing path is any path, "*" one segment's run, "**"
// anything. An opaque rest ("mailto:*") is globbed over what follows the colon.
[[nodiscard]] bool url_matches(std::string_view pattern, std::string_view url);
[[nodiscard]] bool url_in_scope(const std::vector<Json>& allow, const std::vector<Json>& deny, std::string_view url);

// ---- the file-system scope's widening at run time ----

// Adds `dir` and everything below it (hidden entries included) to every
// file-system call's scope. Thread-safe.
Status allow_directory(const std::filesystem::path& dir);
// Empties the process-wide widening, so that each test starts from none.
void clear_allowed_directories();

// ---- the plugins' checks, with their refusal texts ----

// File-system plugin: the scopes plus the widened folders; "forbidden path: {}".
Status check_fs_path(const Scopes& scopes, const std::filesystem::path& path);
// A write, or a remove that reaches inside a folder: as check_fs_path, but the
// global scope's entries count for nothing. They grant the program's own
// folders themselves, not what lies in them, so the page may look at them and
// never wipe or fill them.
Status check_fs_change(const Scopes& scopes, const std::filesystem::path& path);
// The same for a file already open, judged by where the system says it is
// (fd_real_path): nothing on disk is looked up again, so a link swapped in
// after the open cannot change the verdict. `shown` is the page's path text.
Status check_fs_opened_path(const Scopes& scopes, const std::filesystem::path& real, std::string_view shown);
// Opener, open_path and reveal_item_in_dir: "Not allowed to open path {}".
Status check_opener_path(const Scopes& scopes, const std::filesystem::path& path);
// Opener, open_url: "Not allowed to open url {}".
Status check_opener_url(const Scopes& scopes, std::string_view url);
// HTTP plugin: "url not allowed on the configured scope: {}".
Status check_http_url(const Scopes& scopes, std::string_view url);

}  // namespace tez::permissions
