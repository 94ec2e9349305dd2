// An archive as the service sends it, unpacked into a fresh temporary folder:
// nothing is written outside it, whatever the entries say.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/transfer_commands.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

// Everything in the run's folder but the archive must lie inside `dest`.
void check_inside(const fs::path& base, const fs::path& archive, const fs::path& dest) {
    std::error_code ec;
    // Directory links are not followed, so a link shows up as an entry itself and reaches the
    // check below.
    for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        // These three are made by the harness before extraction, and two of them lie outside dest.
        if (p == archive || p == dest.parent_path() || p == dest) continue;
        tez::fuzz::check(!it->is_symlink(), "extraction makes no links");
        // A file at out/x gives "../x", whose first part is "..", while out/Attachments/a/b gives
        // "a/b".
        const auto rel = p.lexically_relative(dest);
        tez::fuzz::check(!rel.empty() && *rel.begin() != "..", "every file stays inside");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process and shared by all inputs, so each run has to clear what the last one
    // left.
    static const fs::path base = [] {
        std::string tmpl = (fs::temp_directory_path() / "tez-fuzz-zip-XXXXXX").string();
        return fs::path(::mkdtemp(tmpl.data()));
    }();
    const fs::path archive = base / "in.zip";
    const fs::path dest = base / "out" / "Attachments";
    std::error_code ec;
    // Without this, files from an earlier input could satisfy or fail the checks for this one.
    fs::remove_all(base / "out", ec);
    fs::create_directories(dest, ec);
    // The temporary stream closes at the end of the statement, so the archive is flushed before it
    // is read.
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    auto r = tez::extract_zip_task(archive, dest.string());
    if (r) {
        for (const auto& rel : *r) {
            tez::fuzz::check(!rel.empty() && rel.front() != '/', "a reported path is relative");
            tez::fuzz::check(fs::is_regular_file(dest / rel, ec), "a reported file exists");
        }
    }
    // Runs after a refusal too, since extraction may have written some entries before failing.
    check_inside(base, archive, dest);
    return 0;
}
