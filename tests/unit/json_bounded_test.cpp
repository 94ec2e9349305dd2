// JSON from outside the process is read under one nesting bound.
#include <gtest/gtest.h>

#include <string>

#include "util/json_text.hpp"

namespace {

using tez::json_text::kMaxDepth;
using tez::json_text::parse_bounded;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonBounded, ParsesUpToTheBoundAndRefusesOneLevelMore) {
    auto at = parse_bounded(nested(kMaxDepth));
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_TRUE(at->is_array());

    auto over = parse_bounded(nested(kMaxDepth + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "nesting deeper than 512 levels");

    // Objects count as arrays do, and depth is counted along one branch, not in total.
    std::string objects;
    for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    EXPECT_FALSE(parse_bounded(objects).ok());
    std::string wide = "[";
    for (int i = 0; i < 2000; ++i) wide += std::string(i ? "," : "") + nested(10);
    EXPECT_TRUE(parse_bounded(wide + "]").ok());
}

TEST(JsonBounded, AHostileDepthIsRefusedWithoutCrashing) {
    // A few hundred thousand levels took the host down when the tree was built and walked.
    std::string keys;
    for (int i = 0; i < 300'000; ++i) keys += "{\"k\":";
    for (const auto& text : {nested(400'000), std::string(300'000, '[') + "1", keys}) {
        auto r = parse_bounded(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "nesting deeper than 512 levels");
    }
}

TEST(JsonBounded, KeepsValuesOrderAndReportsMalformedText) {
    auto r = parse_bounded(R"({"z": 1, "a": [true, null, "x\u0000y"], "m": 1.5})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), R"({"z":1,"a":[true,null,"x\u0000y"],"m":1.5})");
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parse_bounded("[\"" + std::string(1000, '[') + "\"]").ok());

    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
        auto e = parse_bounded(bad);
        ASSERT_FALSE(e.ok()) << bad;
        EXPECT_EQ(e.error().find("[json.exception"), std::string::npos) << e.error();
        EXPECT_NE(e.error().find("parse error"), std::string::npos) << e.error();
    }
}

}  // namespace
