// A Content-Disposition value as a server sends it, through the name rules a
// download applies: whatever the value, the name is one entry of the target
// folder.
#include <optional>
#include <string>

#include "commands/file_names.hpp"
#include "fuzz_support.hpp"

namespace {

using tez::fuzz::check;

void check_saved(const std::string& saved) {
    check(!saved.empty(), "the name is not empty");
    check(saved != "." && saved.find("..") == std::string::npos, "the name never climbs");
    check(saved.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos, "the name is one entry");
    for (int n : {0, 1, tez::kMaxNameNumber}) {
        const std::string numbered = tez::numbered_name(saved, n);
        check(numbered.find('/') == std::string::npos && numbered.find("..") == std::string::npos,
              "a numbered name is one entry");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = tez::fuzz::text(data, size);
    // The header as ASCII text, and as UTF-8 text (servers send raw UTF-8 names).
    for (auto value : {tez::header_value_text(raw), tez::header_value_utf8(raw)}) {
        std::optional<std::string> name;
        if (value) name = tez::content_disposition_filename(*value);
        check_saved(tez::default_download_name(tez::sanitize_optional_name(std::move(name))));
    }
    return 0;
}
