// download_and_extract_zip: a record's other attachments as one archive.
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "commands/file_names.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/transfer_io.hpp"
#include "data_dir/resolve.hpp"
#include "perf/perf.hpp"
#include "runtime/runtime.hpp"

namespace tez {
namespace fs = std::filesystem;

namespace {

Result<void, CommandError> zip_dest_mkdir_error(const std::error_code& ec, const std::string& dest_dir) {
    if (!ec) return {};
    return Err(command_error(ErrorCode::ZIP_EXTRACT_FAILED, fmt::format("mkdir {}: {}", dest_dir, os_error_text(ec))));
}

}  // namespace

Result<Json, CommandError> download_and_extract_zip(AppHandle& app, const std::string& url,
                                                    const std::string& auth_token, const std::string& dest_dir) {
    constexpr ErrorCode code = ErrorCode::DOWNLOAD_FAILED;
    if (auto ok = validate_transfer_request(app, url, dest_dir, code); !ok) return Err(std::move(ok.error()));

    PerfTimer timer("zip");
    perf_log_step(timer, "start", fmt::format("url={} dest={}", url, dest_dir));
    auto client = http_client(transfer_timeouts().long_transfer);
    if (!client) return Err(std::move(client.error()));
    auto req = transfer_request("GET", url, auth_token, code);
    if (!req) return Err(std::move(req.error()));

    struct State {
        std::optional<CommandError> failure;
        std::uint16_t status = 0;
        bool no_content = false;
        bool error_status = false;
        std::string error_body;
        std::optional<std::string> content_type;
        std::string temp_path;
        transfer_io::Fd file;
        std::uint64_t count = 0;
    } st;
    // Best effort: the reply stays the one of the step that failed.
    auto drop_temp = [&] {
        st.file.reset();
        if (!st.temp_path.empty()) ::unlink(st.temp_path.c_str());
    };

    net::ResponseHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) {
        perf_log_step(timer, "headers received", fmt::format("status={}", status_detail(head.status)));
        st.status = head.status;
        if (head.status == 204) {
            st.no_content = true;
            return net::HeadAction::Stop;
        }
        if (head.status < 200 || head.status > 299) {
            st.error_status = true;
            if (auto ct = head.header("content-type")) st.content_type = std::string(*ct);
            return net::HeadAction::Read;
        }
        std::error_code ec;
        fs::create_directories(fs::path(dest_dir), ec);
        if (auto made = zip_dest_mkdir_error(ec, dest_dir); !made) {
            st.failure = std::move(made.error());
            return net::HeadAction::Abort;
        }
        st.temp_path = transfer_io::join(dest_dir, fmt::format(".helper-zip-{}.tmp", temp_name_stamp()));
        st.file = transfer_io::create_exclusive(st.temp_path);
        if (!st.file.valid()) {
            const int e = errno;
            st.temp_path.clear();  // not ours
            st.failure = command_error(ErrorCode::ZIP_EXTRACT_FAILED, fmt::format("create temp: {}", os_error_text(e)));
            return net::HeadAction::Abort;
        }
        return net::HeadAction::Read;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (st.error_status) {
            st.error_body.append(chunk);
            return true;
        }
        st.count += chunk.size();
        if (const int e = transfer_io::write_all(st.file.get(), chunk); e != 0) {
            st.failure = command_error(ErrorCode::ZIP_EXTRACT_FAILED, fmt::format("write temp: {}", os_error_text(e)));
            return false;
        }
        return true;
    };

    auto sent = client->send(std::move(*req), handlers);
    if (st.failure) {
        drop_temp();
        return Err(std::move(*st.failure));
    }
    if (st.no_content) return Json::array();
    if (st.error_status) {
        const std::string text = sent ? decode_body_text(st.error_body, st.content_type) : std::string();
        return Err(http_status_error(st.status, text, code));
    }
    if (!sent) {
        drop_temp();
        return Err(request_error(std::move(sent.error()), code));
    }
    // A failed close is not looked at: a short archive fails its extraction.
    (void)st.file.close();
    perf_log_step(timer, "body streamed to temp", fmt::format("bytes={}", st.count));

    if (st.count == 0) {
        drop_temp();
        return Json::array();
    }

    std::optional<Result<std::vector<std::string>, CommandError>> extracted;
    std::optional<std::string> join_failure;
    try {
        extracted = rt::spawn_blocking([archive = fs::path(st.temp_path), dest = dest_dir]() mutable {
                        return extract_zip_task(std::move(archive), std::move(dest));
                    }).get();
    } catch (const std::exception& e) {
        join_failure = e.what();
    } catch (...) {
        join_failure = "extraction task failed";
    }
    drop_temp();

    if (join_failure || !extracted)
        return Err(command_error(ErrorCode::ZIP_EXTRACT_FAILED,
                                 fmt::format("join: {}", join_failure.value_or("extraction task failed"))));
    if (!*extracted) return Err(std::move(extracted->error()));
    auto& files = extracted->value();
    perf_log_total(timer, "complete", fmt::format("files={} bytes={}", files.size(), st.count));
    return Json(std::move(files));
}

}  // namespace tez
