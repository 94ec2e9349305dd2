/*
 * Turns a byte string into a Url of normalised parts, and writes such a Url back as text.
 * parse_url cleans the input into code points and feeds them one at a time to a state machine,
 * which gathers text in two buffers and path segments in a list, and may step back to re-read a
 * code point. A complete host goes to parse_host, which picks the IPv6, opaque, IPv4 or domain
 * route. Parts are stored already encoded, so href only joins them. The first failure ends the
 * parse with one fixed description, and nothing is kept between calls.
 */
#include "net/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <utility>
#include <limits>
#include <vector>

#include "util/text.hpp"

namespace tez::net {

namespace {

// Failure descriptions; callers show them to users inside "invalid url: {}".
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

// The Err converts to whichever Result the calling function returns, so addresses, hosts and whole
// URLs share one way to fail.
Err<std::string> fail(std::string_view what) { return Err<std::string>{std::string(what)}; }

// Lies above U+10FFFF, so decode_utf8 can't produce it and a real code point is never mistaken for
// the end of input.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// ---- code points ----

// Ill-formed UTF-8 becomes U+FFFD, as it does when a browser turns bytes into a string.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence and leave len at 0. min is
        // the smallest value that needs the given length, so an overlong form is caught by the
        // check after the loop.
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        // Counts the bytes used, the lead byte included. Stopping at the first byte that is no
        // continuation leaves that byte to be decoded on its own: E2 82 41 gives one U+FFFD and
        // then 'A'.
        int got = 1;
        if (len > 0) {
            while (got < len && i + got < s.size()) {
                const auto b = static_cast<unsigned char>(s[i + got]);
                if ((b & 0xC0) != 0x80) break;
                cp = (cp << 6) | (b & 0x3F);
                ++got;
            }
        }
        if (len == 0 || got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            i += std::max(got, 1);
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

// Does not check its argument; the code points come from decode_utf8, which yields no surrogates
// and nothing past U+10FFFF. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t to_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// Only meaningful after is_hex has accepted c; other input gives a number that is no digit.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(to_lower(c) - 'a') + 10;
}

// ---- percent-encode sets ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when c must be escaped in that part of a URL. Controls, DEL and everything outside ASCII
// are escaped in every set, and the larger sets build on the smaller ones. '%' is in none of them,
// so escapes already present in the input pass through unchanged instead of being escaped twice.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Escapes the UTF-8 bytes of c, not its number: a space gives %20 and U+00E9 gives %C3%A9.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// Decodes once, from left to right: "%2541" becomes "%41" and stays so. A '%' without two hex
// digits after it is kept as it is. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) && is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---- code point classes of hosts ----

bool forbidden_host_cp(char32_t c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the host set because a domain has been percent-decoded by the time it is checked,
// so a '%' left over is no escape. Opaque hosts are not decoded and may keep theirs.
bool forbidden_domain_cp(char32_t c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- special schemes ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" needs its own test because it is special but has no default port.
bool is_special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// ---- IPv4 ----

// Saturates instead of overflowing: anything past 2^32 fails the same way.
std::optional<std::uint64_t> ipv4_number(std::string_view part, bool& validation_error) {
    // An empty part is no number, which makes "1..2" fail in parse_ipv4. This has to come before
    // the prefix is removed, since "0x" alone counts as zero below.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
        validation_error = true;
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
        validation_error = true;
    }
    if (part.empty()) return 0;
    // Far above 2^32, the largest limit parse_ipv4 applies, so a capped value is still refused
    // there. It is also small enough that multiplying by 16 and adding a digit cannot overflow 64
    // bits.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = std::min(kCap, value * radix + digit);
    }
    return value;
}

// Returns at least one part, so back() is valid on the result even for empty input; "a." gives "a"
// and "". The parts are views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts too.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // Digits alone are enough even when they are no valid number: "09" is bad octal, so
    // ipv4_number refuses it, yet the host must fail as an address and not pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    bool ignored = false;
    return ipv4_number(last, ignored).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // Drops the same single trailing dot that ends_in_number ignores; otherwise the empty part
    // would be refused as a number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        bool ignored = false;
        auto n = ipv4_number(part, ignored);
        if (!n) return fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(kInvalidIpv4);
    }
    // The last number fills all the bytes the others leave over. With four parts it must be below
    // 2^8, with two below 2^24, and a lone number below 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    // Each earlier number takes one byte from the top: "127.1" is 1 + (127 << 24), which prints as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::u32string_view in) {
    // Takes the text between the brackets and returns the normal form with the brackets put back.
    // piece is the next slot to fill, and compress is the slot just after the "::", or -1 while
    // none has been seen.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

    // A leading colon is legal only as half of "::". Both are consumed here because the loop
    // expects the first colon of a "::" to have been eaten by the piece before it.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // Keeps every write below inside the array: once eight pieces are counted, any further
        // text is an error.
        if (piece == 8) return fail(kInvalidIpv6);
        if (at(p) == ':') {
            if (compress != -1) return fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return fail(kInvalidIpv6);
            // The digits just read as hexadecimal belong to the first decimal number, so go back
            // and read them again.
            p -= length;
            if (piece > 6) return fail(kInvalidIpv6);
            int seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return fail(kInvalidIpv6);
                    }
                }
                if (!is_digit(at(p))) return fail(kInvalidIpv6);
                while (is_digit(at(p))) {
                    const int n = static_cast<int>(at(p) - '0');
                    if (v4 == -1) {
                        v4 = n;
                    } else if (v4 == 0) {
                        return fail(kInvalidIpv6);
                    } else {
                        v4 = v4 * 10 + n;
                    }
                    if (v4 > 255) return fail(kInvalidIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail(kInvalidIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon promises a piece that never comes. For "1::" the next
            // character is the second colon, which the top of the loop handles.
            if (at(p) == kEof) return fail(kInvalidIpv6);
        } else if (at(p) != kEof) {
            return fail(kInvalidIpv6);
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces read after "::" to the end of the array, leaving zeros in the gap. For
    // "1::2", piece is 3 and compress is 2, so one swap exchanges slots 2 and 7. Without "::" all
    // eight pieces must have been given.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kInvalidIpv6);
    }

    // Serialise, compressing the first longest run of two or more zero pieces.
    int best = -1;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // After an earlier piece one colon is already written, so a second completes the "::";
            // at the start both are needed.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        // Produces digits from the lowest upwards without leading zeros. The empty test makes a
        // zero piece print as "0" and not as nothing.
        for (unsigned v = address[i]; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 0xF]);
        out += h;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- domains ----

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTS #46 ToASCII, non-transitional, without STD3 rules, hyphen checks or DNS length limits.
// ASCII labels that are not A-labels only need lower-casing. The others go to libidn2 one label
// at a time, so its IDNA2008 extras (hyphen rules, 63-byte labels, 255-byte names) never touch
// ASCII labels or the whole name; on non-ASCII labels they remain, as does its ban on symbols.
Result<std::string> domain_to_ascii(std::string_view domain) {
    std::u32string cps = decode_utf8(domain);
    // The full stops that UTS #46 maps to U+002E, so that labels split where the mapping would.
    for (auto& c : cps) {
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    }
    // Needs a name of its own: the labels below are views into it.
    const std::string dotted = encode_utf8(cps);
    std::string out;
    bool first = true;
    for (auto label : split_dots(dotted)) {
        if (!first) out.push_back('.');
        first = false;
        if (is_ascii(label) && !starts_with_xn(label)) {
            out += ascii_lower(label);
            continue;
        }
        // libidn2 needs a terminated string, which a view does not give. No NUL can cut the label
        // short, because parse_host has already refused it.
        const std::string z(label);
        char* mapped = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()),
                                      reinterpret_cast<uint8_t**>(&mapped), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK) {
            idn2_free(mapped);
            return fail(kInvalidIdn);
        }
        // Copied before the release, since the buffer belongs to libidn2 and must go back through
        // idn2_free.
        out += mapped;
        idn2_free(mapped);
    }
    // Ensures that a successful result has text, so parse_host never returns a Domain host with an
    // empty name.
    if (out.empty()) return fail(kInvalidIdn);
    return out;
}

// A parsed host in its final written form; IPv6 text includes the brackets.
struct Host {
    HostKind kind = HostKind::None;
    std::string text;
};

// Hosts of schemes that are not special keep their case and their escapes, and may be empty, which
// gives HostKind::Empty and no error.
Result<Host> parse_opaque_host(std::u32string_view in) {
    for (char32_t c : in) {
        if (forbidden_host_cp(c)) return fail(kInvalidDomainChar);
    }
    std::string out;
    for (char32_t c : in) percent_encode(out, c, EncodeSet::C0Control);
    return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
}

// Takes the host without userinfo or port. The bracket test comes first, so IPv6 addresses are
// read the same way under every scheme; opaque then selects between the plain check and the full
// domain treatment.
Result<Host> parse_host(std::u32string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return fail(kInvalidIpv6);
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return fail(v6.error());
        return Host{HostKind::Ipv6, std::move(*v6)};
    }
    if (opaque) return parse_opaque_host(in);

    // Bytes that are not UTF-8 decode to U+FFFD, which the IDNA mapping then refuses.
    const std::u32string domain = decode_utf8(percent_decode(encode_utf8(in)));
    // ASCII is never mapped to anything but its lower case, so a forbidden ASCII code point
    // would survive the mapping; refusing it first names the fault the user can see.
    for (char32_t c : domain) {
        if (c < 0x80 && forbidden_domain_cp(c)) return fail(kInvalidDomainChar);
    }
    auto ascii = domain_to_ascii(encode_utf8(domain));
    if (!ascii) return fail(ascii.error());
    // Checked a second time because the mapping can turn a non-ASCII code point, such as a
    // full-width form, into an ASCII one that the loop above could not see.
    for (unsigned char c : *ascii) {
        if (forbidden_domain_cp(c)) return fail(kInvalidDomainChar);
    }
    // Runs on the mapped name, so numbers written with escapes or full-width digits are recognised
    // as addresses too.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(v4.error());
        return Host{HostKind::Ipv4, std::move(*v4)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
    // Exactly two characters. The '|' spelling is accepted here and turned into ':' when the
    // segment is stored.
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Path text is never percent-decoded, so the escaped spelling of a dot has to be recognised as
// well, in either letter case.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const auto l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Where parse_url stands in the input. A state that finds the current code point belongs to the
// next one changes the state and steps back, so that the next state reads it again.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    PathOrAuthority,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Input clean-up: leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::u32string preprocess(std::string_view input) {
    std::u32string cps = decode_utf8(input);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && cps[begin] <= 0x20) ++begin;
    while (end > begin && cps[end - 1] <= 0x20) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (cps[i] != '\t' && cps[i] != '\n' && cps[i] != '\r') out.push_back(cps[i]);
    }
    return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// parse_url drops a port equal to the scheme's default, so an absent port usually means that
// default. The result is still empty for "file" and for other schemes without one.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host_kind != HostKind::None) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // Without "/." a path beginning with an empty segment would read back as a host.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view input) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail(kOverflow);

    const std::u32string in = preprocess(input);
    Url url;
    std::vector<std::string> segments;
    // Set for URLs such as "mailto:a@b", whose path is plain text written straight into url.path
    // instead of being built from segments.
    bool opaque_path = false;
    State state = State::SchemeStart;
    std::string buffer;       // scheme, userinfo, port and path segment text, already encoded
    std::u32string hostbuf;   // authority and host code points, parsed once complete
    bool at_sign_seen = false;
    // While set, a ':' belongs to an IPv6 address and does not start the port.
    bool inside_brackets = false;
    bool password_token_seen = false;

    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return p + 1 < n && in[p + 1] == c; };
    auto shorten_path = [&] {
        if (url.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
        if (!segments.empty()) segments.pop_back();
    };

    // p may step back one before the start; a state that moves it back re-reads that code point.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = p >= 0 && p < n ? in[p] : kEof;
        // Worked out anew for each code point because the scheme is only known once its ':' has
        // been read; until then this is false.
        const bool special = is_special_scheme(url.scheme);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(static_cast<char>(to_lower(c)));
                    state = State::Scheme;
                } else {
                    return fail(kRelativeWithoutBase);
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(static_cast<char>(to_lower(c)));
                } else if (c == ':') {
                    url.scheme = std::exchange(buffer, {});
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (is_special_scheme(url.scheme)) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        // The first slash is skipped here, so the next state sees what follows it:
                        // a second slash starts an authority, anything else is the first character
                        // of the path.
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail(kRelativeWithoutBase);
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) hostbuf.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t b : hostbuf) {
                        // Only the first ':' separates name from password; later ones are escaped
                        // into the password, so "u:p:q@" gives "p%3Aq".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                    }
                    hostbuf.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // Userinfo must be followed by a host, whatever the scheme.
                    if (at_sign_seen && hostbuf.empty()) return fail(kEmptyHost);
                    p -= static_cast<std::ptrdiff_t>(hostbuf.size()) + 1;
                    hostbuf.clear();
                    state = State::Host;
                } else {
                    hostbuf.push_back(c);
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    // A port without a host is refused for every scheme, while an empty host
                    // without a port is allowed below for schemes that are not special.
                    if (hostbuf.empty()) return fail(kEmptyHost);
                    auto host = parse_host(hostbuf, !special);
                    if (!host) return fail(host.error());
                    url.host_kind = host->kind;
                    url.host = std::move(host->text);
                    hostbuf.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // Lets PathStart read the delimiter again, since it decides between path,
                    // query and fragment.
                    --p;
                    if (special && hostbuf.empty()) return fail(kEmptyHost);
                    auto host = parse_host(hostbuf, !special);
                    if (!host) return fail(host.error());
                    url.host_kind = host->kind;
                    url.host = std::move(host->text);
                    hostbuf.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    hostbuf.push_back(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            // Checking after each digit keeps value from overflowing however long
                            // the port is; leading zeros do no harm, so "0080" is 80.
                            if (value > 65535) return fail(kInvalidPort);
                        }
                        const auto port = static_cast<std::uint16_t>(value);
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = port;
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(kInvalidPort);
                }
                break;

            case State::File:
                url.host_kind = HostKind::Empty;
                url.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    const std::string text = encode_utf8(hostbuf);
                    if (is_windows_drive_letter(text)) {
                        // "file://C:/" names a drive, not a host: the letter becomes the first segment.
                        buffer = text;
                        hostbuf.clear();
                        state = State::Path;
                    } else if (hostbuf.empty()) {
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(hostbuf, false);
                        if (!host) return fail(host.error());
                        if (host->text == "localhost") host->text.clear();
                        url.host_kind = host->text.empty() ? HostKind::Empty : host->kind;
                        url.host = std::move(host->text);
                        hostbuf.clear();
                        state = State::PathStart;
                    }
                } else {
                    hostbuf.push_back(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // Dot segments are resolved as they are completed. When no slash follows, an
                    // empty segment is added to keep the trailing slash: "/a/b/.." becomes "/a/",
                    // while "/a/b/../c" becomes "/a/c".
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) segments.emplace_back();
                    } else {
                        // Only the first segment of a file path can be a drive; storing it with
                        // ':' gives "C|" and "C:" one spelling, which shorten_path relies on.
                        if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        // Created even when no text follows, which keeps "?" with nothing after it
                        // distinct from having no query.
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(buffer, c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Dots and slashes have no meaning here, and only controls and non-ASCII are
                    // escaped.
                    percent_encode(url.path, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also escape the apostrophe in a query; other schemes leave
                    // it.
                    percent_encode(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        if (p >= n) break;
    }

    if (state == State::Scheme || state == State::SchemeStart) return fail(kRelativeWithoutBase);
    if (!opaque_path) {
        // Each segment brings its own leading slash, so "a" and "" give "/a/", and no segments
        // give an empty path.
        for (const auto& s : segments) url.path += "/" + s;
    }
    return url;
}

}  // namespace tez::net
