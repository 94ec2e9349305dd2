/*
 * Turns a response's header values into the name of one folder entry and finds a free place for
 * it. A header is first accepted as text, then a name is taken from its Content-Disposition form,
 * then that name is cleaned, given a default if there is none, and tried in numbered forms until
 * the caller's claim succeeds. Extraction does not clean: a name may still hold slashes until it
 * has gone through the sanitizing step, so that step must come before the name is joined to a
 * folder. The counter behind the temporary stamps is the one piece of shared state.
 */
#include "commands/file_names.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <glib.h>

#include "util/c_ptr.hpp"
#include "util/text.hpp"

namespace tez {
namespace {

// Raised atomically, so two threads asking in the same millisecond still get different numbers.
std::atomic<std::uint64_t> temp_counter{0};

// Unicode white space at either end, as the name's text sees it.
std::string trim_unicode_space(std::string_view s) {
    // Malformed (-1) and cut-off (-2) sequences stop the trim as a visible character would.
    // Stepping on happens only after a validated character, which keeps the pointer within the
    // view.
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
        p = g_utf8_next_char(p);
    }
    // The back is trimmed by whole characters and never past the new front, so a text of nothing
    // but spaces gives an empty string, which the callers treat as no name.
    const char* q = end;
    while (q > p) {
        const char* prev = g_utf8_find_prev_char(p, q);
        if (!prev) break;
        const gunichar c = g_utf8_get_char_validated(prev, q - prev);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
        q = prev;
    }
    return std::string(p, q);
}

// Testing single bytes is enough for UTF-8: every byte of a multi-byte character is 0x80 or above
// and cannot be mistaken for a control character.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// The value of an RFC 8187 ext-value (charset'language'percent-encoded), as
// UTF-8; none for another charset, a bad escape, %00 or a control character.
std::optional<std::string> decode_ext_value(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);  // quoted in error
    // In UTF-8'en'a%20b the quotes stand at 5 and 8: the charset is "UTF-8", the language between
    // them is ignored, and "a%20b" is left to decode.
    const auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string_view charset = v.substr(0, q1);
    const bool utf8 = iequals(charset, "utf-8");
    if (!utf8 && !iequals(charset, "iso-8859-1")) return std::nullopt;
    const std::string encoded(v.substr(q2 + 1));
    // Null comes back for a malformed escape and for %00, so the decoded bytes hold no inner NUL
    // and can be read as a C string below.
    CPtr<char, g_free> raw(g_uri_unescape_string(encoded.c_str(), nullptr));
    if (!raw) return std::nullopt;
    std::string out;
    if (utf8) {
        out = raw.get();
    } else {
        // Latin-1 bytes are not UTF-8 as they stand: %E9 unescapes to the single byte E9 and
        // becomes the two bytes C3 A9 here.
        CPtr<char, g_free> conv(g_convert(raw.get(), -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr));
        if (!conv) return std::nullopt;
        out = conv.get();
    }
    // Checked after unescaping, because an escape such as %0A is plain ASCII in the header and
    // becomes a line break only once decoded.
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr) || has_control(out)) return std::nullopt;
    return out;
}

// The "filename*" parameter of a Content-Disposition value, decoded. The
// parameters are split at ';' outside quoted strings; the name is matched
// without regard to case, as parameter names are.
std::optional<std::string> extended_filename(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t end = i;
        bool quoted = false;
        for (; end < value.size(); ++end) {
            const char c = value[end];
            if (quoted && c == '\\') {
                // Inside quotes a backslash hides the next character, so an escaped quote does not
                // end the string. When the value ends in such a backslash, this leaves the index
                // one past the size, which is why the length is clamped below.
                ++end;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ';' && !quoted) {
                break;
            }
        }
        const std::string_view param = value.substr(i, std::min(end, value.size()) - i);
        i = end + 1;
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = param.substr(0, eq);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!iequals(name, "filename*")) continue;
        std::string_view v = param.substr(eq + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (auto decoded = decode_ext_value(v)) {
            std::string name_text = trim_unicode_space(*decoded);
            if (!name_text.empty()) return name_text;
        }
        // A first filename* that fails to decode or is blank ends this search; the caller then
        // falls back to the plain parameter.
        return std::nullopt;  // only the first filename* counts
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> header_value_utf8(std::optional<std::string_view> raw) {
    if (!raw || has_control(*raw) || !g_utf8_validate(raw->data(), static_cast<gssize>(raw->size()), nullptr))
        return std::nullopt;
    return std::string(*raw);
}

std::optional<std::string> header_value_text(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    for (unsigned char c : *raw)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    return std::string(*raw);
}

std::optional<std::string> content_disposition_filename(std::string_view value) {
    if (auto ext = extended_filename(value)) return ext;
    constexpr std::string_view key = "filename=";
    // The search text cannot match inside "filename*=", since the star stands before the equals
    // sign. For attachment; filename="a b.pdf"; size=3 the opening quote is skipped, the cut falls
    // at the closing one, and "a b.pdf" remains.
    const auto at = value.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(at + key.size());
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    const auto cut = rest.find_first_of(";\"");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    std::string name = trim_unicode_space(rest);
    if (name.empty()) return std::nullopt;
    return name;
}

// Separators go first, then dot pairs from left to right: "../a.txt" becomes ".._a.txt" and then
// "__a.txt", while "..." becomes "_.". The result holds no separator and no "..". An empty name
// stays empty.
std::string sanitize_file_name(std::string_view name) {
    std::string pass1(name);
    for (char& c : pass1)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    std::string out;
    out.reserve(pass1.size());
    for (std::size_t i = 0; i < pass1.size();) {
        if (pass1.compare(i, 2, "..") == 0) {
            out += '_';
            i += 2;
        } else {
            out += pass1[i++];
        }
    }
    // "." names the folder itself; saved under it the file would come out as
    // the hidden ". (1)".
    if (out == ".") out = "_";
    return out;
}

// No name stays no name, so that the default is chosen in one place afterwards.
std::optional<std::string> sanitize_optional_name(std::optional<std::string> name) {
    if (!name) return std::nullopt;
    return sanitize_file_name(*name);
}

std::string default_download_name(std::optional<std::string> name) { return name ? std::move(*name) : "download"; }

// The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz". A dot in first
// place marks a hidden file and not an extension, so ".env" gives ".env (2)".
std::string numbered_name(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    const bool split = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = split ? name.substr(0, dot) : name;
    const std::string_view ext = split ? name.substr(dot) : std::string_view();
    return fmt::format("{} ({}){}", stem, n, ext);
}

std::string filename_collision_text() { return "filename collision exhausted"; }

// A name passes through unchanged. The file_exists code, which the search returns when its
// candidates run out, gets the fixed collision text in place of the system's message.
Result<std::string, CommandError> filename_resolve_error(Result<std::string, std::error_code> r) {
    if (r) return std::move(*r);
    const std::string cause =
        r.error() == std::errc::file_exists ? filename_collision_text() : r.error().message();
    return Err(command_error(ErrorCode::DOWNLOAD_FAILED, fmt::format("filename resolve: {}", cause)));
}

Result<std::string, std::error_code> claim_free_name_at(int dir_fd, const std::string& name,
                                                        const std::function<int(const std::string&)>& claim) {
    for (int n = 0; n <= kMaxNameNumber; ++n) {
        std::string candidate = numbered_name(name, n);
        struct stat st{};
        // This test only skips names that are plainly taken. Any failure of it, a dangling link
        // included, counts as free, so the claim must itself refuse an existing entry with EEXIST.
        if (::fstatat(dir_fd, candidate.c_str(), &st, 0) == 0) continue;
        const int rc = claim(candidate);
        if (rc == 0) return candidate;
        if (rc != EEXIST) return Err(std::error_code(rc, std::generic_category()));
    }
    return Err(std::make_error_code(std::errc::file_exists));
}

std::string temp_name_stamp() {
    const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_seq_cst);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps the cast to unsigned meaningful. With 1000
    // ms and counter 10 the stamp is "3e8a".
    const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return fmt::format("{:x}{:x}", static_cast<std::uint64_t>(ms), n);
}

}  // namespace tez
