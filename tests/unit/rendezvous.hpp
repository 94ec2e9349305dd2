#pragma once
// A meeting point for tasks that must run at the same time: each arrival waits
// (up to a generous limit) until all have arrived, so tasks that the pool runs
// one after another time out instead of hanging.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tez::test {

class Rendezvous {
public:
    explicit Rendezvous(std::size_t parties) : parties_(parties) {}

    // True when every party arrived within `limit`.
    bool arrive_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_);
        if (++arrived_ >= parties_) cv_.notify_all();
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= parties_; });
    }

    std::size_t arrived() {
        std::lock_guard lock(m_);
        return arrived_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const std::size_t parties_;
    std::size_t arrived_ = 0;
};

}  // namespace tez::test
