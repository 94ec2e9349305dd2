#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace tez::shell {

const PackedEntry* AssetTable::find(std::string_view key) const {
    for (std::size_t i = 0; i < count; ++i)
        if (key == entries[i].key) return &entries[i];
    return nullptr;
}

std::optional<std::string> AssetTable::read(const PackedEntry& e) const {
    const auto* src = blob + e.offset;
    if (!brotli) return std::string(reinterpret_cast<const char*>(src), e.packed_size);
    std::string out(e.size, '\0');
    std::size_t out_size = e.size;
    if (BrotliDecoderDecompress(e.packed_size, src, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != e.size)
        return std::nullopt;
    return out;
}

const char* mime_for_path(std::string_view path) {
    struct M { const char* ext; const char* mime; };
    static constexpr M table[] = {
        {".html", "text/html"},   {".js", "text/javascript"},  {".css", "text/css"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},               {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".json", "application/json"}, {".ico", "image/x-icon"},
    };
    for (const auto& m : table) {
        const std::size_t n = std::strlen(m.ext);
        if (path.size() >= n && path.substr(path.size() - n) == m.ext) return m.mime;
    }
    return "application/octet-stream";
}

}  // namespace tez::shell
