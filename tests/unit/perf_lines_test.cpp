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
    tez::test::LogCapture cap;
    tez::PerfTimer t("download");
    const auto now = tez::PerfTimer::Clock::now();
    t.start = now - 5s;
    t.last = now + 1h;  // the last mark in the future: the step part is zero
    tez::perf_log_step(t, "headers received", "status=200 OK");
    tez::perf_log_total(t, "complete", "bytes=1 filename=a.docx");

    const auto lines = cap.messages("helper::perf");
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex(R"(\[perf:download\] headers received \+0ms \(total \+(\d+)ms\) \(status=200 OK\))")))
        << lines[0];
    EXPECT_GE(std::stoull(m[1]), 5000u);
    ASSERT_TRUE(std::regex_match(lines[1], m,
                                 std::regex(R"(\[perf:download\] complete total (\d+)ms \(bytes=1 filename=a\.docx\))")))
        << lines[1];
    EXPECT_GE(std::stoull(m[1]), 5000u);
}
