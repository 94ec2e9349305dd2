#pragma once
// The async run time: a worker pool for command tasks, a separate pool for
// blocking work whose results are awaited, and the one way onto the main thread.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tez::rt {

// Logs a throw that `guarded` caught, under `where`; never throws itself.
std::string note_throw(std::string_view where, std::string_view what) noexcept;

// Runs `fn` where C code called us (GLib, WebKit, a thread's start): a throw
// unwinding through those frames would end the process, so it is logged with
// its message and stops here. The message, or none when `fn` returned.
template <class F>
std::optional<std::string> guarded(std::string_view where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (const std::exception& e) {
        return note_throw(where, e.what());
    } catch (...) {
        return note_throw(where, "unknown exception");
    }
}

// Starts a detached task on the worker pool.
void spawn(std::function<void()> task);

// Queues a job on the blocking pool.
void submit_blocking(std::function<void()> job);

// Runs `fn` on the blocking pool. The future carries its result, or the
// exception it ended with (a join error for the awaiting task).
template <class F>
auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    submit_blocking([task] { (*task)(); });
    return fut;
}
// Runs `fn` on the main (event-loop) thread. The shell installs the poster;
// until then, and in tests without a loop, `fn` runs on the calling thread.
using MainPoster = std::function<void(std::function<void()>)>;
void set_main_poster(MainPoster poster);
void post_main(std::function<void()> fn);

}  // namespace tez::rt
