#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "log_capture.hpp"
#include "perf/perf.hpp"

using namespace std::chrono_literals;

TEST(PerfLines, StepAndEndLinesReadExactlyAsFormatted) {
    tez::test::LogCapture cap;
    tez::PerfTimer t("zip");
    // Marks ahead of the clock make every duration zero, so the text is exact.
    t.start = t.last = tez::PerfTimer::Clock::now() + 1h;
    tez::perf_log_step(t, "start", "url=https://a.example/x dest=/d");
    tez::perf_log_total(t, "complete", "files=3 bytes=42");
    t.last = t.start;  // the first step moved the mark to now
    tez::perf_log_step(t, "odd {} text", "");

    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].target, "helper::perf");
    EXPECT_EQ(lines[0].text, "[perf:zip] start +0ms (total +0ms) (url=https://a.example/x dest=/d)");
    EXPECT_EQ(lines[0].level, 2);  // debug
    EXPECT_NE(lines[0].whole.find("[DEBUG][helper::perf] [perf:zip] start"), std::string::npos);
    EXPECT_EQ(lines[1].text, "[perf:zip] complete total 0ms (files=3 bytes=42)");
    EXPECT_EQ(lines[1].level, 3);  // info
    EXPECT_NE(lines[1].whole.find("[INFO][helper::perf] "), std::string::npos);
    EXPECT_EQ(lines[2].text, "[perf:zip] odd {} text +0ms (total +0ms) ()");
}

TEST(PerfLines, StepCountsFromTheLastMarkAndTotalFromTheStart) {
    // Marks far apart in the past, so each figure shows which mark it counts
    // from whatever the machine's load: step from the last mark (which the
    // step then moves), total from the start (which nothing moves).
    tez::test::LogCapture cap;
    tez::PerfTimer t("download");
    const auto now = tez::PerfTimer::Clock::now();
    t.start = now - 1000s;
    t.last = now - 100s;
    tez::perf_log_step(t, "headers received", "status=200 OK");
    tez::perf_log_step(t, "body", "");
    tez::perf_log_total(t, "complete", "bytes=1 filename=a.docx");
    tez::perf_log_step(t, "after", "");

    const auto lines = cap.messages("helper::perf");
    ASSERT_EQ(lines.size(), 4u);
    const std::regex step(R"(\[perf:download\] [a-z ]+ \+(\d+)ms \(total \+(\d+)ms\) \(.*\))");
    const std::regex total(R"(\[perf:download\] complete total (\d+)ms \(bytes=1 filename=a\.docx\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, step)) << lines[0];
    EXPECT_GE(std::stoull(m[1]), 100'000u);
    EXPECT_LT(std::stoull(m[1]), 1'000'000u);
    EXPECT_GE(std::stoull(m[2]), 1'000'000u);
    for (int i : {1, 3}) {
        ASSERT_TRUE(std::regex_match(lines[i], m, step)) << lines[i];
        EXPECT_LT(std::stoull(m[1]), 100'000u) << "the step before moved the mark";
        EXPECT_GE(std::stoull(m[2]), 1'000'000u);
    }
    ASSERT_TRUE(std::regex_match(lines[2], m, total)) << lines[2];
    EXPECT_GE(std::stoull(m[1]), 1'000'000u);
}

TEST(PerfLines, MillisAreTruncatedAndNeverNegative) {
    using namespace std::chrono;
    EXPECT_EQ(tez::perf_millis(microseconds(1999)), 1u);
    EXPECT_EQ(tez::perf_millis(nanoseconds(999'999)), 0u);
    EXPECT_EQ(tez::perf_millis(-seconds(3)), 0u);
    EXPECT_EQ(tez::perf_millis(seconds(90)), 90'000u);
    EXPECT_EQ(tez::perf_millis(seconds(3) + nanoseconds(2'999'999)), 3002u);
}
