#pragma once
// The failure value of the transfer and credential commands. It crosses the
// bridge as one text: the code's name, "::", then the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace tez {

enum class ErrorCode : std::uint8_t {
    AUTH_MISSING = 0,
    DOWNLOAD_FAILED = 1,
    UPLOAD_FAILED = 2,
    FILE_NOT_FOUND = 3,
    NETWORK_ERROR = 4,
    ZIP_EXTRACT_FAILED = 5,
    KEYCHAIN_FAILED = 6,
};

struct CommandError {
    std::string message;
    ErrorCode code;
};

// Takes a message that was just formatted.
[[nodiscard]] inline CommandError command_error(ErrorCode code, std::string message) {
    return CommandError{std::move(message), code};
}
// Copies a fixed text such as "no content".
[[nodiscard]] inline CommandError command_error_text(ErrorCode code, std::string_view message) {
    return CommandError{std::string(message), code};
}

[[nodiscard]] std::string_view error_code_name(ErrorCode code);
[[nodiscard]] std::string command_error_to_string(CommandError e);

}  // namespace tez
