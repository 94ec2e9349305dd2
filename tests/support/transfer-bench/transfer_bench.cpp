// transfer_bench download|upload|zip|extract|parallel|idle ...: runs one transfer
// command body (or, for parallel, several downloads at once as the host's async
// run time runs them; for extract, the archive extraction alone on a local file)
// with the data folder set, prints its reply and the wall time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <future>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "commands/transfer_commands.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;

// Exits with 0 when the run ended as the command expects, 1 when it ended the other way, and 2 for
// bad arguments or a URL list that cannot be opened.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: transfer_bench download URL DATADIR DESTDIR\n"
                     "       transfer_bench upload URL DATADIR FILE\n"
                     "       transfer_bench zip URL DATADIR DESTDIR\n"
                     "       transfer_bench extract ARCHIVE DATADIR DESTDIR\n"
                     "       transfer_bench parallel URLS-FILE DATADIR DESTDIR  (one URL a line, all at once)\n"
                     "       transfer_bench download-error|upload-error URL DATADIR DESTDIR|FILE\n"
                     "       transfer_bench idle\n";
        return 2;
    }
    std::string cmd = argv[1];
    // The -error forms expect an error status and succeed when it is reported.
    const bool expect_error = cmd.ends_with("-error");
    // Six is the length of "-error", so "download-error" becomes "download" and takes the same
    // branch below as the plain form.
    if (expect_error) cmd.resize(cmd.size() - 6);
    if (cmd == "idle") return 0;  // the baseline for peak memory
    // The commands left all read argv[2] to argv[4], so this check has to come before the first
    // use of argv[3].
    if (argc < 5) return 2;
    tez::AppHandle app;
    // This overload of canonical throws when the path does not exist, so DATADIR must be there
    // before the run.
    app.data_dir.dir = fs::canonical(argv[3]);
    const auto t0 = std::chrono::steady_clock::now();
    tez::Result<tez::Json, tez::CommandError> r = tez::Json(nullptr);
    if (cmd == "download")
        r = tez::download_file(app, argv[2], "bench-key", argv[4]);
    else if (cmd == "upload")
        r = tez::upload_file(app, argv[2], "bench-key", argv[4], fs::path(argv[4]).filename().string(),
                             "application/octet-stream");
    else if (cmd == "zip")
        r = tez::download_and_extract_zip(app, argv[2], "bench-key", argv[4]);
    else if (cmd == "extract") {
        std::error_code ec;
        fs::create_directories(argv[4], ec);
        auto files = tez::extract_zip_task(argv[2], argv[4]);
        if (files) r = tez::Json(std::move(*files));
        else r = tez::Err(std::move(files.error()));
    } else if (cmd == "parallel") {
        std::vector<std::string> urls;
        std::FILE* f = std::fopen(argv[2], "r");
        if (!f) return 2;
        // One fgets call takes at most 4095 characters, so a URL has to be shorter than that to
        // stay one entry.
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string u(line);
            while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.pop_back();
            if (!u.empty()) urls.push_back(u);
        }
        std::fclose(f);
        std::atomic<int> failed = 0;
        // Sized once before any task starts, so the elements stay in place while the tasks refer
        // to them.
        std::vector<std::promise<void>> done(urls.size());
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and relies on the waits below to keep this scope alive.
        for (std::size_t i = 0; i < urls.size(); ++i)
            tez::rt::spawn([&, i] {
                if (!tez::download_file(app, urls[i], "bench-key", argv[4])) ++failed;
                done[i].set_value();
            });
        for (auto& d : done) d.get_future().wait();
        if (failed) r = tez::Err<tez::CommandError>{{std::to_string(failed) + " downloads failed", tez::ErrorCode::DOWNLOAD_FAILED}};
        else r = tez::Json(std::to_string(urls.size()) + " downloads");
    } else
        return 2;
    // Taken before anything is printed, so console output is not part of the time.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (expect_error) {
        if (r) return 1;
        std::fprintf(stderr, "%s error: %.3f s: message of %zu bytes\n", cmd.c_str(), secs, r.error().message.size());
        return 0;
    }
    if (!r) {
        std::cerr << tez::command_error_to_string(r.error()) << "\n";
        return 1;
    }
    // An array is reduced to its length, so a list of 200 entries prints as "200 files".
    const std::string reply = r->is_array() ? std::to_string(r->size()) + " files" : r->dump();
    std::fprintf(stderr, "%s: %.3f s: %s\n", cmd.c_str(), secs, reply.c_str());
    return 0;
}
