// upload_file: an edited document back to the service as one multipart part.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "perf/perf.hpp"
#include "util/text.hpp"

namespace tez {
namespace {

// Reads of the file for the body; curl fills its send buffer from several.
constexpr std::size_t kUploadReadBytes = 64 * 1024;

void lower_in_place(std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) s[i] = ascii_lower(s[i]);
}

// What identifies the document's contents for the check after sending: the
// open file and whatever now stands at its path must both still match.
// A time put back by hand still moves the change time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileStamp& o) const {
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
    }
};
FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool unchanged(int fd, const std::string& path, const FileStamp& at_start) {
    struct stat a{}, b{};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return stamp_of(a) == at_start && stamp_of(b) == at_start;
}

}  // namespace

Result<std::string> parse_media_type(std::string_view text) {
    std::string s(text);
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto skip_ows = [&] {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    auto token = [&] {
        const std::size_t start = i;
        while (i < n && net::is_tchar(s[i])) ++i;
        return std::pair{start, i};
    };
    if (n == 0) return err("empty media type");
    auto [t0, t1] = token();
    if (t0 == t1) return err(fmt::format("invalid character at position {} of the type", t1));
    if (i >= n || s[i] != '/') return err("missing '/' after the type");
    ++i;
    auto [s0, s1] = token();
    if (s0 == s1) return err("missing subtype");
    lower_in_place(s, t0, t1);
    lower_in_place(s, s0, s1);
    for (;;) {
        skip_ows();
        if (i >= n) break;
        if (s[i] != ';') return err(fmt::format("invalid character at position {}", i));
        ++i;
        skip_ows();
        if (i >= n) break;  // a trailing ";"
        auto [p0, p1] = token();
        if (p0 == p1) return err(fmt::format("invalid parameter name at position {}", p0));
        if (i >= n || s[i] != '=') return err(fmt::format("missing '=' after parameter at position {}", p0));
        ++i;
        lower_in_place(s, p0, p1);
        const bool charset = std::string_view(s).substr(p0, p1 - p0) == "charset";
        std::size_t v0 = i;
        if (i < n && s[i] == '"') {
            ++i;
            // The value ends up in the part's header line: no control
            // character, quoted or not, may stand in it.
            auto ctl = [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && u != '\t') || u == 0x7f;
            };
            while (i < n && s[i] != '"') {
                if (s[i] == '\\') ++i;
                if (i < n && ctl(s[i])) return err(fmt::format("invalid character in quoted string at position {}", i));
                ++i;
            }
            if (i >= n) return err("unterminated quoted string");
            ++i;
        } else {
            auto [a, b] = token();
            if (a == b) return err(fmt::format("invalid parameter value at position {}", a));
            v0 = a;
        }
        if (charset) lower_in_place(s, v0, i);
    }
    return s;
}

Result<Json, CommandError> upload_file(AppHandle& app, const std::string& url, const std::string& auth_token,
                                       const std::string& local_path, const std::string& filename,
                                       const std::string& mimetype) {
    constexpr ErrorCode code = ErrorCode::UPLOAD_FAILED;
    auto checked = validate_transfer_request(app, url, local_path, code);
    if (!checked) return Err(std::move(checked.error()));

    PerfTimer timer("upload");
    perf_log_step(timer, "start", fmt::format("url={} file={}", url, local_path));

    // Non-blocking, so that a FIFO or a device at the path cannot hold the
    // command before the type test refuses it; judged again once open, so the
    // file read is the one inside the data folder.
    auto opened = open_in_data_dir(app, local_path);
    if (!opened) return Err(command_error(code, std::move(opened.error())));
    Fd file = std::move(*opened);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return Err(command_error(code, fmt::format("stat: {}", os_error_text(errno))));
    if (!S_ISREG(st.st_mode)) return Err(command_error(code, fmt::format("open {}: not a regular file", local_path)));
    const auto declared = static_cast<std::uint64_t>(st.st_size);
    const FileStamp at_start = stamp_of(st);
    perf_log_step(timer, "file opened", fmt::format("bytes={}", declared));

    auto media = parse_media_type(mimetype);
    if (!media) return Err(command_error(code, fmt::format("mime: {}", media.error())));

    // The part streams exactly the declared length. A file that ends early, or
    // that changed by the time its last byte is read, aborts the body, so the
    // service never gets a complete request made of two versions.
    std::uint64_t offset = 0;
    net::StreamBody body;
    body.size = declared;
    body.read = [&](char* buf, std::size_t len) -> Result<std::size_t> {
        const std::uint64_t left = declared - offset;
        if (left == 0) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, len, kUploadReadBytes}));
        ssize_t got;
        do {
            got = ::pread(file.get(), buf, want, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return err(fmt::format("read {}: {}", local_path, os_error_text(errno)));
        if (got == 0) return err(fmt::format("{} ended after {} of {} bytes", local_path, offset, declared));
        offset += static_cast<std::uint64_t>(got);
        if (offset == declared && !unchanged(file.get(), local_path, at_start))
            return err(fmt::format("{} changed while it was sent", local_path));
        return static_cast<std::size_t>(got);
    };
    body.rewind = [&] {
        offset = 0;
        return true;
    };

    auto client = http_client(transfer_timeouts().long_transfer, Redirects::Refuse);
    if (!client) return Err(std::move(client.error()));
    auto req = transfer_request("PUT", std::move(*checked), auth_token);
    req.multipart = net::MultipartFilePart{"file", filename, *media, std::move(body)};

    ErrorStatusBody error_body;
    net::ResponseHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        perf_log_step(timer, "response received", fmt::format("status={}", status_detail(head.status)));
        // A success's body is not read.
        return error_body.take(head) ? net::HeadAction::Read : net::HeadAction::Stop;
    };
    handlers.on_chunk = [&](std::string_view chunk) { return error_body.append(chunk); };

    auto sent = client->send(std::move(req), handlers);
    if (auto failed = error_body.outcome(sent, code)) return Err(std::move(*failed));
    // A save that landed after the last byte was read is not what was sent.
    if (!unchanged(file.get(), local_path, at_start))
        return Err(command_error(code, fmt::format("{} changed while it was sent", local_path)));

    perf_log_total(timer, "complete", fmt::format("bytes={}", declared));
    // What was sent, as the descriptor read it: the page deletes its copy only
    // while the file on disk is still exactly this.
    Json sent_stamp = Json::object();
    sent_stamp["sentSize"] = declared;
    sent_stamp["sentMtimeNs"] = epoch_ns_text(at_start.mtime);
    sent_stamp["sentCtimeNs"] = epoch_ns_text(at_start.ctime);
    sent_stamp["sentFileId"] = file_id_text(st);
    return sent_stamp;
}

}  // namespace tez
