#include "perf/perf.hpp"

#include "log/log.hpp"

namespace tez {

unsigned long long perf_millis(PerfTimer::Clock::duration d) {
    if (d.count() < 0) return 0;
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void perf_log_step(PerfTimer& t, std::string_view step, std::string detail) {
    const auto now = PerfTimer::Clock::now();
    const auto since_last = perf_millis(now - t.last);
    const auto since_start = perf_millis(now - t.start);
    t.last = now;
    log::debug("helper::perf", "[perf:{}] {} +{}ms (total +{}ms) ({})", t.label, step, since_last, since_start, detail);
}

void perf_log_total(const PerfTimer& t, std::string_view step, std::string detail) {
    const auto total = perf_millis(PerfTimer::Clock::now() - t.start);
    log::info("helper::perf", "[perf:{}] {} total {}ms ({})", t.label, step, total, detail);
}

}  // namespace tez
