#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace tez::rt {
namespace {

// A pool that starts a thread whenever the queued jobs outnumber the idle
// threads (up to a cap), so a task that waits on the network or a dialog never
// holds up another; idle threads end after a while. An idle thread that was
// woken still counts as idle until it takes its job, so the queue's length, not
// the idle count alone, says whether one more thread is needed.
class ElasticPool {
public:
    explicit ElasticPool(std::size_t max_threads) : max_(max_threads) {}

    void submit(std::function<void()> job) {
        std::unique_lock lock(mu_);
        queue_.push_back(std::move(job));
        if (queue_.size() <= idle_ || threads_ >= max_) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        std::thread([this] { loop(); }).detach();
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            guarded("pool job", job);
            job = nullptr;  // what it holds goes before the lock is taken
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    const std::size_t max_;
};

// The caps only stop a runaway: the page's bursts (a few credential reads, a
// download beside an archive, a picker left open) stay far below them.
ElasticPool& workers() {
    static auto* p = new ElasticPool(256);
    return *p;
}
ElasticPool& blocking() {
    static auto* p = new ElasticPool(512);
    return *p;
}

std::mutex poster_mu;
MainPoster poster;

}  // namespace

std::string note_throw(std::string_view where, std::string_view what) noexcept {
    try {
        std::string text(what);
        log::error("helper", "{} ended by an exception: {}", where, text);
        return text;
    } catch (...) {
        return {};
    }
}

void spawn(std::function<void()> task) { workers().submit(std::move(task)); }
void submit_blocking(std::function<void()> job) { blocking().submit(std::move(job)); }

void set_main_poster(MainPoster p) {
    std::lock_guard lock(poster_mu);
    poster = std::move(p);
}

void post_main(std::function<void()> fn) {
    MainPoster p;
    {
        std::lock_guard lock(poster_mu);
        p = poster;
    }
    if (p)
        p(std::move(fn));
    else
        fn();
}

}  // namespace tez::rt
