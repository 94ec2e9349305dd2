#include <gtest/gtest.h>

#include <chrono>

#include "commands/command_error.hpp"
#include "perf/perf.hpp"

using tez::ErrorCode;

TEST(CommandError, TextIsNameTwoColonsAndMessageUnchanged) {
    struct Case { ErrorCode code; const char* msg; const char* want; };
    for (auto c : {Case{ErrorCode::FILE_NOT_FOUND, "no content", "FILE_NOT_FOUND::no content"},
                   Case{ErrorCode::AUTH_MISSING, "HTTP 401: a::b: c", "AUTH_MISSING::HTTP 401: a::b: c"},
                   Case{ErrorCode::KEYCHAIN_FAILED, "", "KEYCHAIN_FAILED::"},
                   Case{ErrorCode::ZIP_EXTRACT_FAILED, "entry 3: Größe ✓", "ZIP_EXTRACT_FAILED::entry 3: Größe ✓"},
                   Case{ErrorCode::DOWNLOAD_FAILED, " x ", "DOWNLOAD_FAILED:: x "},
                   Case{ErrorCode::UPLOAD_FAILED, "u", "UPLOAD_FAILED::u"},
                   Case{ErrorCode::NETWORK_ERROR, "n", "NETWORK_ERROR::n"}}) {
        EXPECT_EQ(tez::command_error_to_string(tez::command_error_text(c.code, c.msg)), c.want);
    }
}

TEST(PerfTimer, MillisecondsTruncateAndNeverGoNegative) {
    using namespace std::chrono;
    EXPECT_EQ(tez::perf_millis(microseconds(999)), 0u);
    EXPECT_EQ(tez::perf_millis(microseconds(1900)), 1u);
    EXPECT_EQ(tez::perf_millis(seconds(3) + nanoseconds(2'999'999)), 3002u);
    EXPECT_EQ(tez::perf_millis(-milliseconds(5)), 0u);
}

TEST(PerfTimer, StepMovesTheMarkAndTotalDoesNot) {
    tez::PerfTimer t("zip");
    EXPECT_EQ(t.start, t.last);
    tez::perf_log_step(t, "start", "url=x");
    const auto mark = t.last;
    EXPECT_GE(mark, t.start);
    tez::perf_log_total(t, "complete", "files=1 bytes=2");
    EXPECT_EQ(t.last, mark);
}
