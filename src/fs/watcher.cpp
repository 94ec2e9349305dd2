#include "fs/watcher.hpp"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "util/glib_ptr.hpp"
#include "util/tsan.hpp"

namespace tez::fsops {

const char* watch_kind_name(WatchKind k) {
    switch (k) {
        case WatchKind::Create: return "create";
        case WatchKind::Modify: return "modify";
        case WatchKind::Remove: return "remove";
    }
    return "modify";
}

std::vector<WatchEvent> gather_changes(const std::vector<std::pair<std::string, RawChange>>& raw) {
    struct Net {
        bool before = false;  // the path existed before the window
        bool after = false;
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Net> net;
    for (const auto& [path, change] : raw) {
        auto [it, fresh] = net.try_emplace(path);
        if (fresh) {
            order.push_back(path);
            it->second.before = change != RawChange::Appeared;
        }
        it->second.after = change != RawChange::Disappeared;
    }
    std::vector<WatchEvent> out;
    auto add = [&](WatchKind k, const std::string& p) {
        for (auto& e : out)
            if (e.kind == k) {
                e.paths.push_back(p);
                return;
            }
        out.push_back(WatchEvent{k, {p}});
    };
    for (const auto& p : order) {
        const Net& n = net[p];
        // Gone at the end is a removal even when it appeared inside the window.
        const WatchKind k = !n.after ? WatchKind::Remove : n.before ? WatchKind::Modify : WatchKind::Create;
        add(k, p);
    }
    return out;
}

namespace {

// One thread with its own main context runs every monitor, so watching works
// the same with or without the GTK loop, and callbacks never hold up the window.
struct Loop {
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
};

Loop& watch_loop() {
    static Loop* l = [] {
        auto* loop = new Loop;
        loop->ctx = g_main_context_new();
        loop->loop = g_main_loop_new(loop->ctx, FALSE);
        std::thread([loop] {
            g_main_context_push_thread_default(loop->ctx);
            g_main_loop_run(loop->loop);
        }).detach();
        return loop;
    }();
    return *l;
}

gboolean run_job(gpointer data) {
    tsan::handoff_acquire(data);
    rt::guarded("watcher job", *static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

// Runs `fn` on the watch thread and waits for it; inline when already there.
void on_loop_sync(std::function<void()> fn) {
    Loop& l = watch_loop();
    if (g_main_context_is_owner(l.ctx)) {
        fn();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    auto* job = new std::function<void()>([&] {
        // A throw goes back to the waiting caller, who is on our own stack.
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, run_job, job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    tsan::handoff_release(job);
    g_source_attach(src, l.ctx);
    g_source_unref(src);
    fut.get();
}

}  // namespace

struct Watch::Impl : std::enable_shared_from_this<Watch::Impl> {
    std::string text;  // the path as given
    GFile* root = nullptr;
    GFileMonitor* monitor = nullptr;
    gulong handler = 0;
    guint delay_ms = 0;
    WatchCallback cb;
    // Watch-thread state.
    std::vector<std::pair<std::string, RawChange>> pending;
    GSource* timer = nullptr;
    std::atomic<bool> stopped{false};

    ~Impl() {
        if (root) g_object_unref(root);
    }

    std::string text_of(GFile* f) const {
        if (!f) return {};
        if (g_file_equal(f, root)) return text;
        const GRef<GFile> parent(g_file_get_parent(f));
        if (parent && g_file_equal(parent.get(), root)) {
            const GChars base(g_file_get_basename(f));
            std::string out = text;
            if (out.empty() || out.back() != '/') out += '/';
            out += base ? base.get() : "";
            return out;
        }
        const GChars p(g_file_get_path(f));
        return p ? p.get() : "";
    }

    void record(std::string path, RawChange c) {
        if (path.empty() || stopped) return;
        pending.emplace_back(std::move(path), c);
        if (!timer) {
            timer = g_timeout_source_new(delay_ms);
            g_source_set_callback(timer, on_timer, this, nullptr);
            g_source_attach(timer, watch_loop().ctx);
        }
    }

    static gboolean on_timer(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto keep = self->shared_from_this();
        g_source_unref(self->timer);
        self->timer = nullptr;
        rt::guarded("watch batch", [&] {
            auto batch = gather_changes(self->pending);
            self->pending.clear();
            for (const auto& ev : batch) {
                if (self->stopped) break;
                rt::guarded("watch event", [&] { self->cb(ev); });
            }
        });
        return G_SOURCE_REMOVE;
    }

    static void on_changed(GFileMonitor* m, GFile* file, GFile* other, GFileMonitorEvent ev, gpointer data) {
        rt::guarded("watch change", [&] { changed(m, file, other, ev, data); });
    }
    static void changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent ev, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        switch (ev) {
            case G_FILE_MONITOR_EVENT_CREATED:
            case G_FILE_MONITOR_EVENT_MOVED_IN:
                self->record(self->text_of(file), RawChange::Appeared);
                break;
            case G_FILE_MONITOR_EVENT_DELETED:
            case G_FILE_MONITOR_EVENT_MOVED_OUT:
                self->record(self->text_of(file), RawChange::Disappeared);
                break;
            case G_FILE_MONITOR_EVENT_CHANGED:
            case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
                self->record(self->text_of(file), RawChange::Changed);
                break;
            case G_FILE_MONITOR_EVENT_RENAMED:
                self->record(self->text_of(file), RawChange::Disappeared);
                self->record(self->text_of(other), RawChange::Appeared);
                break;
            default:
                break;  // change hints, unmounts: nothing new for a listener
        }
    }

    // Watch thread only.
    void teardown() {
        stopped = true;
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
            timer = nullptr;
        }
        pending.clear();
        if (monitor) {
            g_signal_handler_disconnect(monitor, handler);
            g_file_monitor_cancel(monitor);
            g_object_unref(monitor);
            monitor = nullptr;
        }
    }
};

void Watch::stop() {
    if (!impl_) return;
    auto impl = std::move(impl_);
    on_loop_sync([impl] { impl->teardown(); });
}

Result<std::unique_ptr<Watch>> watch_path(const std::string& path, std::chrono::milliseconds delay, WatchCallback cb) {
    auto impl = std::make_shared<Watch::Impl>();
    impl->text = path;
    impl->root = g_file_new_for_path(path.c_str());
    impl->delay_ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
    impl->cb = std::move(cb);

    std::string failure;
    on_loop_sync([&] {
        GError* error = nullptr;
        const GRef<GFileInfo> info(g_file_query_info(impl->root, G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                                     G_FILE_QUERY_INFO_NONE, nullptr, &error));
        if (!info) {
            failure = fmt::format("watch {}: {}", path, error ? error->message : "cannot read");
            g_clear_error(&error);
            return;
        }
        const bool dir = g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY;
        // Created here, so its events are dispatched on this thread's context.
        impl->monitor = dir ? g_file_monitor_directory(impl->root, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error)
                            : g_file_monitor_file(impl->root, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
        if (!impl->monitor) {
            failure = fmt::format("watch {}: {}", path, error ? error->message : "cannot monitor");
            g_clear_error(&error);
            return;
        }
        // The gathering window does the batching; the monitor's own limit would
        // hold a change back past it.
        g_file_monitor_set_rate_limit(impl->monitor, 0);
        impl->handler = g_signal_connect(impl->monitor, "changed", G_CALLBACK(Watch::Impl::on_changed), impl.get());
    });
    if (!failure.empty()) return err(failure);
    return std::make_unique<Watch>(impl);
}

}  // namespace tez::fsops
