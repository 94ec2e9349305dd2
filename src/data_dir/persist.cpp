/*
 * Turns the choice of data folder into a one-member JSON record and back, and puts a checked
 * folder in force. At start-up the saved text goes through the decoder, and the path it yields is
 * checked again before apply_data_dir receives it. apply_data_dir tests no folder itself: it
 * widens the scope, saves the record and then sets the state shared through AppHandle, so a failed
 * step leaves the folder in force unchanged.
 */
#include "data_dir/persist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_dir/resolve.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "util/json_text.hpp"

namespace tez {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

Result<fs::path> data_dir_config_path(AppHandle& /*app*/) {
    auto dir = paths::resolve(paths::Dir::AppLocalData);
    if (!dir) return err(fmt::format("app_local_data_dir: {}", dir.error()));
    return *dir / kDataDirConfigFile;
}

Result<std::string> encode_persisted_data_dir(const PersistedDataDir& rec) {
    try {
        json j = json::object();
        j["path"] = rec.path;
        // dump() throws on a string that is not valid UTF-8; the catch turns that into an error
        // text.
        return j.dump();
    } catch (const std::exception& e) {
        return err(fmt::format("serialize: {}", e.what()));
    }
}

std::string_view persisted_data_dir_expecting() { return "struct PersistedDataDir"; }

Result<PersistedDataDir> decode_persisted_data_dir(std::string_view text) {
    // The tree keeps only the last of two equal keys, so count `path` as it is parsed.
    int path_keys = 0;
    // Keys of the outermost object arrive at depth 1, so a nested `path` is not counted:
    // {"path":"/a","x":{"path":"/b"}} counts 1, while {"path":"/a","path":"/b"} counts 2 and is
    // refused below. Returning true keeps each parsed element in the tree.
    json::parser_callback_t count = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::key && depth == 1 && parsed.is_string() && parsed.get_ref<const std::string&>() == "path")
            ++path_keys;
        return true;
    };
    // The JSON library would skip a byte-order mark; the file format has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return err(std::string("invalid JSON: byte-order mark before the value"));
    // Bounded first: the counting parse below builds whatever tree the text holds.
    if (auto bounded = json_text::parse_bounded(text); !bounded) return err(fmt::format("invalid JSON: {}", bounded.error()));
    json v;
    try {
        v = json::parse(text.begin(), text.end(), count);
    } catch (const json::parse_error& e) {
        return err(fmt::format("invalid JSON: {}", e.what()));
    }
    const auto expecting = persisted_data_dir_expecting();
    if (v.is_object()) {
        if (path_keys > 1) return err(std::string("duplicate field `path`"));
        auto it = v.find("path");
        if (it == v.end()) return err(std::string("missing field `path`"));
        if (!it->is_string()) return err(json_text::invalid_type(*it, "a string"));
        return PersistedDataDir{it->get<std::string>()};
    }
    if (v.is_array()) {
        if (v.empty()) return err(fmt::format("invalid length 0, expected {} with 1 element", expecting));
        // The element's type is tested before a surplus: [1,"a"] reports the wrong type,
        // ["/a","/b"] reports length 2.
        if (!v[0].is_string()) return err(json_text::invalid_type(v[0], "a string"));
        if (v.size() > 1) return err(fmt::format("invalid length {}, expected 1 element in sequence", v.size()));
        return PersistedDataDir{v[0].get<std::string>()};
    }
    return err(json_text::invalid_type(v, expecting));
}

Result<fs::path> apply_data_dir(AppHandle& app, const fs::path& dir) {
    if (app.allow_directory) {
        if (auto st = app.allow_directory(dir); !st)
            return err(fmt::format("allow_directory {}: {}", path_text(dir), st.error()));
    }
    auto file = data_dir_config_path(app);
    if (!file) return err(file.error());
    const fs::path parent = file->parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(fmt::format("mkdir {}: {}", path_text(parent), os_error_text(ec)));
    // path_text replaces bytes that are not UTF-8, which would name another folder; the callers in
    // validate.cpp refuse such names first.
    auto text = encode_persisted_data_dir(PersistedDataDir{path_text(dir)});
    if (!text) return err(text.error());
    if (auto st = write_file_atomic(*file, *text); !st)
        return err(fmt::format("write {}: {}", path_text(*file), st.error().os));
    {
        // current_data_dir takes the same mutex, so it is held for the assignment alone and not
        // during the file work above.
        std::lock_guard lock(app.data_dir.mutex);
        app.data_dir.dir = dir;
    }
    log::info("helper::data_dir", "Data dir configured: {}", display_path(dir));
    return dir;
}

}  // namespace tez
