#pragma once
// The scope tests the file-system, opener and HTTP plugins run on a call's
// path or URL, over the scopes the permission check handed the call.
#include <filesystem>
#include <string_view>

#include "permissions/scope.hpp"
#include "shell/shell.hpp"

namespace tez::shell::plugins {

inline permissions::Scopes to_scopes(const CallScopes& s) { return {s.allow, s.deny}; }

// "forbidden path: {}"; the folders added at run time (the data folder) count too.
inline Status check_fs_path(const CallScopes& s, const std::filesystem::path& p) {
    return permissions::check_fs_path(to_scopes(s), p);
}
// "Not allowed to open path {}".
inline Status check_opener_path(const CallScopes& s, const std::filesystem::path& p) {
    return permissions::check_opener_path(to_scopes(s), p);
}
// "Not allowed to open url {}".
inline Status check_opener_url(const CallScopes& s, std::string_view url) {
    return permissions::check_opener_url(to_scopes(s), url);
}
// "url not allowed on the configured scope: {}".
inline Status check_http_url(const CallScopes& s, std::string_view url) {
    return permissions::check_http_url(to_scopes(s), url);
}

// What AppHandle.allow_directory does: widens the file-system scope by a folder.
inline Status allow_fs_directory(const std::filesystem::path& dir) { return permissions::allow_directory(dir); }

}  // namespace tez::shell::plugins
