#pragma once
// Non-recursive watching of a folder (or a single file) with a gathering
// delay. The events of one delay window go out as one batch in which every
// path appears once, with its net change over the window: a lock file that an
// editor created and removed again inside the window is reported removed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tez::fsops {

enum class WatchKind { Create, Modify, Remove };
[[nodiscard]] const char* watch_kind_name(WatchKind k);

struct WatchEvent {
    WatchKind kind;
    // The watched path's text as given, "/", and the entry's name.
    std::vector<std::string> paths;
};

// One raw change seen by the monitor, before gathering.
enum class RawChange { Appeared, Changed, Disappeared };

// Folds one window's raw changes (in arrival order) into its batch: one event
// per kind, in the order of each kind's first path, each path in one event.
[[nodiscard]] std::vector<WatchEvent> gather_changes(const std::vector<std::pair<std::string, RawChange>>& raw);

// Called on the watcher's own thread, one event at a time.
using WatchCallback = std::function<void(const WatchEvent&)>;

class Watch {
public:
    struct Impl;
    explicit Watch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }
    // Ends the watch; once it returns no callback runs any more (unless
    // called from inside a callback, which then is the last one).
    void stop();

private:
    std::shared_ptr<Impl> impl_;
};

// Starts watching `path` (which must exist) as the page wrote it. `delay` is
// the gathering window, counted from the first change after a batch.
Result<std::unique_ptr<Watch>> watch_path(const std::string& path, std::chrono::milliseconds delay, WatchCallback cb);

}  // namespace tez::fsops
