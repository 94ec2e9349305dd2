// transfer_bench download|upload|zip|idle ...: runs one transfer command body
// with the data folder set, prints its reply and the wall time.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "commands/app.hpp"
#include "commands/transfer_commands.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: transfer_bench download URL DATADIR DESTDIR\n"
                     "       transfer_bench upload URL DATADIR FILE\n"
                     "       transfer_bench zip URL DATADIR DESTDIR\n"
                     "       transfer_bench idle\n";
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "idle") return 0;  // the baseline for peak memory
    if (argc < 5) return 2;
    tez::AppHandle app;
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
    else
        return 2;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::cerr << tez::command_error_to_string(r.error()) << "\n";
        return 1;
    }
    const std::string reply = r->is_array() ? std::to_string(r->size()) + " files" : r->dump();
    std::fprintf(stderr, "%s: %.3f s: %s\n", cmd.c_str(), secs, reply.c_str());
    return 0;
}
