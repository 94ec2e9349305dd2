#pragma once
// The page's key-value store files ("settings.json", "files.json"): one JSON
// object per file, kept in memory and written whole on save. Every handle the
// page opens on one file name reaches the same Store through the Registry, so
// separate modules sharing a file never drop each other's keys.
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/result.hpp"

namespace tez::store {

using Json = nlohmann::ordered_json;

class Store {
public:
    // Reads `file`; a missing file gives an empty store. A file that is not a
    // JSON object fails with a text naming the file, and the file is left alone.
    static Result<std::shared_ptr<Store>> open(std::filesystem::path file);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    struct Lookup {
        bool exists = false;
        Json value;  // null when absent
    };
    [[nodiscard]] Lookup get(const std::string& key) const;
    void set(const std::string& key, Json value);
    // True when the key was there.
    bool remove(const std::string& key);
    // Changes the list under `key` element by element, each known by its "id"
    // text: drops those named in `remove` (an absent one is no error), puts each
    // of `upsert` in the place of the element with its id, else at the end in
    // turn. Fails and changes nothing when the key holds no list, an element
    // has no id, or the list would not end with `length` elements: the caller's
    // idea of the list is not the store's, and it must send the whole list.
    Status patch_list(const std::string& key, Json upsert, const std::vector<std::string>& remove,
                      std::size_t length);
    void clear();
    [[nodiscard]] bool has(const std::string& key) const;
    [[nodiscard]] std::size_t length() const;
    [[nodiscard]] std::vector<std::string> keys() const;
    [[nodiscard]] std::vector<Json> values() const;
    [[nodiscard]] std::vector<std::pair<std::string, Json>> entries() const;

    // Replaces the contents with the file's; on failure the contents stay.
    Status reload();
    // Writes the whole object with a two-space indent to a temporary file
    // beside the target and renames it over the target.
    Status save() const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit Store(std::filesystem::path file) : path_(std::move(file)) {}

    std::filesystem::path path_;
    mutable std::mutex mutex_;       // guards data_
    mutable std::mutex save_mutex_;  // keeps snapshot and write of one save together
    Json data_ = Json::object();
};

// Reads a store file: an absent file is an empty object.
Result<Json> read_store_file(const std::filesystem::path& file);


// The page's own store files. The data folder also holds files the host owns
// ("data_dir.json", the vault, its salt, the logs), which no store may open.
inline constexpr std::array<std::string_view, 2> kPageStoreFiles = {"settings.json", "files.json"};

// A page-given store name resolved in `base` (the application's data folder):
// only the names of kPageStoreFiles, with nothing else before them.
Result<std::filesystem::path> resolve_store_path(const std::string& name, const std::filesystem::path& base);

// One Store per file for the whole process.
// Moves a store file whose text is not a JSON object to a new name beside
// it ("NAME.damaged", then "NAME.damaged-2", ...), never over another file, so
// that a fresh store can start without losing what was there. Returns the new
// path; fails, and moves nothing, when the file reads as a JSON object or
// cannot be read at all.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& file);

class Registry {
public:
    // The loaded store of `file`, or a new one read from disk.
    Result<std::shared_ptr<Store>> load(const std::filesystem::path& file);
    // The loaded store of `file`, or null.
    [[nodiscard]] std::shared_ptr<Store> find(const std::filesystem::path& file) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace tez::store
