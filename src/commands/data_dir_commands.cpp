#include "commands/data_dir_commands.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "data_dir/resolve.hpp"
#include "data_dir/validate.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tez {
namespace fs = std::filesystem;

std::optional<std::string> get_data_dir(AppHandle& app) {
    auto dir = current_data_dir(app);
    if (!dir) return std::nullopt;
    return display_path(*dir);
}

Result<std::string> configure_data_dir(AppHandle& app, std::string_view path) {
    if (path.empty()) return err("path is required");
    // The test and the setting under one lock: a choice finishing meanwhile
    // cannot be overwritten by a configure that saw no folder.
    std::unique_lock setting(app.data_dir.setting);
    if (current_data_dir(app)) return err("data directory already configured; use choose_data_dir to change it");
    auto dir = set_data_dir_locked(app, path, true, setting);
    if (!dir) return err(dir.error());
    return display_path(*dir);
}

namespace {

using PickResult = Result<std::optional<fs::path>>;

// One answer from the picker. The promise breaks (the channel closes) when the
// last copy of the callback is dropped without being called.
struct PickChannel {
    std::promise<PickResult> promise;
    std::atomic<bool> answered{false};
    void send(PickResult r) {
        if (!answered.exchange(true)) promise.set_value(std::move(r));
    }
};

// The file system's clock: file times are taken from it, so a folder made
// after this reading is never stamped before it.
timespec file_clock_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

// Whether `dir` is an empty folder that came into being at `since` or later,
// as one the picker makes for a name typed into it. Its birth time where the
// file system keeps one, else its last change, which an empty folder's
// creation is.
bool made_empty_since(const fs::path& dir, const timespec& since) {
    struct statx sx{};
    if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_CTIME, &sx) != 0)
        return false;
    if (!S_ISDIR(sx.stx_mode)) return false;
    const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    if (t.tv_sec < since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec < static_cast<std::uint32_t>(since.tv_nsec)))
        return false;
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

}  // namespace

Result<std::optional<std::string>> choose_data_dir(AppHandle& app) {
    auto channel = std::make_shared<PickChannel>();
    auto answer = channel->promise.get_future();

    std::optional<fs::path> start;
    if (auto dir = current_data_dir(app); dir && dir->has_parent_path() && dir->parent_path() != *dir)
        start = dir->parent_path();

    const timespec asked = file_clock_now();
    std::function<void(PickResult)> done = [channel](PickResult r) { channel->send(std::move(r)); };
    rt::post_main([&app, start, done = std::move(done)]() mutable {
        auto pick = app.desktop.pick_folder;
        if (pick) pick(kChooseDataDirTitle, start, std::move(done));
        // Without a picker `done` goes out of scope unsent and the channel closes.
    });
    channel.reset();  // only the callback keeps the sending side alive

    PickResult picked = err(std::string());
    try {
        picked = answer.get();
    } catch (const std::future_error&) {
        return err("picker channel closed: channel closed");
    }
    if (!picked) return err(fmt::format("invalid picker result: {}", picked.error()));
    if (!*picked) return std::optional<std::string>();

    // The picker's answer is not held against the lock; only the setting is.
    auto dir = set_data_dir(app, (*picked)->native(), false);
    if (!dir) {
        // A folder the picker made for this choice is not left behind when the
        // choice is refused; rmdir takes it only while it is still empty.
        if (made_empty_since(**picked, asked) && ::rmdir((*picked)->c_str()) == 0)
            log::info("helper::data_dir", "Removed {}, made by the folder picker for a refused choice",
                      path_text(**picked));
        return err(dir.error());
    }
    return std::optional<std::string>(display_path(*dir));
}

}  // namespace tez
