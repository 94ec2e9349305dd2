#pragma once
// The one path resolver: the application's folders on this platform.
// Linux maps the roaming and local application-data folders both to
// $XDG_DATA_HOME/<identifier>, logs to its "logs" subfolder.
#include <filesystem>

#include "app_identity.hpp"
#include "util/result.hpp"

namespace tez::paths {

inline constexpr const char* kIdentifier = identity::kIdentifier;

enum class Dir {
    Home,
    Document,
    AppData,
    AppLocalData,
    AppConfig,
    AppCache,
    AppLog,
    Data,    // $XDG_DATA_HOME
    Config,  // $XDG_CONFIG_HOME
    Cache,   // $XDG_CACHE_HOME
};

// Fails with "unknown path" when the folder cannot be determined (no HOME and
// no XDG variable to stand in for it).
Result<std::filesystem::path> resolve(Dir dir);

// The running program's file, as the system names it now; fails with the system's text.
Result<std::filesystem::path> own_executable();

}  // namespace tez::paths
