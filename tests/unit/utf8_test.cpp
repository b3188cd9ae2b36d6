#include "text/utf8.h"

#include <gtest/gtest.h>

namespace lumivex::text {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct Case {
    std::string bytes;
    std::string decoded;
};

// Every maximal invalid subpart becomes exactly one U+FFFD.
TEST(DecodeUtf8Lossy, ReplacesMaximalSubparts) {
    const Case cases[] = {
        // Unicode table 3-8: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Bytes that never start a sequence: one each.
        {"\xC0\xAF", R + R},
        {"\xC1\xBF", R + R},
        {"\xF5\x80\x80\x80", R + R + R + R},
        {"\xFF\xFE", R + R},
        // Overlong and out-of-range second bytes end the subpart at the lead.
        {"\xE0\x80\xAF", R + R + R},
        {"\xF0\x80\x80\xAF", R + R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        // Surrogates are not characters.
        {"\xED\xA0\x80", R + R + R},
        {"\xED\xBF\xBF", R + R + R},
        // Truncated sequences: one for the whole valid prefix.
        {"\xE1\x80", R},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98"
         "a",
         R + "a"},
        {"\xE2\x86", R},
        {"a\xC3", "a" + R},
        // Valid text passes unchanged, boundaries included.
        {"", ""},
        {"KELVARO\xC2\xB4s \xE2\x86\x92 \xE2\x80\x93 \xE2\x80\xA6 \xC2\xB7",
         "KELVARO\xC2\xB4s \xE2\x86\x92 \xE2\x80\x93 \xE2\x80\xA6 \xC2\xB7"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xEE\x80\x80", "\xEE\x80\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded);
        EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
    }
}

} // namespace
} // namespace lumivex::text
