#pragma once
// What the three transfer commands share: the request check with the host
// allow-list, the client with its time-outs and headers, and the mapping of
// failed exchanges and statuses to coded errors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "base/command_error.hpp"
#include "commands/transfer_io.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tez {

inline constexpr std::string_view kAppId = "tez-helper";
[[nodiscard]] std::string_view app_version();
[[nodiscard]] std::string_view service_domain_suffix();

// Time-outs of the transfers. The program always uses these; only tests change
// them, through set_transfer_timeouts_for_tests.
struct TransferTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(60)};
    std::chrono::milliseconds download{std::chrono::seconds(300)};  // download_file
    std::chrono::milliseconds long_transfer{std::chrono::seconds(600)};  // upload_file, download_and_extract_zip
};
[[nodiscard]] TransferTimeouts transfer_timeouts();
// For tests only; nullopt restores the program's values.
void set_transfer_timeouts_for_tests(std::optional<TransferTimeouts> t);

[[nodiscard]] bool is_allowed_host(std::string_view host);

// Checks the URL, its host and the local path (inside the data folder); every
// failure carries `code`. The parsed URL, which is what the request is sent to.
[[nodiscard]] Result<net::Url, CommandError> validate_transfer_request(AppHandle& app, std::string_view url,
                                                                       std::string_view local_path, ErrorCode code);

// Whether a transfer's client follows redirects. An upload never does: a PUT
// that was redirected stored nothing, whatever a later hop answers (a sign-in
// gateway answers 303 and its page answers the GET with 200), so the redirect
// itself is the answer, a status outside 200..299.
enum class Redirects { Follow, Refuse };

// A client with the connect time-out and `overall`; redirects, when followed,
// only to allowed hosts.
[[nodiscard]] Result<net::HttpClient, CommandError> http_client(std::chrono::milliseconds overall,
                                                               Redirects redirects = Redirects::Follow);

// "Authorization", "x-tez-app-id", "x-tez-app-version", in this order.
[[nodiscard]] std::vector<net::HttpHeader> transfer_headers(std::string_view auth_token);

// A request to a URL that validate_transfer_request passed.
[[nodiscard]] net::HttpRequest transfer_request(std::string_view method, net::Url url, std::string_view auth_token);

[[nodiscard]] CommandError http_status_error(std::uint16_t status, std::string_view text, ErrorCode fallback);
[[nodiscard]] CommandError request_error(net::HttpError e, ErrorCode fallback);

// "200 OK"; "<unknown status code>" in place of a missing phrase.
[[nodiscard]] std::string status_detail(std::uint16_t status);

// A response body as text: decoded by the charset of `content_type` (UTF-8 when
// it names none or one we do not know), invalid sequences replaced.
[[nodiscard]] std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// What of an error status's body is kept for its message; the rest is never read.
inline constexpr std::size_t kErrorBodyKeptBytes = 64 * 1024;

// The body of a response whose status is outside 200..299, kept for the
// error's message: its first kErrorBodyKeptBytes, so that memory stays flat
// whatever the server sends.
class ErrorStatusBody {
public:
    // Notes the head; true when its status is an error (then its body is wanted).
    [[nodiscard]] bool take(const net::ResponseHead& head);
    [[nodiscard]] bool active() const { return active_; }
    // Keeps what fits; false once the kept part is full, which ends the exchange.
    [[nodiscard]] bool append(std::string_view chunk);
    // After send(): the error status (its body as text when it was read whole),
    // else the failed exchange; none when both went well.
    [[nodiscard]] std::optional<CommandError> outcome(Result<net::ResponseHead, net::HttpError>& sent,
                                                      ErrorCode code) const;

private:
    bool active_ = false;
    std::uint16_t status_ = 0;
    std::string body_;
    bool full_ = false;
    std::optional<std::string> content_type_;
};

// The response side of the two downloads: a success body streamed into a
// temporary file of the command's own, created exclusively; the body of an
// error status kept for its message.
class BodyToTempFile {
public:
    // `write_code` and `write_label` name a failed write ("{label}: {os error}").
    BodyToTempFile(ErrorCode write_code, std::string write_label)
        : write_code_(write_code), write_label_(std::move(write_label)) {}

    // For a status outside 200..299: notes it and keeps its body; true then.
    [[nodiscard]] bool take_error_status(const net::ResponseHead& head);
    // Creates the temporary file `name` in the folder `dir_fd` (which must stay
    // open until the file is dropped or moved); on failure notes `code` with
    // "{what}: {os error}".
    [[nodiscard]] bool create(int dir_fd, std::string name, ErrorCode code, std::string_view what);
    // The body handler: appends to the error body or writes to the file.
    [[nodiscard]] bool on_chunk(std::string_view chunk);
    // After send(), in this order: a noted failure, the error status, the failed
    // exchange (each with the file removed). None when the body is in the file.
    [[nodiscard]] std::optional<CommandError> outcome(Result<net::ResponseHead, net::HttpError>& sent,
                                                      ErrorCode code);
    // Best effort: the reply stays the one of the step that failed.
    void drop();

    std::optional<CommandError> failure;
    Fd file;
    int dir_fd = -1;
    std::string name;  // in dir_fd; empty until created
    std::uint64_t count = 0;

private:
    ErrorCode write_code_;
    std::string write_label_;
    ErrorStatusBody error_;
};

}  // namespace tez
