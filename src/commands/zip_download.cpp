// download_and_extract_zip: a record's other attachments as one archive.
#include <fcntl.h>

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "commands/file_names.hpp"
#include "commands/held_dir.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "perf/perf.hpp"
#include "runtime/runtime.hpp"

namespace tez {
namespace fs = std::filesystem;

// Streams the response to a GET into a temporary file in the destination folder, then unpacks it
// on a blocking thread while the caller waits. The response head picks the path: a 204 ends with
// an empty list, an error status has its body kept for the message, and other successes create the
// folder and the temporary file. Request and exchange failures carry DOWNLOAD_FAILED, while those
// of the folder, the file or the unpacking carry ZIP_EXTRACT_FAILED. Once created, the temporary
// file is removed on success and failure alike.
Result<Json, CommandError> download_and_extract_zip(AppHandle& app, const std::string& url,
                                                    const std::string& auth_token, const std::string& dest_dir) {
    constexpr ErrorCode code = ErrorCode::DOWNLOAD_FAILED;
    auto checked = validate_transfer_request(app, url, dest_dir, code);
    if (!checked) return Err(std::move(checked.error()));
    auto held = HeldDir::hold(app, dest_dir, code);
    if (!held) return Err(std::move(held.error()));

    PerfTimer timer("zip");
    perf_log_step(timer, "start", fmt::format("url={} dest={}", url, dest_dir));
    auto client = http_client(transfer_timeouts().long_transfer);
    if (!client) return Err(std::move(client.error()));
    auto req = transfer_request("GET", std::move(*checked), auth_token);

    BodyToTempFile body(ErrorCode::ZIP_EXTRACT_FAILED, "write temp");
    bool no_content = false;

    net::ResponseHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        perf_log_step(timer, "headers received", fmt::format("status={}", status_detail(head.status)));
        // Tested first because 204 lies within 200..299: take_error_status would let it through,
        // and a folder and a file would be made for nothing.
        if (head.status == 204) {
            no_content = true;
            return net::HeadAction::Stop;
        }
        if (body.take_error_status(head)) return net::HeadAction::Read;
        // Made only once a success head is in, so a refused request leaves no new folder behind.
        auto dir_fd = held->make();
        if (!dir_fd) {
            // Noted here because outcome() reports a noted failure ahead of the aborted exchange;
            // create() below notes its own.
            body.failure = zip_mkdir_error(dest_dir, dir_fd.error());
            return net::HeadAction::Abort;
        }
        if (!body.create(*dir_fd, fmt::format(".helper-zip-{}.tmp", temp_name_stamp()), ErrorCode::ZIP_EXTRACT_FAILED,
                         "create temp"))
            return net::HeadAction::Abort;
        return net::HeadAction::Read;
    };
    handlers.on_chunk = [&](std::string_view chunk) { return body.on_chunk(chunk); };

    auto sent = client->send(std::move(req), handlers);
    // A 204 stops at the head, before anything could fail.
    if (no_content) return Json::array();
    if (auto failed = body.outcome(sent, code)) return Err(std::move(*failed));
    // A failed close is not looked at: a short archive fails its extraction.
    (void)body.file.close();
    perf_log_step(timer, "body streamed to temp", fmt::format("bytes={}", body.count));

    // A success with no bytes counts as no attachments; passed on, the empty file would fail as an
    // invalid archive.
    if (body.count == 0) {
        body.drop();
        return Json::array();
    }

    // Moved out of the data folder while the archive arrived: nothing is unpacked.
    if (auto real_dir = held->real_path(); !real_dir) {
        body.drop();
        return Err(command_error(code, std::move(real_dir.error())));
    }
    // Empty until the task returns, so a task that threw stays distinct from an extraction that
    // reported an error.
    std::optional<Result<std::vector<std::string>, CommandError>> extracted;
    std::optional<std::string> join_failure;
    try {
        Fd archive(::openat(held->fd(), body.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!archive.valid()) {
            // Saved before drop(), whose own system calls may overwrite errno.
            const int e = errno;
            body.drop();
            return Err(command_error(ErrorCode::ZIP_EXTRACT_FAILED, fmt::format("open temp: {}", os_error_text(e))));
        }
        Fd dest(::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0));
        // Each entry's folder is checked as the entry is moved into place: a
        // folder renamed out of the data folder meanwhile gets none of them.
        const InsideCheck inside = [&held](int dir_fd) -> std::optional<CommandError> {
            if (auto real = held->real_path(dir_fd); !real)
                return command_error(ErrorCode::ZIP_EXTRACT_FAILED, std::move(real.error()));
            return std::nullopt;
        };
        // `inside`, and `held` through it, are borrowed by reference, which holds only because
        // get() waits here; it also rethrows what the task threw.
        extracted = rt::spawn_blocking([archive = std::move(archive), dest = std::move(dest), text = dest_dir,
                                        &inside]() mutable {
                        return extract_zip_staged(archive.get(), dest.get(), std::move(text), inside);
                    }).get();
    } catch (const std::exception& e) {
        join_failure = e.what();
    } catch (...) {
        join_failure = "extraction task failed";
    }
    body.drop();

    if (join_failure || !extracted)
        return Err(command_error(ErrorCode::ZIP_EXTRACT_FAILED,
                                 fmt::format("join: {}", join_failure.value_or("extraction task failed"))));
    if (!*extracted) return Err(std::move(extracted->error()));
    auto& files = extracted->value();
    perf_log_total(timer, "complete", fmt::format("files={} bytes={}", files.size(), body.count));
    // Entries "a/b.txt" and "c.txt" reply ["a/b.txt","c.txt"].
    return Json(std::move(files));
}

}  // namespace tez
