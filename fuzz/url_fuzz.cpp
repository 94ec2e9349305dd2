// The URL parser on any text: no crash, and a parsed URL's serialisation
// parses again to the same serialisation.
#include "fuzz_support.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = tez::net::parse_url(tez::fuzz::text(data, size));
    if (!url) return 0;
    const std::string href = url->href();
    auto again = tez::net::parse_url(href);
    tez::fuzz::check(again.ok(), "a serialised URL parses");
    tez::fuzz::check(again.ok() && again->href() == href, "serialising is stable");
    return 0;
}
