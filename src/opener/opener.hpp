#pragma once
// Opening web and mail links with the desktop's default program.
#include <string>

#include "util/result.hpp"

namespace tez::opener {

// The schemes the page may hand to the default browser or mail program.
[[nodiscard]] bool is_external_link(const std::string& url);

// Asks the desktop to open `url` with the default handler of its scheme; does
// not wait for the program. Fails with "open_url {}: {}".
Status open_url(const std::string& url);

}  // namespace tez::opener
