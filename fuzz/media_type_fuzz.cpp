// Media types as the page hands them to an upload: a normalised type parses
// again to itself.
#include "commands/transfer_commands.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = tez::parse_media_type(tez::fuzz::text(data, size));
    if (!parsed) return 0;
    auto again = tez::parse_media_type(*parsed);
    tez::fuzz::check(again.ok() && *again == *parsed, "normalising is stable");
    return 0;
}
