#include "util/text.hpp"

#include <glib.h>

#include "util/c_ptr.hpp"

namespace tez {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(why);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return std::string(bytes);
    CPtr<gchar, g_free> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return valid ? std::string(valid.get()) : std::string();
}

}  // namespace tez
