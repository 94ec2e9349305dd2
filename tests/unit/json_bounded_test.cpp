// JSON from outside the process is read under one nesting bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_text.hpp"

namespace {

using tez::json_text::kMaxDepth;
using tez::json_text::parse_bounded;
using Json = nlohmann::ordered_json;

// Puts all opening characters first and then as many closing ones, so nested(3) gives "[[[]]]":
// the innermost array is empty and the depth equals the argument.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonBounded, ParsesUpToTheBoundAndRefusesOneLevelMore) {
    // Exactly at the bound: 512 brackets pass here, and the 513 further down are refused with the
    // bound named in the message.
    auto at = parse_bounded(nested(kMaxDepth));
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_TRUE(at->is_array());

    auto over = parse_bounded(nested(kMaxDepth + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "nesting deeper than 512 levels");

    // Objects count as arrays do, and depth is counted along one branch, not in total.
    std::string objects;
    // The loop runs while i <= kMaxDepth, so it opens kMaxDepth + 1 objects, one past the bound.
    // The closing braces below match that count, which leaves depth as the only ground for
    // refusal.
    for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    EXPECT_FALSE(parse_bounded(objects).ok());
    std::string wide = "[";
    // 2000 siblings of ten levels hold 20,000 opening brackets in total, but one branch is only 11
    // deep with the outer array. A counter that did not go down at each closing bracket would
    // refuse this text.
    for (int i = 0; i < 2000; ++i) wide += std::string(i ? "," : "") + nested(10);
    EXPECT_TRUE(parse_bounded(wide + "]").ok());
}

TEST(JsonBounded, AHostileDepthIsRefusedWithoutCrashing) {
    // A few hundred thousand levels took the host down when the tree was built and walked.
    std::string keys;
    for (int i = 0; i < 300'000; ++i) keys += "{\"k\":";
    // The last two texts also break off before their brackets close. Expecting the depth message
    // for them shows that the bound is reported ahead of the syntax error waiting at the end.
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

    // In turn: no text, an unclosed object, a trailing comma, text after a complete value, and a
    // literal cut short.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
        auto e = parse_bounded(bad);
        ASSERT_FALSE(e.ok()) << bad;
        // The library's messages begin with a bracketed exception name. That prefix must be gone
        // from the error, while the "parse error" wording after it must remain.
        EXPECT_EQ(e.error().find("[json.exception"), std::string::npos) << e.error();
        EXPECT_NE(e.error().find("parse error"), std::string::npos) << e.error();
    }
}

// Large texts take another reader first; what it answers must be the library's
// own reading, to the type of every number and the text of every error.
void expect_same_tree(const Json& got, const Json& want, const std::string& where) {
    // The type is compared by itself because the library's == treats a signed 5, an unsigned 5 and
    // 5.0 as equal.
    ASSERT_EQ(got.type(), want.type()) << where << ": " << got.dump() << " against " << want.dump();
    if (got.is_structured()) {
        // The loop below tests only want's end, so unequal sizes have to stop here or g could run
        // past its own.
        ASSERT_EQ(got.size(), want.size()) << where;
        auto g = got.begin();
        for (auto w = want.begin(); w != want.end(); ++w, ++g) {
            if (got.is_object()) {
                ASSERT_EQ(g.key(), w.key()) << where;
            }
            // A fatal failure inside the recursion returns from that level only. The siblings are
            // still compared, so one run can report several differences.
            expect_same_tree(*g, *w, where);
        }
    } else {
        // Dumped text tells -0.0 from 0.0, which compare equal as numbers.
        EXPECT_EQ(got.dump(), want.dump()) << where;
    }
}

TEST(JsonBounded, LargeTextsReadAsTheLibraryReadsThem) {
    // A string of 71,680 characters makes each text large while adding no nesting.
    const std::string pad = "\"" + std::string(70 * 1024, 'p') + "\"";
    // Each body is a run of object members without the braces, so it can stand on either side of
    // the pad. Raw literals keep JSON escapes as escapes; the ordinary ones put real newlines,
    // tabs and invalid UTF-8 bytes into the text.
    const std::vector<std::string> bodies = {
        R"("z": 1, "a": [true, false, null, "x\u0000y\n\t\"\\\/"], "m": 1.5)",
        R"("n": [0, -1, 5, -0, -0.0, 0.0, 1E2, 0.1, 1e-7, 9223372036854775807, 9223372036854775808])",
        R"("n": [-0, 1, -0e1, -0.5, "-0"])",
        R"("n": [18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 1e400])",
        R"("s": ["\u00e9", "é", "\ud83d\ude00", "😀", "\u2028"])",
        R"("a": 1, "b": 2, "a": 3)",
        R"("nested": {"x": [[[{"y": {}}]]], "e": [], "o": {}})",
        // Refused by the library: each must fail with its text.
        R"("s": "\ud800")",
        R"("s": "\udc00x")",
        R"("s": "\ud800\u0041")",
        "\"s\": \"a\nb\"",
        "\"s\": \"a\tb\"",
        "\"s\": \"\xff\"",
        "\"s\": \"\xed\xa0\x80\"",
        R"("n": 01)",
        R"("n": 1.)",
        R"("n": .5)",
        R"("x": tru)",
        R"("x": [1, 2,])",
        R"("x": "unterminated)",
        // Laid out with newlines: read by the library alone.
        "\"x\":\n  [1,\n   2]\r\n",
    };
    std::vector<std::string> texts;
    // The side matters for errors. With "unterminated" in front, the string ends at the quote that
    // opens "pad" and the error follows there; placed last, it runs to the end of the text.
    for (const auto& b : bodies) {
        texts.push_back("{" + b + ", \"pad\": " + pad + "}");
        texts.push_back("{\"pad\": " + pad + ", " + b + "}");
    }
    texts.push_back(pad);
    texts.push_back("\xef\xbb\xbf[" + pad + "]");
    // The NUL is added as a one-character std::string, since a C string literal joined with +
    // would end at it.
    texts.push_back("[" + pad + ", \"a" + std::string(1, '\0') + "b\"]");
    texts.push_back("[" + pad + "]" + std::string(1, '\0'));
    texts.push_back("[" + pad + "] trailing");
    // The outer array adds one level, so this text is exactly 512 deep and the next one 513. The
    // last is 513 deep and also has text after its value, so it breaks both rules.
    texts.push_back("[" + pad + ", " + nested(kMaxDepth - 1) + "]");
    texts.push_back("[" + pad + ", " + nested(kMaxDepth) + "]");
    texts.push_back(nested(kMaxDepth + 1) + " " + pad);

    for (const auto& text : texts) {
        const std::string where = text.size() > 200 ? text.substr(0, 60) + "..." + text.substr(text.size() - 60) : text;
        auto got = parse_bounded(text);
        Json want;
        std::string want_error;
        try {
            want = Json::parse(text);
        } catch (const Json::exception& e) {
            want_error = e.what();
            // Cuts the library's bracketed prefix up to and including "] ", leaving the form in
            // which parse_bounded reports the same error.
            want_error.erase(0, want_error.find("] ") + 2);
        }
        // The library has no such bound, so a text it accepts may still be refused here for its
        // depth.
        if (want_error.empty() && !got.ok() && got.error() == "nesting deeper than 512 levels") continue;
        if (!want_error.empty()) {
            ASSERT_FALSE(got.ok()) << where << " read as " << got->dump().substr(0, 80);
            // A text can be both too deep and malformed, and then either error is accepted.
            // Otherwise the wording must match the library's exactly.
            if (got.error() != "nesting deeper than 512 levels") {
                EXPECT_EQ(got.error(), want_error) << where;
            }
            continue;
        }
        ASSERT_TRUE(got.ok()) << where << ": " << got.error();
        expect_same_tree(*got, want, where);
    }
    // The depth bound holds for large texts too.
    auto deep = parse_bounded("[" + pad + ", " + nested(kMaxDepth) + "]");
    // The loop above lets a depth refusal pass for any text, so the bound itself is pinned here:
    // 513 levels fail and 512 succeed.
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "nesting deeper than 512 levels");
    EXPECT_TRUE(parse_bounded("[" + pad + ", " + nested(kMaxDepth - 1) + "]").ok());
}

// A refused value is named by its JSON type and, for a scalar, its text.
TEST(JsonText, InvalidTypeNamesTheKindAndTextOfTheValue) {
    struct Case { Json v; const char* want; };
    // The floating point rows fix plain decimal notation: 1e-7 is written out as 0.0000001, and
    // 2.0 keeps its ".0" so that it cannot be taken for an integer. The largest unsigned 64-bit
    // value must not turn negative.
    for (const auto& c : {Case{Json(nullptr), "invalid type: null, expected a string"},
                          Case{Json(5), "invalid type: integer `5`, expected a string"},
                          Case{Json(-5), "invalid type: integer `-5`, expected a string"},
                          Case{Json(18446744073709551615ull), "invalid type: integer `18446744073709551615`, expected a string"},
                          Case{Json(1.5), "invalid type: floating point `1.5`, expected a string"},
                          Case{Json(2.0), "invalid type: floating point `2.0`, expected a string"},
                          Case{Json(-0.25), "invalid type: floating point `-0.25`, expected a string"},
                          Case{Json(1e20), "invalid type: floating point `100000000000000000000.0`, expected a string"},
                          Case{Json(1e-7), "invalid type: floating point `0.0000001`, expected a string"},
                          Case{Json(123.456), "invalid type: floating point `123.456`, expected a string"},
                          Case{Json(true), "invalid type: boolean `true`, expected a string"},
                          Case{Json(false), "invalid type: boolean `false`, expected a string"},
                          Case{Json::array({1}), "invalid type: sequence, expected a string"},
                          Case{Json::object(), "invalid type: map, expected a string"}}) {
        EXPECT_EQ(tez::json_text::invalid_type(c.v, "a string"), c.want) << c.v.dump();
    }
    // A string is shown in its JSON form, so the quote inside it comes out escaped.
    EXPECT_EQ(tez::json_text::unexpected(Json("a\"b")), "string \"a\\\"b\"");
}

}  // namespace
