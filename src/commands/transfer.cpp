/*
 * Supplies what transfers share: the check of a request, the client and headers to send it with,
 * and the handling of what comes back. A response is sorted by its head: an error status collects
 * a limited piece of the body as message text, while a success writes the body to a temporary
 * file. The caller passes the head in first, creates the file only for a success, feeds the
 * chunks, and asks for the outcome after the exchange. That outcome ranks a local failure above an
 * HTTP status, and a status above a network error.
 */
#include "commands/transfer.hpp"

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "app_identity.hpp"
#include "data_dir/resolve.hpp"
#include "net/url.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#ifndef SERVICE_DOMAIN_SUFFIX
#error "SERVICE_DOMAIN_SUFFIX must be set by the build"
#endif

namespace tez {
namespace {

// Guards the override below; readers get a copy, so no lock is held during a transfer.
std::mutex timeouts_mu;
std::optional<TransferTimeouts> timeouts_override;

// True for exactly the given number of dot-separated pieces, each of one to three digits. "1.20"
// passes for 2, while "1." fails on its empty last piece. This keeps a host name such as
// 10.example.com from passing as a private address.
bool digit_groups(std::string_view rest, std::size_t groups) {
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = rest.find('.', start);
        const std::string_view piece = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.size() > 3) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return count == groups;
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view ct) {
    std::size_t pos = 0;
    // Starting at the first ';' skips the media type. The position stays just past the latest ';',
    // so a parameter without '=', whose name would run into the next parameter, is passed over and
    // the next one is still found.
    while ((pos = ct.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view p = ct.substr(pos);
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = p.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!iequals(name, "charset")) continue;
        std::string_view v = p.substr(eq + 1);
        v = v.substr(0, v.find(';'));
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace

std::string_view app_version() { return identity::kVersion; }
std::string_view service_domain_suffix() { return SERVICE_DOMAIN_SUFFIX; }

TransferTimeouts transfer_timeouts() {
    std::lock_guard lock(timeouts_mu);
    return timeouts_override.value_or(TransferTimeouts{});
}

void set_transfer_timeouts_for_tests(std::optional<TransferTimeouts> t) {
    std::lock_guard lock(timeouts_mu);
    timeouts_override = t;
}

bool is_allowed_host(std::string_view host) {
    const std::string_view suffix = service_domain_suffix();
    // The length is compared first because the subtraction would wrap for a host shorter than the
    // suffix.
    if (host.size() >= suffix.size() && host.substr(host.size() - suffix.size()) == suffix) return true;
    if (host == "localhost" || host == "127.0.0.1") return true;
    if (host.starts_with("192.168.")) return digit_groups(host.substr(8), 2);
    if (host.starts_with("10.")) return digit_groups(host.substr(3), 3);
    return false;
}

Result<net::Url, CommandError> validate_transfer_request(AppHandle& app, std::string_view url,
                                                        std::string_view local_path, ErrorCode code) {
    // The checks run from URL to host to local path, and the first failure is returned under the
    // caller's code. The parsed URL is handed back so that the request is built from the very
    // value that was checked.
    auto parsed = net::parse_url(url);
    if (!parsed) return Err(command_error(code, fmt::format("invalid url: {}", parsed.error())));
    if (parsed->host_kind == net::HostKind::None || parsed->host_kind == net::HostKind::Empty) return Err(command_error_text(code, "url missing host"));
    if (!is_allowed_host(parsed->host)) return Err(command_error(code, fmt::format("host not allowed: {}", parsed->host)));
    auto resolved = resolve_in_data_dir(app, local_path);
    if (!resolved) return Err(command_error(code, std::move(resolved.error())));
    return std::move(*parsed);
}

Result<net::HttpClient, CommandError> http_client(std::chrono::milliseconds overall, Redirects redirects) {
    net::ClientConfig cfg;
    cfg.connect_timeout = transfer_timeouts().connect;
    cfg.overall_timeout = overall;
    cfg.max_redirects = redirects == Redirects::Follow ? 10 : 0;
    // Each hop must stay on the allow-list, over http or https (the client's own rule),
    // and a transfer that began over https stays on it.
    cfg.allow_redirect = [](const net::Url& u) { return u.host_kind != net::HostKind::None && is_allowed_host(u.host); };
    cfg.refuse_downgrade = true;
    auto c = net::HttpClient::create(std::move(cfg));
    // Failing to build the client is a NETWORK_ERROR whichever transfer asked, unlike the request
    // check, which uses the caller's code.
    if (!c) return Err(command_error(ErrorCode::NETWORK_ERROR, fmt::format("client build: {}", c.error().message)));
    return std::move(*c);
}

std::vector<net::HttpHeader> transfer_headers(std::string_view auth_token) {
    return {{"Authorization", fmt::format("Bearer {}", auth_token)},
            {"x-tez-app-id", std::string(kAppId)},
            {"x-tez-app-version", std::string(app_version())}};
}

net::HttpRequest transfer_request(std::string_view method, net::Url url, std::string_view auth_token) {
    net::HttpRequest req;
    req.method = std::string(method);
    req.url = std::move(url);
    req.headers = transfer_headers(auth_token);
    return req;
}

// 401, 403 and 404 have codes of their own whatever the fallback; 500 with the text "busy" keeps
// the fallback and reads "HTTP 500: busy".
CommandError http_status_error(std::uint16_t status, std::string_view text, ErrorCode fallback) {
    ErrorCode code = fallback;
    if (status == 401 || status == 403)
        code = ErrorCode::AUTH_MISSING;
    else if (status == 404)
        code = ErrorCode::FILE_NOT_FOUND;
    if (text.empty()) return command_error(code, fmt::format("HTTP {}", status));
    return command_error(code, fmt::format("HTTP {}: {}", status, text));
}

CommandError request_error(net::HttpError e, ErrorCode fallback) {
    // Computed before the message is moved out of the error on the next line.
    const ErrorCode code = e.is_timeout() || e.is_connect() ? ErrorCode::NETWORK_ERROR : fallback;
    return command_error(code, std::move(e.message));
}

std::string status_detail(std::uint16_t status) {
    return fmt::format("{} {}", status, net::canonical_reason(status).value_or("<unknown status code>"));
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    std::optional<std::string> cs = content_type ? charset_of(*content_type) : std::nullopt;
    if (!cs || iequals(*cs, "utf-8") || iequals(*cs, "utf8")) return utf8_lossy(body);
    GIConv cd = g_iconv_open("UTF-8", cs->c_str());
    // A charset the converter does not know is no failure: the body is then read as UTF-8 with
    // replacements.
    if (cd == reinterpret_cast<GIConv>(-1)) return utf8_lossy(body);
    std::string out;
    gchar* in = const_cast<gchar*>(body.data());
    gsize in_left = body.size();
    char buf[4096];
    while (in_left > 0) {
        gchar* o = buf;
        gsize o_left = sizeof buf;
        // Advances the input and output positions itself, so whatever was converted before an
        // error is already in the buffer and is appended before the error is looked at.
        const gsize r = g_iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        if (r == static_cast<gsize>(-1)) {
            // Only the output buffer is full; the next round goes on from the advanced input with
            // an empty buffer. Any other error consumes one byte, which guarantees that the loop
            // ends.
            if (errno == E2BIG) continue;
            out += "\xEF\xBF\xBD";  // one undecodable byte
            ++in;
            --in_left;
        }
    }
    g_iconv_close(cd);
    return out;
}

// True means the body is error text and no file should be created. Anything outside 200 to 299
// counts, including a redirect that was not followed.
bool ErrorStatusBody::take(const net::ResponseHead& head) {
    status_ = head.status;
    if (head.status >= 200 && head.status <= 299) return false;
    active_ = true;
    if (auto ct = head.header("content-type")) content_type_ = std::string(*ct);
    return true;
}

bool ErrorStatusBody::append(std::string_view chunk) {
    // Cannot wrap, since the kept text never grows past the limit. With 10 bytes of room, a chunk
    // of 10 is kept whole and already counts as full, and the false result ends the transfer.
    const std::size_t room = kErrorBodyKeptBytes - body_.size();
    body_.append(chunk.substr(0, room));
    full_ = chunk.size() >= room;
    return !full_;
}

std::optional<CommandError> ErrorStatusBody::outcome(Result<net::ResponseHead, net::HttpError>& sent,
                                                     ErrorCode code) const {
    // Looked at before the transport error, because ending a long body on purpose can itself
    // surface as a failed exchange; the status is the real cause.
    if (active_) {
        // A body that broke off before its end counts as empty; one that filled
        // the kept part was ended on purpose, and that part is the text.
        const std::string text = sent || full_ ? decode_body_text(body_, content_type_) : std::string();
        return http_status_error(status_, text, code);
    }
    if (!sent) return request_error(std::move(sent.error()), code);
    return std::nullopt;
}

bool BodyToTempFile::take_error_status(const net::ResponseHead& head) { return error_.take(head); }

bool BodyToTempFile::create(int in_dir, std::string temp_name, ErrorCode code, std::string_view what) {
    file = transfer_io::create_exclusive_at(in_dir, temp_name);
    if (file.valid()) {
        // The folder descriptor is borrowed and must stay open until the file has been renamed or
        // dropped. It and the name are recorded only on success, which is what limits drop() to a
        // file made here.
        dir_fd = in_dir;
        name = std::move(temp_name);
        return true;
    }
    const int e = errno;
    // What stands at the name is not ours: it is never removed.
    failure = command_error(code, fmt::format("{}: {}", what, os_error_text(e)));
    return false;
}

bool BodyToTempFile::on_chunk(std::string_view chunk) {
    if (error_.active()) return error_.append(chunk);
    // Raised before the write, so it equals the file's size only while no write has failed.
    count += chunk.size();
    if (const int e = write_all(file.get(), chunk); e != 0) {
        failure = command_error(write_code_, fmt::format("{}: {}", write_label_, os_error_text(e)));
        return false;
    }
    return true;
}

std::optional<CommandError> BodyToTempFile::outcome(Result<net::ResponseHead, net::HttpError>& sent, ErrorCode code) {
    // A handler that stops the exchange also makes the send fail, so the recorded local cause is
    // reported first. It is moved out, so this is asked once per transfer.
    if (failure) {
        drop();
        return std::move(*failure);
    }
    // An error status never made a temporary file; a failed exchange may have.
    auto failed = error_.outcome(sent, code);
    if (failed) drop();
    // With no error the temporary file is left in place, and the caller must rename it or drop it.
    return failed;
}

void BodyToTempFile::drop() {
    file.reset();
    if (!name.empty()) ::unlinkat(dir_fd, name.c_str(), 0);
    // Clearing the name makes a second call harmless, and a transfer that never created a file
    // removes nothing.
    name.clear();
}

}  // namespace tez
