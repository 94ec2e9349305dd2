#include "commands/data_dir_commands.hpp"

#include <atomic>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "data_dir/resolve.hpp"
#include "data_dir/validate.hpp"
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

}  // namespace

Result<std::optional<std::string>> choose_data_dir(AppHandle& app) {
    auto channel = std::make_shared<PickChannel>();
    auto answer = channel->promise.get_future();

    std::optional<fs::path> start;
    if (auto dir = current_data_dir(app); dir && dir->has_parent_path() && dir->parent_path() != *dir)
        start = dir->parent_path();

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
    if (!dir) return err(dir.error());
    return std::optional<std::string>(display_path(*dir));
}

}  // namespace tez
