/*
 * Decides whether a path or URL is admitted by a list of allow entries and a list of deny entries,
 * with deny taking precedence. A path goes through resolve_real, is cut into components, and is
 * then compared with entry patterns whose literal start was resolved the same way; a URL is split
 * by libcurl and compared part by part. The check_ functions at the end wrap these tests and turn
 * a refusal into an error text. Folders added through allow_directory live in one process-wide
 * list behind a mutex, which the file-system checks consult besides the entries.
 */
#include "permissions/scope.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/c_ptr.hpp"
#include "util/text.hpp"

namespace tez::permissions {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit

// Brackets and braces are plain characters here, since glob() gives a meaning to the star and the
// question mark alone.
bool has_glob(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The root and the empty part left by a trailing slash are dropped, so "/home/a/" gives {"home",
// "a"} and "/" gives an empty list. "." and ".." are kept, because resolve_real has to act on
// them.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.relative_path()) {
        std::string s = c.string();
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

// Empty pieces are dropped, so "/a//b/" split at '/' gives {"a", "b"}. The loop ends because the
// last piece sets start to one past s.size().
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) out.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "*" any run of characters that holds no `sep`, "**" any run at all, "?" one
// character other than `sep`; with sep '\0' both stars are the same.
bool glob(std::string_view pat, std::string_view s, char sep) {
    // A table is used instead of recursion so that a pattern with many stars costs at most pattern
    // length times text length, not exponential time.
    const std::size_t P = pat.size(), S = s.size();
    // dp[p * (S + 1) + i]: pat[p..] matches s[i..].
    std::vector<char> dp((P + 2) * (S + 1), 0);
    auto at = [&](std::size_t p, std::size_t i) -> char& { return dp[p * (S + 1) + i]; };
    // The used-up pattern matches just the used-up text; all other results grow from this cell.
    at(P, S) = 1;
    // Rows are filled from the pattern's end and cells from the text's end, because a cell reads
    // later rows and, for a star, the next cell of its own row. With sep '/', "a*" fails on "a/b"
    // since the star may not step over the slash, while "a**" matches it.
    for (std::size_t p = P; p-- > 0;) {
        const bool dbl = pat[p] == '*' && p + 1 < P && pat[p + 1] == '*';
        for (std::size_t i = S + 1; i-- > 0;) {
            const bool more = i < S;
            if (dbl)
                at(p, i) = at(p + 2, i) || (more && at(p, i + 1));
            else if (pat[p] == '*')
                at(p, i) = at(p + 1, i) || (more && s[i] != sep && at(p, i + 1));
            else if (pat[p] == '?')
                at(p, i) = more && s[i] != sep && at(p + 1, i + 1);
            else
                at(p, i) = more && s[i] == pat[p] && at(p + 1, i + 1);
        }
    }
    return at(0, 0) != 0;
}

// With this rule "*" and "?x" refuse ".x", while ".*" accepts it. The separator is '\0' because a
// single component holds no slash to stop at.
bool component_matches(std::string_view pat, std::string_view comp) {
    // A leading dot must be spelled out.
    if (!comp.empty() && comp.front() == '.' && (pat.empty() || pat.front() != '.')) return false;
    return glob(pat, comp, '\0');
}

bool hidden(const std::string& c) { return !c.empty() && c.front() == '.'; }

// Matches pat from index pi against comps from index ci, one component per call. Both lists must
// run out together: {"a"} does not match {"a", "b"}.
bool match_components(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& comps,
                      std::size_t ci) {
    if (pi == pat.size()) return ci == comps.size();
    if (pat[pi] == "**") {
        if (pi + 1 == pat.size()) {
            // What lies inside, not the folder itself; hidden components excluded.
            if (ci >= comps.size()) return false;
            return std::none_of(comps.begin() + static_cast<std::ptrdiff_t>(ci), comps.end(), hidden);
        }
        for (std::size_t k = ci; k <= comps.size(); ++k) {
            if (match_components(pat, pi + 1, comps, k)) return true;
            if (k < comps.size() && hidden(comps[k])) break;
        }
        return false;
    }
    return ci < comps.size() && component_matches(pat[pi], comps[ci]) && match_components(pat, pi + 1, comps, ci + 1);
}

// Compares whole components, so {"home", "a"} does not hold {"home", "ab"}. Equal lists count, and
// an empty prefix, which stands for "/", holds everything. The size test must come first, or
// std::equal could read past the end of comps.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& comps) {
    return prefix.size() <= comps.size() && std::equal(prefix.begin(), prefix.end(), comps.begin());
}

// A pattern split into its literal start, resolved on disk, and its glob part.
struct ResolvedPattern {
    // Components of the literal folder after links were followed; compared exactly, without
    // globbing.
    std::vector<std::string> prefix;
    // Pattern pieces from the first one with a glob character on, later plain names included.
    // Empty when the pattern has no glob, and then it matches that one path alone.
    std::vector<std::string> rest;
};

// Gives nothing for an unknown variable, a pattern that is not absolute after expansion, or a
// literal start that cannot be resolved; entry_matches then treats the entry as no match.
std::optional<ResolvedPattern> resolve_pattern(const std::string& pattern) {
    auto expanded = expand_path_variables(pattern);
    if (!expanded || expanded->empty() || expanded->front() != '/') return std::nullopt;
    // The folder a variable stands for is literal, whatever characters its name holds.
    const std::size_t var_len = pattern.find('/') == std::string::npos ? pattern.size() : pattern.find('/');
    const std::size_t literal_len = !pattern.empty() && pattern.front() == '$'
                                        ? expanded->size() - (pattern.size() - var_len)
                                        : 0;
    fs::path literal = expanded->substr(0, literal_len);
    if (literal.empty()) literal = "/";
    const auto parts = split(std::string_view(*expanded).substr(literal_len), '/');
    std::size_t i = 0;
    // Plain pieces before the first glob join the literal folder, so links among them are resolved
    // as well.
    for (; i < parts.size() && !has_glob(parts[i]); ++i) literal /= parts[i];
    const fs::path real = resolve_real(literal);
    if (real.empty()) return std::nullopt;
    return ResolvedPattern{components(real), std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(i),
                                                                      parts.end())};
}

// The pattern is resolved anew on each call, so links changed on disk since the last check are
// taken into account. Entries without a string under "path", such as URL entries, do not match.
bool entry_matches(const Json& entry, const std::vector<std::string>& comps) {
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) return false;
    auto rp = resolve_pattern(it->get<std::string>());
    if (!rp || !is_prefix(rp->prefix, comps)) return false;
    return match_components(rp->rest, 0, comps, rp->prefix.size());
}

// False for an empty list: an empty deny list refuses nothing and an empty allow list admits
// nothing.
bool any_path_entry(const std::vector<Json>& entries, const std::vector<std::string>& comps) {
    return std::any_of(entries.begin(), entries.end(), [&](const Json& e) { return entry_matches(e, comps); });
}

// Guards the list that widened() returns; hold it for as long as that reference is in use.
std::mutex& widened_mutex() {
    static std::mutex m;
    return m;
}
// Each element is the component list of a folder as resolve_real gave it when the folder was
// added.
std::vector<std::vector<std::string>>& widened() {
    static std::vector<std::vector<std::string>> dirs;
    return dirs;
}

// A plain prefix test without match_components, which is why hidden entries below a widened folder
// are admitted too.
bool in_widened(const std::vector<std::string>& comps) {
    std::lock_guard lock(widened_mutex());
    return std::any_of(widened().begin(), widened().end(),
                       [&](const std::vector<std::string>& d) { return is_prefix(d, comps); });
}

// ---- URLs ----

// The scheme before the first ':' when it is one by RFC 3986.
std::optional<std::string> scheme_of(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // Lower-casing makes "HTTPS" equal "https" and keeps the length, so url_matches can use the
    // result's size to cut the original text.
    return ascii_lower(s.substr(0, colon));
}

struct UrlParts {
    std::string host;
    // Set when the URL spells a port out. The scheme's default is not filled in, so a pattern with
    // port 443 does not match an https URL that names none.
    std::optional<std::string> port;
    // Path and query are matched as one text: path "/x" with query "y=1" becomes "/x?y=1", which
    // the pattern "/x" does not match but "/x*" does.
    std::string path_and_query;
};

// Gives nothing when libcurl rejects the URL or finds no host, and url_matches then answers no.
// User name, password and fragment are not kept and so play no part in the match.
std::optional<UrlParts> parse_hierarchical(std::string_view url) {
    CPtr<CURLU, curl_url_cleanup> h(curl_url());
    if (!h) return std::nullopt;
    // The view need not end in a null character, which libcurl requires.
    const std::string text(url);
    // The flag lets libcurl split URLs whose scheme it cannot itself transfer.
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(h.get(), part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    UrlParts parts;
    auto host = get(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    parts.host = ascii_lower(*host);
    parts.port = get(CURLUPART_PORT);
    parts.path_and_query = get(CURLUPART_PATH).value_or("/");
    if (auto q = get(CURLUPART_QUERY)) parts.path_and_query += "?" + *q;
    return parts;
}

}  // namespace

// Walks the path with a queue of components still to visit, where `cur` is the part already
// resolved. An empty result means failure, such as too many links, and callers must treat it as a
// refusal. For "/a/l/x" with l linking to "../b", the queue at l becomes {"..", "b", "x"}, and the
// walk ends at "/b/x".
fs::path resolve_real(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p;
    if (!abs.is_absolute()) {
        const auto cwd = fs::current_path(ec);
        if (ec) return {};
        abs = cwd / p;
    }
    std::deque<std::string> rest;
    for (auto& c : components(abs)) rest.push_back(std::move(c));
    fs::path cur = "/";
    int links = 0;
    while (!rest.empty()) {
        std::string c = std::move(rest.front());
        rest.pop_front();
        if (c == ".") continue;
        // Taken only after earlier links were followed, so "link/.." is the parent of the link's
        // target, as it is for the kernel. At the root it stays at the root.
        if (c == "..") {
            cur = cur.parent_path();
            continue;
        }
        const fs::path cand = cur / c;
        // symlink_status looks at the link itself, so a dangling link is followed to its target's
        // path and not mistaken for a missing part.
        const auto st = fs::symlink_status(cand, ec);
        if (ec || !fs::exists(st)) {
            // Nothing below a missing part exists either: normalise the rest on
            // its own; when a ".." cancels the missing part, walk on from here.
            fs::path tail = c;
            for (const auto& r : rest) tail /= r;
            tail = tail.lexically_normal();
            const auto tc = components(tail);
            // With "new" missing, "new/../l" normalises to "l". Its first part is no longer "new",
            // so the walk goes on with "l", which may itself be a link.
            if (!tc.empty() && tc.front() == c) return (cur / tail).lexically_normal();
            rest.assign(tc.begin(), tc.end());
            continue;
        }
        if (fs::is_symlink(st)) {
            // Counted over the whole walk, so a link that points to itself ends in an empty result
            // rather than an endless loop.
            if (++links > kMaxLinks) return {};
            const fs::path target = fs::read_symlink(cand, ec);
            if (ec) return {};
            auto tc = components(target);
            // The target's parts go ahead of what was still to come. `cur` has not moved, so a
            // relative target starts from the link's own folder.
            rest.insert(rest.begin(), tc.begin(), tc.end());
            if (target.is_absolute()) cur = "/";
            continue;
        }
        cur = cand;
    }
    return cur;
}

Result<std::string> expand_path_variables(std::string_view pattern) {
    // A variable counts at the very start only; a "$" further on is left as it stands.
    if (pattern.empty() || pattern.front() != '$') return std::string(pattern);
    std::size_t end = 1;
    while (end < pattern.size() && std::isupper(static_cast<unsigned char>(pattern[end]))) ++end;
    const std::string_view var = pattern.substr(1, end - 1);
    static const std::pair<std::string_view, paths::Dir> vars[] = {
        {"DOCUMENT", paths::Dir::Document},   {"APPLOG", paths::Dir::AppLog},
        {"APPCONFIG", paths::Dir::AppConfig}, {"APPDATA", paths::Dir::AppData},
        {"APPLOCALDATA", paths::Dir::AppLocalData}, {"APPCACHE", paths::Dir::AppCache},
    };
    for (const auto& [name, dir] : vars) {
        if (name != var) continue;
        // The name must end at a slash or at the end of the text, so "$DOCUMENT.txt" is an error
        // and not a sibling of the folder.
        if (end < pattern.size() && pattern[end] != '/') break;
        auto base = paths::resolve(dir);
        if (!base) return err(base.error());
        return base->string() + std::string(pattern.substr(end));
    }
    return err(fmt::format("unknown path variable in {}", pattern));
}

// Does not look at the widened folders, so allow_directory has no effect on the opener's checks.
bool path_in_scope(const std::vector<Json>& allow, const std::vector<Json>& deny, const fs::path& path) {
    const fs::path real = resolve_real(path);
    if (real.empty()) return false;
    const auto comps = components(real);
    return !any_path_entry(deny, comps) && any_path_entry(allow, comps);
}

bool url_matches(std::string_view pattern, std::string_view url) {
    const auto ps = scheme_of(pattern);
    const auto us = scheme_of(url);
    if (!ps || !us || *ps != *us) return false;
    const std::string_view prest = pattern.substr(ps->size() + 1);
    const std::string_view urest = url.substr(us->size() + 1);

    // Both rests must be opaque here. The '\0' separator lets a single star run over slashes.
    if (prest.substr(0, 2) != "//") return urest.substr(0, 2) != "//" && glob(prest, urest, '\0');
    if (urest.substr(0, 2) != "//") return false;

    const auto u = parse_hierarchical(url);
    if (!u) return false;
    std::string_view auth = prest.substr(2);
    std::optional<std::string_view> path_pat;
    if (const auto slash = auth.find('/'); slash != std::string_view::npos) {
        path_pat = auth.substr(slash);
        auth = auth.substr(0, slash);
    }
    std::string_view host_pat = auth;
    std::optional<std::string_view> port_pat;
    const auto bracket = auth.rfind(']');
    const auto colon = auth.rfind(':');
    // A colon inside an IPv6 literal belongs to the host: "[::1]" has no port, "[::1]:80" has port
    // "80".
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_pat = auth.substr(0, colon);
        port_pat = auth.substr(colon + 1);
    }
    // A star crosses dots in the host, so "*.host" matches "a.b.host", but not "host" itself.
    if (host_pat != "*" && host_pat != "**" && !glob(ascii_lower(host_pat), u->host, '\0')) return false;
    if (port_pat && *port_pat != "*" && *port_pat != "**" && (!u->port || *u->port != *port_pat)) return false;
    if (path_pat && !glob(*path_pat, u->path_and_query, '/')) return false;
    return true;
}

bool url_in_scope(const std::vector<Json>& allow, const std::vector<Json>& deny, std::string_view url) {
    auto any = [&](const std::vector<Json>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const Json& e) {
            auto it = e.find("url");
            return it != e.end() && it->is_string() && url_matches(it->get<std::string>(), url);
        });
    };
    return !any(deny) && any(allow);
}

Status allow_directory(const fs::path& dir) {
    // An empty path would otherwise resolve to the working folder and widen the scope to that.
    if (dir.empty()) return err(std::string("allow directory: empty path"));
    const fs::path real = resolve_real(dir);
    if (real.empty()) return err(fmt::format("allow directory {}: cannot resolve", dir.string()));
    auto comps = components(real);
    // Locked after the disk lookups, so other threads' checks do not wait for them. A folder
    // already listed is not added twice.
    std::lock_guard lock(widened_mutex());
    if (std::find(widened().begin(), widened().end(), comps) == widened().end()) widened().push_back(std::move(comps));
    return {};
}

void clear_allowed_directories() {
    std::lock_guard lock(widened_mutex());
    widened().clear();
}

// Deny entries are tested first and also hold inside widened folders. The refusal shows the path
// as the caller gave it, not where it leads.
Status check_fs_path(const Scopes& scopes, const fs::path& path) {
    const fs::path real = resolve_real(path);
    if (!real.empty()) {
        const auto comps = components(real);
        if (!any_path_entry(scopes.deny, comps) && (any_path_entry(scopes.allow, comps) || in_widened(comps)))
            return {};
    }
    return err(fmt::format("forbidden path: {}", path.string()));
}

Status check_fs_change(const Scopes& scopes, const fs::path& path) {
    const fs::path real = resolve_real(path);
    if (!real.empty()) {
        const auto comps = components(real);
        // scopes.allow also holds the global entries, so they are sorted out by comparing JSON
        // values. An entry that a grant and the global scope both list therefore counts as global.
        const auto own_grant = [&](const Json& e) {
            return std::find(scopes.global_allow.begin(), scopes.global_allow.end(), e) == scopes.global_allow.end() &&
                   entry_matches(e, comps);
        };
        if (!any_path_entry(scopes.deny, comps) &&
            (std::any_of(scopes.allow.begin(), scopes.allow.end(), own_grant) || in_widened(comps)))
            return {};
    }
    return err(fmt::format("forbidden path: {}", path.string()));
}

// Skips resolve_real and tidies the given path as text. A path that is not absolute is refused.
Status check_fs_opened_path(const Scopes& scopes, const fs::path& real, std::string_view shown) {
    if (real.is_absolute()) {
        const auto comps = components(real.lexically_normal());
        if (!any_path_entry(scopes.deny, comps) && (any_path_entry(scopes.allow, comps) || in_widened(comps)))
            return {};
    }
    return err(fmt::format("forbidden path: {}", shown));
}

Status check_opener_path(const Scopes& scopes, const fs::path& path) {
    if (path_in_scope(scopes.allow, scopes.deny, path)) return {};
    return err(fmt::format("Not allowed to open path {}", path.string()));
}

Status check_opener_url(const Scopes& scopes, std::string_view url) {
    if (url_in_scope(scopes.allow, scopes.deny, url)) return {};
    return err(fmt::format("Not allowed to open url {}", url));
}

Status check_http_url(const Scopes& scopes, std::string_view url) {
    if (url_in_scope(scopes.allow, scopes.deny, url)) return {};
    return err(fmt::format("url not allowed on the configured scope: {}", url));
}

}  // namespace tez::permissions
