// download_file: one document into a free name of its record folder.
#include <filesystem>

#include <fmt/format.h>

#include "commands/file_names.hpp"
#include "commands/held_dir.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "perf/perf.hpp"

namespace tez {
namespace fs = std::filesystem;

Json download_result_json(const DownloadResult& r) {
    return Json{{"localPath", r.local_path}, {"filename", r.filename}, {"mimetype", r.mimetype}, {"size", r.size}};
}

Result<Json, CommandError> download_file(AppHandle& app, const std::string& url, const std::string& auth_token,
                                         const std::string& dest_dir) {
    constexpr ErrorCode code = ErrorCode::DOWNLOAD_FAILED;
    auto checked = validate_transfer_request(app, url, dest_dir, code);
    if (!checked) return Err(std::move(checked.error()));
    auto held = HeldDir::hold(app, dest_dir, code);
    if (!held) return Err(std::move(held.error()));

    PerfTimer timer("download");
    perf_log_step(timer, "start", fmt::format("url={}", url));
    auto client = http_client(transfer_timeouts().download);
    if (!client) return Err(std::move(client.error()));
    auto req = transfer_request("GET", std::move(*checked), auth_token);

    // The body goes to a temporary file created exclusively in dest_dir; the
    // document's name is taken only once the file is complete, so that name
    // never holds a partial file and two downloads never share one.
    BodyToTempFile body(code, "write");
    std::string base_name;
    std::string mimetype;
    std::string first_path;  // the first free name when the head arrived, for messages

    net::ResponseHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        perf_log_step(timer, "headers received", fmt::format("status={}", status_detail(head.status)));
        if (head.status == 204) {
            body.failure = command_error_text(ErrorCode::FILE_NOT_FOUND, "no content");
            return net::HeadAction::Stop;
        }
        if (body.take_error_status(head)) return net::HeadAction::Read;
        std::optional<std::string> name;
        if (auto cd = header_value_utf8(head.header("content-disposition"))) name = content_disposition_filename(*cd);
        base_name = default_download_name(sanitize_optional_name(std::move(name)));
        mimetype = header_value_text(head.header("content-type")).value_or("application/octet-stream");

        auto dir_fd = held->make();
        if (!dir_fd) {
            const std::string folder = fs::path(transfer_io::join(dest_dir, base_name)).parent_path().string();
            body.failure = command_error(code, fmt::format("mkdir {}: {}", path_text(folder), os_error_text(dir_fd.error())));
            return net::HeadAction::Abort;
        }
        auto free_name = filename_resolve_error(claim_free_name_at(*dir_fd, base_name, [](const std::string&) { return 0; }));
        if (!free_name) {
            body.failure = std::move(free_name.error());
            return net::HeadAction::Abort;
        }
        first_path = transfer_io::join(dest_dir, *free_name);
        if (!body.create(*dir_fd, fmt::format(".helper-download-{}.tmp", temp_name_stamp()), code, "create " + first_path))
            return net::HeadAction::Abort;
        return net::HeadAction::Read;
    };
    handlers.on_chunk = [&](std::string_view chunk) { return body.on_chunk(chunk); };

    auto sent = client->send(std::move(req), handlers);
    if (auto failed = body.outcome(sent, code)) return Err(std::move(*failed));

    // Complete: every write has reached the file (they are unbuffered), and a
    // failed close is a failed flush. No fdatasync: it would cost about 0.6 s
    // per GiB on the path the user waits for.
    const int flush_err = body.file.close();
    if (flush_err != 0) {
        body.drop();
        return Err(command_error(code, fmt::format("flush: {}", os_error_text(flush_err))));
    }

    // The folder may have been moved since it was held; what was written
    // outside the data folder does not stay there.
    auto real_dir = held->real_path();
    if (!real_dir) {
        body.drop();
        return Err(command_error(code, std::move(real_dir.error())));
    }
    auto claimed = claim_free_name_at(held->fd(), base_name, [&](const std::string& candidate) {
        return move_no_replace_at(held->fd(), body.name, candidate);
    });
    if (!claimed) {
        body.drop();
        if (claimed.error() == std::errc::file_exists) {
            auto exhausted = filename_resolve_error(Result<std::string, std::error_code>(Err(claimed.error())));
            return Err(std::move(exhausted.error()));
        }
        return Err(command_error(code, fmt::format("create {}: {}", first_path, os_error_text(claimed.error()))));
    }

    perf_log_total(timer, "complete", fmt::format("bytes={} filename={}", body.count, *claimed));
    // The path really written: the held folder where it now is, which is the
    // page's own text unless the folder was moved meanwhile.
    DownloadResult result{transfer_io::join(path_text(*real_dir), *claimed), *claimed, mimetype, body.count};
    return download_result_json(result);
}

}  // namespace tez
