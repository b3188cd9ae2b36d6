// Request bodies of the control routes: Content-Length, JSON first, then form pairs.
#include <gtest/gtest.h>

#include "config/config.h"
#include "web/request_body.h"

namespace lumivex::web {
namespace {

using json = nlohmann::ordered_json;

TEST(ContentLength, OnlyPlainDecimalDigitsAreALength) {
    struct Case {
        const char* text;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"17", 17},
        {"007", 7},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"5x", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_content_length(c.text), c.expected) << c.text;
}

TEST(FormDecoding, FollowsTheUrlEncodedRules) {
    struct Case {
        const char* text;
        json expected;
    };
    const Case cases[] = {
        {"me_index=2", {{"me_index", "2"}}},
        {"cam=5&x=1", {{"cam", "5"}, {"x", "1"}}},
        {"hello", json::object()},                   // no "=": dropped
        {"a=&b", json::object()},                    // empty value, no "="
        {"a=1&a=2&b=3", {{"a", "2"}, {"b", "3"}}},   // last value wins, first place kept
        {"n+a=x+y", {{"n a", "x y"}}},               // "+" is a blank
        {"a=%2B%26%3D", {{"a", "+&="}}},             // escapes are literal bytes
        {"a=1=2", {{"a", "1=2"}}},                   // split at the first "="
        {"g=GR%C3%9CN", {{"g", "GRÜN"}}},            // UTF-8 from escapes
        {"g=gr%FCn", {{"g", "gr\xEF\xBF\xBDn"}}},    // invalid byte becomes U+FFFD
        {"g=%E2%86", {{"g", "\xEF\xBF\xBD"}}},       // truncated sequence: one U+FFFD
        {"a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}}, // malformed escapes stay as text
        {"=x", {{"", "x"}}},                         // an empty name is still a name
        {"&&a=1&", {{"a", "1"}}},
        {"a=→", {{"a", "→"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_form(c.text), c.expected) << c.text;
}

TEST(BodyDecoding, JsonFirstThenFormThenEmptyRecord) {
    EXPECT_EQ(decode_body(""), json::object());
    EXPECT_EQ(decode_body(R"({"cam": 5, "x": [1]})"), (json{{"cam", 5}, {"x", {1}}}));
    EXPECT_EQ(decode_body("cam=5"), (json{{"cam", "5"}}));
    EXPECT_EQ(decode_body("hello"), json::object());
    // JSON that is no record stays what it is; the routes that read fields refuse it.
    EXPECT_EQ(decode_body("[1,2]"), json::array({1, 2}));
    EXPECT_EQ(decode_body("7"), json(7));
}

TEST(BodyDecoding, InvalidUtf8IsABadRequest) {
    EXPECT_THROW(decode_body("cam=\xFF"), BadRequest);
    EXPECT_THROW(decode_body("{\"a\": \"\xC3\"}"), BadRequest);
    EXPECT_NO_THROW(decode_body("cam=%FF")); // escaped bytes are decoded leniently
}

// Deep nesting is refused before the form pairs are tried: no fallback reads
// "cam=5" out of such a body.
TEST(BodyDecoding, NestingBeyondTheBoundIsABadRequest) {
    const std::string deep(MAX_JSON_DEPTH + 1, '[');
    for (const std::string& body :
         {"{\"x\": " + deep + std::string(deep.size(), ']') + "}", deep, "cam=5&x=" + deep})
        EXPECT_THROW(decode_body(body), BadRequest) << body.substr(0, 12);
    EXPECT_EQ(decode_body("cam=5&x=" + deep.substr(1)),
              (json{{"cam", "5"}, {"x", deep.substr(1)}}));
}

} // namespace
} // namespace lumivex::web
