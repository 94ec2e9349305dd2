#include "store/kv_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/files.hpp"
#include "util/json_text.hpp"

namespace tez::store {

namespace fs = std::filesystem;

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parse_message(const std::exception& e) {
    std::string m = e.what();
    if (!m.empty() && m.front() == '[') {
        auto close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

// The text of a store file, or none when nothing is there. The last component
// is never followed and only a regular file is read: a link cannot hand over
// another file's contents, and a FIFO cannot hold the thread until a writer comes.
Result<std::optional<std::string>> read_store_text(const fs::path& file) {
    auto f = open_read_nofollow(file);
    if (!f) {
        if (f.error() == ENOENT) return std::optional<std::string>();
        if (f.error() == ELOOP) return err(fmt::format("read {}: not a regular file", file.string()));
        return err(fmt::format("read {}: {}", file.string(), os_error_text(f.error())));
    }
    struct stat st{};
    if (::fstat(f->get(), &st) != 0) return err(fmt::format("read {}: {}", file.string(), os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("read {}: not a regular file", file.string()));
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    if (const int e = read_rest(f->get(), text); e != 0)
        return err(fmt::format("read {}: {}", file.string(), os_error_text(e)));
    return std::optional<std::string>(std::move(text));
}

// The text as a store: a JSON object read under the nesting bound.
Result<Json> parse_store_text(const fs::path& file, std::string_view text) {
    auto parsed = json_text::parse_bounded(text);
    if (!parsed) return err(fmt::format("store file {} is not valid JSON: {}", file.string(), parsed.error()));
    if (!parsed->is_object()) return err(fmt::format("store file {} does not hold a JSON object", file.string()));
    return std::move(*parsed);
}

}  // namespace

Result<Json> read_store_file(const fs::path& file) {
    auto text = read_store_text(file);
    if (!text) return err(std::move(text.error()));
    if (!*text) return Json::object();
    return parse_store_text(file, **text);
}

Result<fs::path> set_aside_damaged(const fs::path& file) {
    // Judged by the same reader as a load, so that what a load refuses is
    // always set aside and a fresh store can start.
    auto text = read_store_text(file);
    if (!text) return err(std::move(text.error()));
    if (!*text) return err(fmt::format("read {}: {}", file.string(), os_error_text(ENOENT)));
    if (parse_store_text(file, **text)) return err(fmt::format("store file {} is not damaged", file.string()));
    constexpr int kMaxNumber = 999;
    for (int n = 1; n <= kMaxNumber; ++n) {
        fs::path aside = file;
        aside += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
        const int e = move_no_replace_at(AT_FDCWD, file.string(), aside.string());
        if (e == 0) return aside;
        if (e != EEXIST) return err(fmt::format("set aside {}: {}", file.string(), os_error_text(e)));
    }
    return err(fmt::format("set aside {}: no free name", file.string()));
}

Result<fs::path> resolve_store_path(const std::string& name, const fs::path& base) {
    if (name.empty()) return err(std::string("store path is empty"));
    if (name.find('\0') != std::string::npos) return err(std::string("store path contains a NUL character"));
    const fs::path p(name);
    bool bad = p.is_absolute() || p.has_root_name() || p.has_root_directory();
    for (const auto& part : p)
        if (part == "..") bad = true;
    if (bad) return err(fmt::format("store path must name a file inside the application data folder: {}", name));
    const std::string normal = p.lexically_normal().string();
    if (std::find(kPageStoreFiles.begin(), kPageStoreFiles.end(), normal) == kPageStoreFiles.end())
        return err(fmt::format("store path must be one of the page's store files ({}): {}",
                               fmt::join(kPageStoreFiles, ", "), name));
    return base / normal;
}

// ---- Store ----

Result<std::shared_ptr<Store>> Store::open(fs::path file) {
    auto data = read_store_file(file);
    if (!data) return err(data.error());
    std::shared_ptr<Store> s(new Store(std::move(file)));
    s->data_ = std::move(*data);
    return s;
}

Store::Lookup Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return {};
    return {true, *it};
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return data_.erase(key) > 0;
}

Status Store::patch_list(const std::string& key, Json upsert, const std::vector<std::string>& remove,
                         std::size_t length) {
    if (!upsert.is_array()) return err(std::string("patch: upsert must be a list"));
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end() || !it->is_array()) return err(fmt::format("patch: {} holds no list", key));
    Json& list = *it;
    const auto id_of = [](const Json& e) -> const std::string* {
        if (!e.is_object()) return nullptr;
        auto f = e.find("id");
        return f != e.end() && f->is_string() ? f->get_ptr<const std::string*>() : nullptr;
    };
    // Checked in full before anything changes.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string* id = id_of(list[i]);
        if (id == nullptr) return err(fmt::format("patch: an element of {} has no id", key));
        at.emplace(*id, i);
    }
    std::unordered_set<std::string_view> gone;
    for (const auto& id : remove)
        if (at.contains(id)) gone.insert(id);
    // Where each element to put goes: an index of the list, or past its end.
    std::vector<std::size_t> target;
    target.reserve(upsert.size());
    std::size_t added = 0;
    std::unordered_set<std::string_view> seen;
    for (const auto& e : upsert) {
        const std::string* id = id_of(e);
        if (id == nullptr) return err(std::string("patch: an element to put has no id"));
        if (!seen.insert(*id).second || gone.contains(*id)) return err(fmt::format("patch: {} is named twice", *id));
        auto found = at.find(*id);
        if (found == at.end()) ++added;
        target.push_back(found == at.end() ? list.size() : found->second);
    }
    if (list.size() - gone.size() + added != length)
        return err(fmt::format("patch: {} would hold {} elements, not {}", key, list.size() - gone.size() + added, length));
    // The ids the checks read live in the elements: nothing is moved before here.
    std::vector<bool> dropped(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) dropped[i] = gone.contains(*id_of(list[i]));
    std::vector<Json> appended;
    for (std::size_t k = 0; k < upsert.size(); ++k) {
        if (target[k] < list.size()) list[target[k]] = std::move(upsert[k]);
        else appended.push_back(std::move(upsert[k]));
    }
    Json next = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!dropped[i]) next.push_back(std::move(list[i]));
    for (auto& e : appended) next.push_back(std::move(e));
    list = std::move(next);
    return {};
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    data_ = Json::object();
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<Json> Store::values() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& v : data_) out.push_back(v);
    return out;
}

std::vector<std::pair<std::string, Json>> Store::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Json>> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

Status Store::reload() {
    auto data = read_store_file(path_);
    if (!data) return err(data.error());
    std::lock_guard lock(mutex_);
    data_ = std::move(*data);
    return {};
}

Status Store::save() const {
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    try {
        std::lock_guard lock(mutex_);
        text = data_.dump(2);
    } catch (const Json::exception& e) {
        return err(fmt::format("serialize {}: {}", path_.string(), parse_message(e)));
    }
    if (auto w = write_file_atomic(path_, text); !w) return err(w.error().text());
    return {};
}

// ---- Registry ----

Result<std::shared_ptr<Store>> Registry::load(const fs::path& file) {
    const std::string key = file.lexically_normal().string();
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(key); it != stores_.end()) return it->second;
    auto s = Store::open(key);
    if (!s) return err(s.error());
    stores_.emplace(key, *s);
    return *s;
}

std::shared_ptr<Store> Registry::find(const fs::path& file) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(file.lexically_normal().string());
    return it == stores_.end() ? nullptr : it->second;
}

}  // namespace tez::store
