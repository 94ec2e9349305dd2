#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "log/page_record.hpp"

using json = nlohmann::ordered_json;

namespace {

struct Captured {
    std::string line;
    int level;
};

// Collects what the page sink receives while it lives.
class PageSinkCapture {
public:
    PageSinkCapture() {
        tez::log::set_page_sink([this](const std::string& line, int level) {
            std::lock_guard lock(mu_);
            got_.push_back({line, level});
        });
    }
    ~PageSinkCapture() { tez::log::set_page_sink(nullptr); }
    std::vector<Captured> take() {
        std::lock_guard lock(mu_);
        return std::exchange(got_, {});
    }

private:
    std::mutex mu_;
    std::vector<Captured> got_;
};

}  // namespace

TEST(PageRecord, LevelsAndTargets) {
    PageSinkCapture cap;
    struct Case { json args; const char* want_suffix; int want_level; };
    const Case cases[] = {
        {{{"level", 5}, {"message", "boom"}, {"location", "handle@tez://localhost/assets/index-x.js:1:20"}},
         "[ERROR][webview:handle@tez://localhost/assets/index-x.js:1:20] boom", 5},
        {{{"level", 4}, {"message", "careful"}}, "[WARN][webview] careful", 4},
        {{{"level", 3}, {"message", "done"}, {"location", ""}}, "[INFO][webview] done", 3},
        {{{"level", 2}, {"message", "detail"}, {"location", nullptr}}, "[DEBUG][webview] detail", 2},
        // The command's further fields never show.
        {{{"level", 3}, {"message", "kv"}, {"file", "a.ts"}, {"line", 7}, {"keyValues", {{"k", "v"}}}},
         "[INFO][webview] kv", 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(tez::log::write_page_record(c.args).ok()) << c.args.dump();
        auto got = cap.take();
        ASSERT_EQ(got.size(), 1u) << c.args.dump();
        EXPECT_TRUE(got[0].line.size() >= std::strlen(c.want_suffix) &&
                    got[0].line.compare(got[0].line.size() - std::strlen(c.want_suffix), std::string::npos,
                                        c.want_suffix) == 0)
            << got[0].line;
        EXPECT_EQ(got[0].level, c.want_level);
    }
}

TEST(PageRecord, TraceIsDroppedAndBadArgumentsRefused) {
    PageSinkCapture cap;
    EXPECT_TRUE(tez::log::write_page_record({{"level", 1}, {"message", "trace"}}).ok());
    EXPECT_TRUE(cap.take().empty());

    for (const json& bad : {json{{"message", "x"}}, json{{"level", 0}, {"message", "x"}},
                            json{{"level", 6}, {"message", "x"}}, json{{"level", "3"}, {"message", "x"}},
                            json{{"level", 3}}, json{{"level", 3}, {"message", 5}}, json::array()}) {
        auto r = tez::log::write_page_record(bad);
        EXPECT_FALSE(r.ok()) << bad.dump();
    }
    EXPECT_TRUE(cap.take().empty());
}

TEST(PageRecord, MultiLineMessageKeepsOnePrefix) {
    PageSinkCapture cap;
    ASSERT_TRUE(tez::log::write_page_record({{"level", 3}, {"message", "one\ntwo\nthree"}, {"location", "f@x:1:1"}}).ok());
    auto got = cap.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].line.find("[INFO][webview:f@x:1:1] one\ntwo\nthree"), std::string::npos);
}
