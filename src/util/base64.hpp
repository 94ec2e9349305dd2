#pragma once
// Base64 (standard alphabet, padded) for bytes that cross the bridge as text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace tez {

[[nodiscard]] inline std::string base64_encode(const void* data, std::size_t size) {
    gchar* s = g_base64_encode(static_cast<const guchar*>(data), size);
    std::string out = s;
    g_free(s);
    return out;
}

[[nodiscard]] inline std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }
[[nodiscard]] inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// Nothing when the text decodes to nothing although it was not empty.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
    gsize n = 0;
    guchar* d = g_base64_decode(text.c_str(), &n);
    if (d == nullptr) return text.empty() ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}) : std::nullopt;
    std::vector<std::uint8_t> out(d, d + n);
    g_free(d);
    return out;
}

}  // namespace tez
