#include "util/json_text.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tez::json_text {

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
