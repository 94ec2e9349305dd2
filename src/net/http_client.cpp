#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/c_ptr.hpp"
#include "util/text.hpp"

extern "C" {
extern const char tez_ca_roots_begin[];
extern const char tez_ca_roots_end[];
}

namespace tez::net {
namespace {

using EasyPtr = CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = CPtr<curl_slist, curl_slist_free_all>;
using MimePtr = CPtr<curl_mime, curl_mime_free>;
using CurluPtr = CPtr<CURLU, curl_url_cleanup>;
using CurlStr = CPtr<char, curl_free>;

// Bigger than curl's 16 KiB default: fewer callbacks and writes per GiB.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kSendBufferBytes = 256 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

std::string with_url(std::string_view phase, const std::string& url, std::string_view cause) {
    std::string m = fmt::format("{} for url ({})", phase, url);
    if (!cause.empty()) fmt::format_to(std::back_inserter(m), ": {}", cause);
    return m;
}

bool connect_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Everything one hop's callbacks touch.
struct Hop {
    const ResponseHandlers* handlers = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    bool follow = false;  // a redirect status with a Location ends the hop instead of reaching on_head
    ResponseHead head;
    bool final_head = false;
    enum class End { None, Redirect, Stop, Abort } end = End::None;
    StreamBody* stream = nullptr;
    std::optional<std::string> stream_error;
};

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    auto& hop = *static_cast<Hop*>(ud);
    const size_t len = size * n;
    if (hop.final_head) return len;  // trailers
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim 1xx block before it is forgotten.
        hop.head.headers.clear();
        hop.head.reason.clear();
        hop.head.status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            std::uint16_t code = 0;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                const char c = line[i];
                if (c < '0' || c > '9') return 0;
                code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
            }
            hop.head.status = code;
            if (line.size() > sp + 4) hop.head.reason = std::string(trim_blanks(line.substr(sp + 4)));
        }
        return len;
    }
    if (line.empty()) {
        if (hop.head.status < 200) return len;  // interim response; the final one follows
        if (hop.follow && is_redirect(hop.head.status) && hop.head.header("location")) {
            hop.end = Hop::End::Redirect;
            return 0;
        }
        hop.final_head = true;
        const HeadAction a = hop.handlers->on_head ? hop.handlers->on_head(hop.head) : HeadAction::Read;
        if (a == HeadAction::Read) return len;
        hop.end = a == HeadAction::Stop ? Hop::End::Stop : Hop::End::Abort;
        return 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
        auto& v = hop.head.headers.back().value;  // obsolete line folding
        v += ' ';
        v += trim_blanks(line);
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    hop.head.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    return len;
}

size_t on_write(char* buf, size_t size, size_t n, void* ud) {
    auto& hop = *static_cast<Hop*>(ud);
    const size_t len = size * n;
    if (hop.handlers->on_chunk && !hop.handlers->on_chunk(std::string_view(buf, len))) {
        hop.end = Hop::End::Abort;
        return 0;
    }
    return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto& hop = *static_cast<Hop*>(ud);
    auto r = hop.stream->read(buf, size * n);
    if (!r) {
        hop.stream_error = r.error();
        return CURL_READFUNC_ABORT;
    }
    return *r;
}

int on_seek(void* ud, curl_off_t offset, int origin) {
    auto& hop = *static_cast<Hop*>(ud);
    if (offset == 0 && origin == SEEK_SET && hop.stream->rewind && hop.stream->rewind()) {
        return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(ud);
    return hop.cancel && hop.cancel->load() ? 1 : 0;
}

// The same origin for the key: same host and port, or an upgrade to https.
bool keeps_credentials(const Url& from, const Url& to) {
    if (from.host != to.host) return false;
    if (from.scheme == to.scheme) return from.port_or_default() == to.port_or_default();
    return from.scheme == "http" && to.scheme == "https";
}

bool is_body_header(std::string_view name) {
    for (auto h : {"content-type", "content-length", "content-encoding", "content-language", "content-location"})
        if (iequals(name, h)) return true;
    return false;
}

std::string curlu_get(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
    CurlStr hold(out);
    return std::string(out);
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool is_tchar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trusted_roots_pem() {
    return std::string_view(tez_ca_roots_begin, static_cast<size_t>(tez_ca_roots_end - tez_ca_roots_begin));
}

std::optional<std::string_view> canonical_reason(std::uint16_t s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

struct HttpClient::Impl {
    ClientConfig config;
    EasyPtr easy;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient, HttpError> HttpClient::create(ClientConfig config) {
    global_init();
    EasyPtr easy(curl_easy_init());
    if (!easy) return Err(HttpError{HttpErrorKind::Builder, "curl_easy_init failed"});
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->easy = std::move(easy);
    return HttpClient(std::move(impl));
}

namespace {

HttpError builder_error(const std::string& href, std::string_view cause) {
    return {HttpErrorKind::Builder, with_url("builder error", href, cause)};
}

// Set-up: what can never be sent is refused before anything is. Every text
// that becomes a header line, the multipart part's own headers included, must
// be free of control characters, or it could end its line and start another.
std::optional<HttpError> refuse_unsendable(const HttpRequest& req) {
    if (!is_token(req.method)) return HttpError{HttpErrorKind::Builder, "builder error"};
    for (const auto& hd : req.headers)
        if (!is_token(hd.name) || !valid_header_value(hd.value)) return HttpError{HttpErrorKind::Builder, "builder error"};
    if (req.multipart) {
        const auto& part = *req.multipart;
        if (!valid_header_value(part.name) || !valid_header_value(part.filename) ||
            !valid_header_value(part.content_type))
            return HttpError{HttpErrorKind::Builder, "builder error"};
    }
    return std::nullopt;
}

// Set-up of one hop: curl gets our own serialisation, and must read the same
// host, port and scheme from it that the caller checked.
Result<CurluPtr, HttpError> hop_url(const Url& url, const std::string& href) {
    if (url.scheme != "http" && url.scheme != "https") return Err(builder_error(href, "URL scheme is not allowed"));
    CurluPtr cu(curl_url());
    if (!cu) return Err(builder_error(href, "out of memory"));
    if (auto rc = curl_url_set(cu.get(), CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK)
        return Err(builder_error(href, curl_url_strerror(rc)));
    const std::string host = curlu_get(cu.get(), CURLUPART_HOST, 0);
    const std::string scheme = curlu_get(cu.get(), CURLUPART_SCHEME, 0);
    const std::string port = curlu_get(cu.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto want_port = url.port_or_default();
    if (!iequals(host, url.host) || scheme != url.scheme || !want_port || port != std::to_string(*want_port))
        return Err(builder_error(href, "URL not understood alike by the transport"));
    return cu;
}

// Set-up of the transport for one hop: callbacks, time-outs, trust.
void set_transport(CURL* h, CURLU* cu, const ClientConfig& cfg, Hop& hop, char* errbuf, std::optional<long> remaining_ms,
                   curl_blob* roots) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CURLU, cu);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    if (remaining_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, *remaining_ms);
    // Only the roots built into the program; never the system store.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, roots);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    if (cfg.cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    }
}

// Headers: the caller's, in order, less the credentials once a redirect left
// their origin.
Result<SlistPtr, HttpError> header_list(const HttpRequest& req, bool credentials_dropped, const std::string& href) {
    SlistPtr list;
    bool ok = true;
    auto add = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head) {
            ok = false;
            return;
        }
        if (!list) list.reset(head);
    };
    bool has_content_type = false;
    for (const auto& hd : req.headers) {
        if (credentials_dropped && (iequals(hd.name, "authorization") || iequals(hd.name, "cookie"))) continue;
        if (iequals(hd.name, "content-type")) has_content_type = true;
        // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
        add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    add("Expect:");  // no 100-continue round trip before a body
    if (req.body && !req.stream && !req.multipart && !has_content_type)
        add("Content-Type:");  // curl would add a form type of its own
    if (!ok) return Err(builder_error(href, "out of memory"));
    return list;
}

// Body: the method and what is sent with it. The multipart form, when there
// is one, is returned so that it lives until the hop is done.
Result<MimePtr, HttpError> set_body(CURL* h, HttpRequest& req, Hop& hop, const std::string& href) {
    MimePtr mime;
    const std::string& m = req.method;
    if (req.multipart) {
        auto& part_spec = *req.multipart;
        mime.reset(curl_mime_init(h));
        curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
        if (!part) return Err(builder_error(href, "out of memory"));
        curl_mime_name(part, part_spec.name.c_str());
        curl_mime_filename(part, part_spec.filename.c_str());
        if (!part_spec.content_type.empty()) curl_mime_type(part, part_spec.content_type.c_str());
        hop.stream = &part_spec.body;
        curl_mime_data_cb(part, static_cast<curl_off_t>(part_spec.body.size), &on_read, &on_seek, nullptr, &hop);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (req.stream) {
        hop.stream = &*req.stream;
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &hop);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &hop);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.stream->size));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    return mime;
}

// Redirect step: the next request, or why it may not be sent. The Location is
// resolved against this hop's URL, then parsed with our parser: that parse is
// what is checked and what is sent next.
Result<void, HttpError> redirect_step(HttpRequest& req, CURLU* cu, const Hop& hop, const ClientConfig& cfg,
                                      const Url& original, bool& credentials_dropped, const std::string& from) {
    auto refused = [&](std::string cause) {
        return Err(HttpError{HttpErrorKind::Redirect, with_url("error following redirect", from, cause)});
    };
    const std::string location(*hop.head.header("location"));
    if (curl_url_set(cu, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return refused("invalid Location");
    auto next = parse_url(curlu_get(cu, CURLUPART_URL, 0));
    if (!next) return refused("invalid Location: " + next.error());
    if (next->scheme != "http" && next->scheme != "https") return refused("redirect to a scheme other than http and https");
    // Every earlier hop passed this test, so a chain that began over https is still on it.
    if (cfg.refuse_downgrade && req.url.scheme == "https" && next->scheme == "http")
        return refused("redirect from https to plain http: " + next->href());
    if (cfg.allow_redirect && !cfg.allow_redirect(*next))
        return refused("redirect to a host that is not allowed: " + next->host);
    if (!keeps_credentials(original, *next)) credentials_dropped = true;

    const auto st = hop.head.status;
    const std::string& m = req.method;
    const bool to_get = (st == 303 && m != "HEAD") || ((st == 301 || st == 302) && m == "POST");
    if (to_get) {
        req.method = "GET";
        req.body.reset();
        req.stream.reset();
        req.multipart.reset();
        std::erase_if(req.headers, [](const HttpHeader& hd) { return is_body_header(hd.name); });
    } else {
        StreamBody* s = req.multipart ? &req.multipart->body : (req.stream ? &*req.stream : nullptr);
        if (s && (!s->rewind || !s->rewind())) return refused("the request body cannot be sent again");
    }
    req.url = std::move(*next);
    return {};
}

// Error classification of a hop that curl ended with a failure.
HttpError classify(CURLcode rc, const Hop& hop, const std::string& href, const char* errbuf) {
    const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) return builder_error(href, cause);
    const bool in_body = hop.final_head;
    const std::string_view phase = in_body ? "request or response body error" : "error sending request";
    HttpErrorKind kind = in_body ? HttpErrorKind::Body : HttpErrorKind::Request;
    if (rc == CURLE_OPERATION_TIMEDOUT)
        kind = HttpErrorKind::Timeout;
    else if (connect_failure(rc))
        kind = HttpErrorKind::Connect;
    return {kind, with_url(phase, href, cause)};
}

}  // namespace

Result<ResponseHead, HttpError> HttpClient::send(HttpRequest req, const ResponseHandlers& handlers) {
    const ClientConfig& cfg = impl_->config;
    CURL* h = impl_->easy.get();
    const bool has_deadline = cfg.overall_timeout.count() > 0;
    const auto deadline = cfg.clock.now() + cfg.overall_timeout;

    if (auto refused = refuse_unsendable(req)) return Err(std::move(*refused));

    const Url original = req.url;
    bool credentials_dropped = false;
    int redirects = 0;
    const std::string_view pem = trusted_roots_pem();
    curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

    for (;;) {
        const std::string href = req.url.href();
        auto cu = hop_url(req.url, href);
        if (!cu) return Err(std::move(cu.error()));
        if (cfg.cancel && cfg.cancel->load())
            return Err(HttpError{HttpErrorKind::Cancelled, with_url("request cancelled", href, "")});
        // The overall limit spans every hop: each gets what is left of it.
        std::optional<long> remaining_ms;
        if (has_deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cfg.clock.now()).count();
            if (left <= 0)
                return Err(HttpError{HttpErrorKind::Timeout, with_url("error sending request", href, "operation timed out")});
            remaining_ms = static_cast<long>(left);
        }

        char errbuf[CURL_ERROR_SIZE] = {0};
        Hop hop;
        hop.handlers = &handlers;
        hop.cancel = cfg.cancel.get();
        hop.follow = cfg.max_redirects > 0;
        hop.head.url = href;  // known to the head handler, not only to the final result
        set_transport(h, cu->get(), cfg, hop, errbuf, remaining_ms, &roots);
        auto list = header_list(req, credentials_dropped, href);
        if (!list) return Err(std::move(list.error()));
        auto mime = set_body(h, req, hop, href);
        if (!mime) return Err(std::move(mime.error()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get());

        const CURLcode rc = curl_easy_perform(h);
        mime->reset();

        if (hop.end == Hop::End::Stop) return hop.head;
        if (hop.end == Hop::End::Abort) return Err(HttpError{HttpErrorKind::Aborted, with_url("aborted", href, "")});
        if (cfg.cancel && cfg.cancel->load())
            return Err(HttpError{HttpErrorKind::Cancelled, with_url("request cancelled", href, "")});
        if (hop.stream_error)
            return Err(HttpError{HttpErrorKind::Body, with_url("request or response body error", href, *hop.stream_error)});

        if (hop.end == Hop::End::Redirect) {
            if (redirects >= cfg.max_redirects)
                return Err(HttpError{HttpErrorKind::Redirect, with_url("error following redirect", href, "too many redirects")});
            ++redirects;
            if (auto next = redirect_step(req, cu->get(), hop, cfg, original, credentials_dropped, href); !next)
                return Err(std::move(next.error()));
            continue;
        }

        if (rc != CURLE_OK) return Err(classify(rc, hop, href, errbuf));
        if (!hop.final_head) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            hop.head.status = static_cast<std::uint16_t>(code);
        }
        return hop.head;
    }
}

}  // namespace tez::net
