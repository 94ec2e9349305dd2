#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/log.hpp"
#include "test_dirs.hpp"

namespace fs = std::filesystem;
using tez::log::Level;

TEST(LogLine, FormatsTimestampLevelTargetAndMessage) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 4;
    t.tm_hour = 8;
    t.tm_min = 1;
    t.tm_sec = 3;
    EXPECT_EQ(tez::log::format_line(t, Level::Info, "helper", "TEZ Helper started"),
              "[2026-12-04][08:01:03][INFO][helper] TEZ Helper started");
    EXPECT_EQ(tez::log::format_line(t, Level::Warn, "webview:App.vue", "a\nb\nc"),
              "[2026-12-04][08:01:03][WARN][webview:App.vue] a\nb\nc");
}

TEST(LogLine, LevelNumbersBothWays) {
    struct Case { long long n; Level l; const char* name; };
    for (auto c : {Case{1, Level::Trace, "TRACE"}, Case{2, Level::Debug, "DEBUG"}, Case{3, Level::Info, "INFO"},
                   Case{4, Level::Warn, "WARN"}, Case{5, Level::Error, "ERROR"}}) {
        EXPECT_EQ(tez::log::from_log_level(c.n), c.l);
        EXPECT_EQ(tez::log::to_log_level(c.l), c.n);
        EXPECT_STREQ(tez::log::level_name(c.l), c.name);
    }
    EXPECT_FALSE(tez::log::from_log_level(0));
    EXPECT_FALSE(tez::log::from_log_level(6));
    EXPECT_TRUE(tez::log::enabled(Level::Debug));
    EXPECT_FALSE(tez::log::enabled(Level::Trace));
}

class RotatingFileTest : public ::testing::Test {
protected:
    tez::test::TempDir dir;
    fs::path file() const { return dir.path() / "helper.log"; }
    void prefill(std::size_t n) { std::ofstream(file(), std::ios::binary) << std::string(n, 'x'); }
};

TEST_F(RotatingFileTest, FileAtTheLimitIsBegunAnewAtOpen) {
    prefill(100);
    tez::log::RotatingFile f;
    ASSERT_TRUE(f.open(file(), 100).ok());
    EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(RotatingFileTest, FileBelowTheLimitIsAppendedUntilAWriteWouldPassIt) {
    prefill(99);
    tez::log::RotatingFile f;
    ASSERT_TRUE(f.open(file(), 100).ok());
    EXPECT_EQ(fs::file_size(file()), 99u);
    f.write("y");  // exactly 100: still fits
    EXPECT_EQ(fs::file_size(file()), 100u);
    f.write("z");  // would pass the limit: new file
    EXPECT_EQ(fs::file_size(file()), 1u);
}

TEST_F(RotatingFileTest, OversizedRecordGoesWholeIntoAnEmptyFileAndTheNextStartsAnew) {
    tez::log::RotatingFile f;
    ASSERT_TRUE(f.open(file(), 10).ok());
    f.write(std::string(25, 'a'));
    EXPECT_EQ(fs::file_size(file()), 25u);
    f.write("bb");
    EXPECT_EQ(fs::file_size(file()), 2u);
}

TEST_F(RotatingFileTest, NeverGrowsPastTheLimitThroughManyWrites) {
    tez::log::RotatingFile f;
    ASSERT_TRUE(f.open(file(), 1000).ok());
    for (int i = 0; i < 500; ++i) {
        f.write(std::string(1 + i % 37, 'q') + "\n");
        ASSERT_LE(fs::file_size(file()), 1000u);
        ASSERT_EQ(fs::file_size(file()), f.size());
    }
}
