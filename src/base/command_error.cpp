/*
 * Turns a failure's code and message into one text, the name coming from a table.
 */
#include "base/command_error.hpp"

namespace tez {

std::string_view error_code_name(ErrorCode code) {
    static constexpr std::string_view names[] = {"AUTH_MISSING",  "DOWNLOAD_FAILED",    "UPLOAD_FAILED",  "FILE_NOT_FOUND",
                                                 "NETWORK_ERROR", "ZIP_EXTRACT_FAILED", "KEYCHAIN_FAILED"};
    // The code is the index, so the table must keep the enum's order: 3 gives FILE_NOT_FOUND.
    return names[static_cast<std::uint8_t>(code)];
}

std::string command_error_to_string(CommandError e) {
    std::string out(error_code_name(e.code));
    out += "::";
    out += e.message;
    return out;
}

}  // namespace tez
