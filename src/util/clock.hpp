#pragma once
// The monotonic time that limits and deadlines are measured on. Code that
// enforces a limit takes a Clock: the program's is the steady clock, a test's
// a ManualClock it moves on by hand, so no test waits out a real limit.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace tez {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // The steady clock.
    Clock() = default;
    explicit Clock(std::function<time_point()> now) : now_(std::move(now)) {}

    [[nodiscard]] time_point now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

private:
    std::function<time_point()> now_;
};

// Stands still until advanced. Copies of its clock() share its time and may be
// read from any thread.
class ManualClock {
public:
    explicit ManualClock(Clock::time_point start = std::chrono::steady_clock::now())
        : ticks_(std::make_shared<std::atomic<Clock::duration::rep>>(start.time_since_epoch().count())) {}

    void advance(Clock::duration d) { ticks_->fetch_add(d.count()); }

    [[nodiscard]] Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_->load())); }

    [[nodiscard]] Clock clock() const {
        return Clock([ticks = ticks_] { return Clock::time_point(Clock::duration(ticks->load())); });
    }

private:
    std::shared_ptr<std::atomic<Clock::duration::rep>> ticks_;
};

}  // namespace tez
