/*
 * Pins the text form of a command error over a table of codes: code name, two colons, then the
 * message byte for byte, with nothing trimmed or escaped.
 */
#include <gtest/gtest.h>

#include "base/command_error.hpp"

using tez::ErrorCode;

TEST(CommandError, TextIsNameTwoColonsAndMessageUnchanged) {
    struct Case { ErrorCode code; const char* msg; const char* want; };
    // The message may itself hold "::", be empty or begin with a space, so only the first "::"
    // divides name from message.
    for (auto c : {Case{ErrorCode::FILE_NOT_FOUND, "no content", "FILE_NOT_FOUND::no content"},
                   Case{ErrorCode::AUTH_MISSING, "HTTP 401: a::b: c", "AUTH_MISSING::HTTP 401: a::b: c"},
                   Case{ErrorCode::KEYCHAIN_FAILED, "", "KEYCHAIN_FAILED::"},
                   Case{ErrorCode::ZIP_EXTRACT_FAILED, "entry 3: Größe ✓", "ZIP_EXTRACT_FAILED::entry 3: Größe ✓"},
                   Case{ErrorCode::DOWNLOAD_FAILED, " x ", "DOWNLOAD_FAILED:: x "},
                   Case{ErrorCode::UPLOAD_FAILED, "u", "UPLOAD_FAILED::u"},
                   Case{ErrorCode::NETWORK_ERROR, "n", "NETWORK_ERROR::n"}}) {
        EXPECT_EQ(tez::command_error_to_string(tez::command_error_text(c.code, c.msg)), c.want);
    }
}
