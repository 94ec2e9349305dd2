#pragma once
// Timing lines of the transfer commands, under the target "helper::perf".
#include <chrono>
#include <string>
#include <string_view>

namespace tez {

struct PerfTimer {
    explicit PerfTimer(const char* label_) : label(label_), start(Clock::now()), last(start) {}
    using Clock = std::chrono::steady_clock;
    const char* label;
    Clock::time_point start;
    Clock::time_point last;
};

// "[perf:{}] {} +{}ms (total +{}ms) ({})" at debug; moves the step mark even when debug is filtered.
void perf_log_step(PerfTimer& t, std::string_view step, std::string detail);
// "[perf:{}] {} total {}ms ({})" at info; does not move the mark.
void perf_log_total(const PerfTimer& t, std::string_view step, std::string detail);

// Whole milliseconds, truncated; zero when negative.
[[nodiscard]] unsigned long long perf_millis(PerfTimer::Clock::duration d);

}  // namespace tez
