#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "net/url.hpp"

using tez::net::HostKind;
using tez::net::parse_url;
using tez::net::Url;

namespace {

// The web-platform-tests URL cases (a copy in tests/data); TEZ_TESTDATA_DIR overrides the location.
std::filesystem::path wpt_data_file() {
    if (const char* dir = std::getenv("TEZ_TESTDATA_DIR")) {
        return std::filesystem::path(dir) / "wpt-url" / "urltestdata.json";
    }
    return std::filesystem::path(__FILE__).parent_path() / ".." / "data" / "wpt-url" / "urltestdata.json";
}

// The data holds lone UTF-16 surrogates as \u escapes, which the JSON reader refuses. A web
// browser sees them as U+FFFD once the string becomes a URL, so that is what they become here.
std::string replace_lone_surrogates(const std::string& text) {
    auto escape_at = [&](std::size_t i, unsigned& value) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        value = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        unsigned u = 0;
        unsigned next = 0;
        if (!escape_at(i, u)) {
            out.append(text, i, 2);  // any other escape, including an escaped backslash
            ++i;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && escape_at(i + 6, next) && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 11;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out += "\\uFFFD";
            i += 5;
        } else {
            out.append(text, i, 6);
            i += 5;
        }
    }
    return out;
}

nlohmann::ordered_json load_wpt_cases() {
    std::ifstream f(wpt_data_file(), std::ios::binary);
    if (!f) return nullptr;
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::ordered_json::parse(replace_lone_surrogates(ss.str()));
}

// The scheme an input names for itself, as the parser would read it ("" when it names none),
// and what follows its colon.
std::pair<std::string, std::string> own_scheme(std::string_view input) {
    std::string s;
    for (unsigned char c : input) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (s.empty() && c <= 0x20) continue;
        s.push_back(static_cast<char>(c));
    }
    std::size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.')) {
        ++i;
    }
    if (i == 0 || i == s.size() || s[i] != ':' || !std::isalpha(static_cast<unsigned char>(s[0]))) return {};
    std::string scheme = s.substr(0, i);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {scheme, s.substr(i + 1)};
}

bool special_scheme(const std::string& s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::map<std::string, std::string> components(const Url& u) {
    const std::string port = u.port ? std::to_string(*u.port) : "";
    return {
        {"href", u.href()},
        {"protocol", u.scheme + ":"},
        {"username", u.username},
        {"password", u.password},
        {"host", u.host + (port.empty() ? "" : ":" + port)},
        {"hostname", u.host},
        {"port", port},
        {"pathname", u.path},
        {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
        {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
    };
}

// Checks one case; returns what differs, or "" when it agrees.
std::string check_case(const nlohmann::ordered_json& c) {
    const std::string input = c["input"].get<std::string>();
    auto parsed = parse_url(input);
    if (c.value("failure", false)) {
        return parsed ? "expected failure, got " + parsed->href() : "";
    }
    if (!parsed) return "expected " + c["href"].get<std::string>() + ", failed: " + parsed.error();
    std::string diffs;
    for (const auto& [key, got] : components(*parsed)) {
        const auto want = c[key].get<std::string>();
        if (got != want) diffs += " " + key + ": got '" + got + "' want '" + want + "';";
    }
    return diffs;
}

// Cases that cannot pass, with the reason. Keyed by input.
const std::map<std::string, std::string>& known_skips() {
    // libidn2 applies IDNA2008's validity rules on top of the UTS #46 mapping, and IDNA2008
    // disallows symbols such as U+2603 SNOWMAN that UTS #46 keeps valid.
    static const std::string kIdna2008Symbol = "libidn2 refuses symbol code points that UTS #46 allows";
    static const std::map<std::string, std::string> skips = {
        {"ftp://%e2%98%83", kIdna2008Symbol},
        {"https://%e2%98%83", kIdna2008Symbol},
    };
    return skips;
}

template <class Select>
void run_wpt(Select select) {
    const auto cases = load_wpt_cases();
    ASSERT_FALSE(cases.is_null()) << "cannot read " << wpt_data_file();
    int checked = 0;
    for (const auto& c : cases) {
        if (!c.is_object() || !select(c)) continue;
        const std::string input = c["input"].get<std::string>();
        if (known_skips().count(input) != 0) continue;
        ++checked;
        const auto diff = check_case(c);
        EXPECT_EQ(diff, "") << "input: '" << input << "'";
    }
    EXPECT_GT(checked, 0);
}

}  // namespace

// Cases without a usable base: the host parses every URL without one. Inputs that are only a
// fragment need "about:blank" itself and are left out; any other relative input must fail.
TEST(UrlParse, WptCasesWithoutBase) {
    run_wpt([](const nlohmann::ordered_json& c) {
        if (!c["base"].is_null() && c["base"] != "about:blank") return false;
        const auto input = c["input"].get<std::string>();
        const auto first = input.find_first_not_of(std::string("\t\n\r ", 4));
        return !(first != std::string::npos && input[first] == '#' && !c["base"].is_null());
    });
}

// An input with a scheme of its own parses the same with or without a base, unless it is special,
// the base has the same scheme and the input leaves out the authority's two slashes (then the
// base's host and path fill in). These cases reach file: and much else the ones above do not.
TEST(UrlParse, WptAbsoluteInputsIgnoreTheirBase) {
    run_wpt([](const nlohmann::ordered_json& c) {
        if (c["base"].is_null() || c["base"] == "about:blank") return false;
        const auto split = own_scheme(c["input"].get<std::string>());
        const auto& scheme = split.first;
        const auto& rest = split.second;
        if (scheme.empty()) return false;
        if (!special_scheme(scheme) || own_scheme(c["base"].get<std::string>()).first != scheme) return true;
        auto slash = [&](std::size_t i) { return i < rest.size() && (rest[i] == '/' || (scheme == "file" && rest[i] == '\\')); };
        return slash(0) && slash(1);
    });
}

TEST(UrlParse, ErrorDescriptions) {
    struct Case { const char* input; const char* want; };
    for (auto c : {
             Case{"http://", "empty host"},
             Case{"http://user@/path", "empty host"},
             Case{"http://:80/", "empty host"},
             Case{"https://?q", "empty host"},
             Case{"http://a:99999", "invalid port number"},
             Case{"http://a:65536/", "invalid port number"},
             Case{"http://a:8o/", "invalid port number"},
             Case{"http://a:-1/", "invalid port number"},
             Case{"http://[::1", "invalid IPv6 address"},
             Case{"http://[1:2:3]/", "invalid IPv6 address"},
             Case{"http://[::1::2]/", "invalid IPv6 address"},
             Case{"http://[::1.2.3]/", "invalid IPv6 address"},
             Case{"sc://[::g]/", "invalid IPv6 address"},
             Case{"http://1.2.3.4.5", "invalid IPv4 address"},
             Case{"http://256.256.256.256/", "invalid IPv4 address"},
             Case{"http://0x100000000/", "invalid IPv4 address"},
             Case{"http://foo.09/", "invalid IPv4 address"},
             Case{"http://a b/", "invalid domain character"},
             Case{"http://a%25b/", "invalid domain character"},
             Case{"http://ex%00ample/", "invalid domain character"},
             Case{"http://a<b/", "invalid domain character"},
             Case{"sc://a b/", "invalid domain character"},
             Case{"file://a|b/", "invalid domain character"},
             Case{"http://xn--pokxncvks/", "invalid international domain name"},
             Case{"http://%80/", "invalid international domain name"},
             Case{"http://\xEF\xBF\xBD/", "invalid international domain name"},
             Case{"http://%C2%AD/", "invalid international domain name"},
             Case{"", "relative URL without a base"},
             Case{"example.com/path", "relative URL without a base"},
             Case{"//example.com/", "relative URL without a base"},
             Case{"/api/attachment/7/edit", "relative URL without a base"},
             Case{"1http://example.com/", "relative URL without a base"},
             Case{"http", "relative URL without a base"},
         }) {
        auto r = parse_url(c.input);
        ASSERT_FALSE(r) << c.input << " parsed as " << r->href();
        EXPECT_EQ(r.error(), c.want) << c.input;
    }
}

TEST(UrlParse, HostKindsAndPorts) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* host;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    };
    for (const auto& c : {
             Case{"https://Files.Example.COM/a", HostKind::Domain, "files.example.com", std::nullopt, 443},
             Case{"https://files.example.com:443/a", HostKind::Domain, "files.example.com", std::nullopt, 443},
             Case{"http://localhost:3000/api/attachment/7/edit", HostKind::Domain, "localhost", 3000, 3000},
             Case{"http://127.1:80/", HostKind::Ipv4, "127.0.0.1", std::nullopt, 80},
             Case{"http://0300.0250.0x1.20/", HostKind::Ipv4, "192.168.1.20", std::nullopt, 80},
             Case{"http://[0:0::1]:8080/", HostKind::Ipv6, "[::1]", 8080, 8080},
             Case{"https://b\xC3\xBC" "cher.example/", HostKind::Domain, "xn--bcher-kva.example", std::nullopt, 443},
             Case{"https://ｅｘａｍｐｌｅ．Com/", HostKind::Domain, "example.com", std::nullopt, 443},
             Case{"https://ÑANDÚ。Example/", HostKind::Domain, "xn--and-6ma2c.example", std::nullopt, 443},
             Case{"http://１２７．０．０．１/", HostKind::Ipv4, "127.0.0.1", std::nullopt, 80},
             Case{"http://a-.-b.xn--ida/", HostKind::Domain, "a-.-b.xn--ida", std::nullopt, 80},
             Case{"ws://h:00080/", HostKind::Domain, "h", std::nullopt, 80},
             Case{"sc://Opaque.Host:99/", HostKind::Opaque, "Opaque.Host", 99, 99},
             Case{"sc:///path", HostKind::Empty, "", std::nullopt, std::nullopt},
             Case{"file:///C:/x", HostKind::Empty, "", std::nullopt, std::nullopt},
             Case{"file://localhost/x", HostKind::Empty, "", std::nullopt, std::nullopt},
             Case{"file://server/share", HostKind::Domain, "server", std::nullopt, std::nullopt},
             Case{"mailto:a@b", HostKind::None, "", std::nullopt, std::nullopt},
         }) {
        auto r = parse_url(c.input);
        ASSERT_TRUE(r) << c.input << ": " << r.error();
        EXPECT_EQ(r->host_kind, c.kind) << c.input;
        EXPECT_EQ(r->host, c.host) << c.input;
        EXPECT_EQ(r->port, c.port) << c.input;
        EXPECT_EQ(r->port_or_default(), c.port_or_default) << c.input;
    }
}

TEST(UrlParse, FilePathsAndDriveLetters) {
    struct Case { const char* input; const char* href; };
    for (auto c : {
             Case{"file:///C|/dir/../x", "file:///C:/x"},
             Case{"file:C:/..", "file:///C:/"},
             Case{"file://C:/a", "file:///C:/a"},
             Case{"file:\\\\server\\share\\f.txt", "file://server/share/f.txt"},
             Case{"file:///a/./b/%2e%2E/c", "file:///a/c"},
             Case{"FILE://LOCALHOST/tmp/x?q#f", "file:///tmp/x?q#f"},
             Case{"file:", "file:///"},
         }) {
        auto r = parse_url(c.input);
        ASSERT_TRUE(r) << c.input << ": " << r.error();
        EXPECT_EQ(r->href(), c.href) << c.input;
    }
}
