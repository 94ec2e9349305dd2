#pragma once
// The shell plugins of the page's workflow, each a factory for the registry's
// fixed order, plus the hooks start-up and the handlers call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tez::shell::plugins {

// Whether the scopes of an admitted call let it reach a path or a URL; the
// permission set supplies them. A path arrives absolute and lexically normal.
using PathScope = std::function<bool(const CallScopes& scopes, const std::filesystem::path& path)>;
using UrlScope = std::function<bool(const CallScopes& scopes, const std::string& url)>;

// `opened_allowed` judges a file already open, by the path the system gives
// its descriptor (nothing is resolved again). `change_allowed` judges writes
// and recursive removes. `may_create` is asked before mkdir and write_file
// make anything: the data folder's own rule.
using CreateCheck = std::function<Status(const std::filesystem::path& path)>;
// The data folder in force, if any: the only folder a judged removal reaches.
using DataDirOf = std::function<std::optional<std::filesystem::path>()>;
Plugin fs_plugin(PathScope allowed, PathScope opened_allowed, PathScope change_allowed, CreateCheck may_create = {},
                 DataDirOf data_dir = {});
Plugin opener_plugin(PathScope path_allowed, UrlScope url_allowed);
Plugin store_plugin();
Plugin deep_link_plugin();
Plugin dialog_plugin();
Plugin process_plugin();

// The HTTP fetch plugin's client rules beside the URL scope: the host
// allow-list the transfers use. A redirect is followed only to a host that
// both admit.
using HostAllowed = std::function<bool(const std::string& host)>;
Plugin http_plugin(UrlScope url_allowed, HostAllowed host_allowed);

}  // namespace tez::shell::plugins
