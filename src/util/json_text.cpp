#include "util/json_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

namespace tez::json_text {

namespace {

using Json = nlohmann::ordered_json;

// The library's own tree builder, stopped at the first container past the bound.
// The parser calls these members on this type directly (no virtual dispatch),
// so hiding the base's is enough.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    explicit BoundedBuilder(Json& root) : Base(root, false) {}

    bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) {
        message_ = e.what();
        if (!message_.empty() && message_.front() == '[') {
            if (auto close = message_.find("] "); close != std::string::npos) message_.erase(0, close + 2);
        }
        return Base::parse_error(position, last_token, e);
    }

    [[nodiscard]] bool too_deep() const { return too_deep_; }
    [[nodiscard]] const std::string& message() const { return message_; }

private:
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        too_deep_ = true;
        return false;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::string message_;
};

// Texts from this size up are read by simdjson first: the library's lexer
// takes about 16 ns a byte (165 ms for a 10 MiB call), simdjson a fraction.
constexpr std::size_t kFastParseBytes = 64 * 1024;

// "-0" as an integer, which the library keeps as a signed integer and simdjson
// as one without a sign. A false alarm (a "-0" inside a string) only costs the
// fast reading.
bool may_hold_integer_minus_zero(std::string_view text) {
    for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
        const char next = at + 2 < text.size() ? text[at + 2] : ' ';
        if (next != '.' && next != 'e' && next != 'E') return true;
    }
    return false;
}

// The library's tree of what simdjson read; false where nesting passes the
// bound. simdjson refuses what the library refuses (raw control characters in
// strings, lone surrogates, text that is not UTF-8); the tests and a fuzz
// target hold both readers to that.
bool tree(simdjson::dom::element e, Json& out, std::size_t depth) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: {
            if (++depth > kMaxDepth) return false;
            out = Json::array();
            const simdjson::dom::array items = e.get_array().value_unsafe();
            for (simdjson::dom::element v : items) {
                out.push_back(nullptr);
                if (!tree(v, out.back(), depth)) return false;
            }
            return true;
        }
        case T::OBJECT: {
            if (++depth > kMaxDepth) return false;
            out = Json::object();
            const simdjson::dom::object fields = e.get_object().value_unsafe();
            for (simdjson::dom::key_value_pair kv : fields) {
                // A repeated key keeps its first place and takes the last value, as the library does.
                Json& slot = out[std::string(kv.key)];
                slot = nullptr;
                if (!tree(kv.value, slot, depth)) return false;
            }
            return true;
        }
        case T::STRING: {
            out = std::string(e.get_string().value_unsafe());
            return true;
        }
        case T::INT64: {
            // The library keeps a number without a sign as unsigned.
            const std::int64_t v = e.get_int64().value_unsafe();
            if (v >= 0)
                out = static_cast<std::uint64_t>(v);
            else
                out = v;
            return true;
        }
        case T::UINT64:
            out = e.get_uint64().value_unsafe();
            return true;
        case T::DOUBLE:
            out = e.get_double().value_unsafe();
            return true;
        case T::BOOL:
            out = e.get_bool().value_unsafe();
            return true;
        case T::NULL_VALUE:
            out = nullptr;
            return true;
    }
    return false;
}

std::optional<Json> fast_parse(std::string_view text) {
    if (text.size() < kFastParseBytes || may_hold_integer_minus_zero(text)) return std::nullopt;
    // A parser for this text alone: one kept would hold buffers the size of the
    // largest text it ever read.
    simdjson::dom::parser parser;
    if (parser.allocate(text.size(), kMaxDepth + 1) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    Json out;
    if (!tree(root, out, 0)) return std::nullopt;
    return out;
}

}  // namespace

Result<Json> parse_bounded(std::string_view text) {
    // Anything simdjson refuses or might read otherwise is read again below, so
    // every answer, and every error text, is the library's.
    if (auto fast = fast_parse(text)) return std::move(*fast);
    Json root;
    BoundedBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (ok && !builder.is_errored()) return root;
    if (builder.too_deep()) return err(fmt::format("nesting deeper than {} levels", kMaxDepth));
    return err(builder.message().empty() ? std::string("not valid JSON") : builder.message());
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // fmt gives the shortest round-trip digits, sometimes in exponent form;
    // spell them out in plain decimal instead.
    std::string s = fmt::format("{}", d);
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    int exp = 0;
    if (auto e = s.find_first_of("eE"); e != std::string::npos) {
        exp = std::atoi(s.c_str() + e + 1);
        s.resize(e);
    }
    std::string digits;
    int point = -1;  // digits before the decimal point
    for (char c : s) {
        if (c == '.')
            point = static_cast<int>(digits.size());
        else
            digits.push_back(c);
    }
    if (point < 0) point = static_cast<int>(digits.size());
    point += exp;
    // Strip leading zeros (keeping the point in step) and trailing zeros.
    while (digits.size() > 1 && digits[0] == '0') {
        digits.erase(0, 1);
        --point;
    }
    while (digits.size() > 1 && digits.back() == '0' && static_cast<int>(digits.size()) > point) digits.pop_back();
    std::string whole, frac;
    if (point <= 0) {
        whole = "0";
        frac = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<std::size_t>(point));
        frac = digits.substr(static_cast<std::size_t>(point));
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac.empty()) frac = "0";
    return sign + whole + "." + frac;
}

namespace {
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}
}  // namespace

std::string unexpected(const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case T::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: return "unit value";
    }
    return "unit value";
}

std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

}  // namespace tez::json_text
