#pragma once
// Files compiled into the executable, looked up by URL path.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tez::shell {

struct PackedEntry {
    const char* key;  // URL path from the origin, leading "/"
    std::size_t offset;
    std::size_t packed_size;
    std::size_t size;
};

struct AssetTable {
    const unsigned char* blob = nullptr;
    const PackedEntry* entries = nullptr;
    std::size_t count = 0;
    const char* const* script_hashes = nullptr;  // 'sha256-…' of every JavaScript file, null-terminated
    bool brotli = true;

    [[nodiscard]] const PackedEntry* find(std::string_view key) const;
    // The decoded bytes of an entry.
    [[nodiscard]] std::optional<std::string> read(const PackedEntry& e) const;
};

// MIME type by file extension, for the files the front end is built from.
[[nodiscard]] const char* mime_for_path(std::string_view path);

namespace frontend {
AssetTable table();
}
namespace isolation_assets {
AssetTable table();
}

}  // namespace tez::shell
