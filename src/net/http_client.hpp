#pragma once
// HTTP over libcurl for the transfers, the page's fetch and the updater.
//
// One request per send(): the caller gets the response head through a callback
// and then the body chunk by chunk as it arrives, on the calling thread. The
// client follows redirects itself so that every hop is checked: http and https
// only, the caller's host policy, and no "Authorization" to another host. TLS
// peers are verified against the roots built into the program only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace tez::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

enum class HttpErrorKind {
    Builder,    // the request cannot be built: a bad header, a scheme other than http and https
    Connect,    // no connection was established (a refused certificate included)
    Timeout,    // the connect or the overall time-out ran out
    Request,    // any other failure before the response head arrived
    Redirect,   // a redirect that may not be followed
    Body,       // the request or response body failed after the head
    Aborted,    // a response handler stopped the transfer
    Cancelled,  // the cancel flag was raised
};

struct HttpError {
    HttpErrorKind kind;
    std::string message;  // phase text, " for url ({})" when a URL belongs to it, ": " and the cause

    [[nodiscard]] bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
    [[nodiscard]] bool is_connect() const { return kind == HttpErrorKind::Connect; }
};

// A body streamed from a source of known length, e.g. an open file. `read`
// fills up to `len` bytes and returns how many, 0 only at the end; a failure
// (its text becomes the cause of a Body error) aborts the request. `rewind`
// restarts it for a redirect that repeats the request; without it such a
// redirect fails.
struct StreamBody {
    std::uint64_t size = 0;
    std::function<Result<std::size_t>(char* buf, std::size_t len)> read;
    std::function<bool()> rewind;
};

// multipart/form-data with one streamed part.
struct MultipartFilePart {
    std::string name;
    std::string filename;
    std::string content_type;
    StreamBody body;
};

struct HttpRequest {
    std::string method = "GET";
    Url url;
    std::vector<HttpHeader> headers;  // sent in this order
    std::optional<std::string> body;  // bytes, sent with Content-Length
    std::optional<StreamBody> stream;
    std::optional<MultipartFilePart> multipart;
};

struct ResponseHead {
    std::uint16_t status = 0;
    std::string reason;  // the server's reason phrase, may be empty
    std::vector<HttpHeader> headers;
    std::string url;  // of the response, after redirects

    // Value of the first header of that name (ASCII case ignored); leading and
    // trailing blanks dropped, raw bytes otherwise.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HeadAction {
    Read,   // go on and deliver the body
    Stop,   // end successfully without reading the body
    Abort,  // end with HttpErrorKind::Aborted (the caller keeps its own reason)
};

struct ResponseHandlers {
    std::function<HeadAction(const ResponseHead&)> on_head;
    // Returns false to abort (HttpErrorKind::Aborted).
    std::function<bool(std::string_view chunk)> on_chunk;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ClientConfig {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    // Whole request, redirects and body included. Zero: none.
    std::chrono::milliseconds overall_timeout{0};
    int max_redirects = 10;
    // Asked for every redirect target (already http or https); false refuses the hop.
    std::function<bool(const Url&)> allow_redirect;
    // Refuses a redirect from https to plain http: the body that came back over
    // it could be anyone's on the way.
    bool refuse_downgrade = false;
    CancelFlag cancel;
    // What the overall time-out is measured on.
    Clock clock;
};

// The standard reason phrase of a status, or nullopt for a code without one.
[[nodiscard]] std::optional<std::string_view> canonical_reason(std::uint16_t status);

// A header value that may stand in a request: no control character but TAB.
[[nodiscard]] bool valid_header_value(std::string_view v);
// A token of HTTP: a method or a header name, one or more of the letters,
// digits and !#$%&'*+-.^_`|~.
[[nodiscard]] bool is_tchar(char c);
[[nodiscard]] bool is_token(std::string_view s);

// The embedded roots (PEM), as handed to curl.
[[nodiscard]] std::string_view trusted_roots_pem();

class HttpClient {
public:
    [[nodiscard]] static Result<HttpClient, HttpError> create(ClientConfig config);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Runs the whole exchange on the calling thread. Succeeds with the final
    // head once the body has been delivered (or the head handler said Stop).
    [[nodiscard]] Result<ResponseHead, HttpError> send(HttpRequest request, const ResponseHandlers& handlers);

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tez::net
