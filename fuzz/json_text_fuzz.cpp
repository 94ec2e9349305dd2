// JSON from outside: a large text, which a faster reader reads first, means
// what the library reads it to mean. The input followed by enough spaces to
// reach that reader must read as the input alone does, to the type of every
// value; refused alone, it is refused padded.
#include <string>

#include "fuzz_support.hpp"
#include "util/json_text.hpp"

namespace {

using Json = nlohmann::ordered_json;

bool same(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (!a.is_structured()) return a.dump() == b.dump();
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (a.is_object() && x.key() != y.key()) return false;
        if (!same(*x, *y)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tez::fuzz::text(data, size);
    const std::string padded = std::string(text) + std::string(70 * 1024, ' ');
    const auto alone = tez::json_text::parse_bounded(text);
    const auto large = tez::json_text::parse_bounded(padded);
    tez::fuzz::check(alone.ok() == large.ok(), "a text and the same text padded are both read or both refused");
    if (alone.ok()) tez::fuzz::check(same(*alone, *large), "a padded text reads as the text alone");
    return 0;
}
