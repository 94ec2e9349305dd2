#include "updater/manifest.hpp"

#include <regex>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace tez::updater {

std::string_view platform_key() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform key for this target"
#endif
}

namespace {

bool is_rfc3339(const std::string& s) {
    static const std::regex re(R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
    return std::regex_match(s, re);
}

Result<std::optional<std::string>> optional_text(const nlohmann::ordered_json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(fmt::format("update manifest: '{}' is not a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    Manifest m;
    auto parsed = json_text::parse_bounded(text);
    if (!parsed) return err("update manifest: not valid JSON: " + parsed.error());
    m.raw = std::move(*parsed);
    if (!m.raw.is_object()) return err("update manifest: not a JSON object");

    auto v = m.raw.find("version");
    if (v == m.raw.end() || !v->is_string()) return err("update manifest: missing 'version'");
    m.version = v->get<std::string>();
    auto sv = parse_semver(m.version);
    if (!sv) return err("update manifest: " + sv.error());
    m.semver = std::move(*sv);

    auto notes = optional_text(m.raw, "notes");
    if (!notes) return err(notes.error());
    m.notes = std::move(*notes);
    auto date = optional_text(m.raw, "pub_date");
    if (!date) return err(date.error());
    if (*date && !is_rfc3339(**date)) return err(fmt::format("update manifest: 'pub_date' is not an RFC 3339 time: {}", **date));
    m.pub_date = std::move(*date);

    auto p = m.raw.find("platforms");
    if (p == m.raw.end() || !p->is_object()) return err("update manifest: missing 'platforms'");
    for (const auto& [key, entry] : p->items()) {
        // No platform is named "": such an entry could only be a broken manifest.
        if (key.empty()) return err("update manifest: a platform has no name");
        if (!entry.is_object()) return err(fmt::format("update manifest: platform '{}' is not an object", key));
        auto url = entry.find("url");
        auto sig = entry.find("signature");
        if (url == entry.end() || !url->is_string() || url->get<std::string>().empty())
            return err(fmt::format("update manifest: platform '{}' has no 'url'", key));
        if (sig == entry.end() || !sig->is_string() || sig->get<std::string>().empty())
            return err(fmt::format("update manifest: platform '{}' has no 'signature'", key));
        m.platforms.emplace(key, PlatformPackage{url->get<std::string>(), sig->get<std::string>()});
    }
    return m;
}

}  // namespace tez::updater
