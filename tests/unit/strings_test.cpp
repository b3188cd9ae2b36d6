/*
 * Table-driven tests for the text helpers: white-space trimming, strict decimal parsing, Unicode
 * lower-casing and an ASCII digit check. Each failure prints its input through PrintToString, so
 * the bytes at fault stay visible.
 */
#include "text/strings.h"

#include <gtest/gtest.h>

namespace lumivex::text {
namespace {

// trim removes ASCII control white space, including 0x1C to 0x1F, and UTF-8 encoded Unicode
// spaces, but only at the ends; inner spaces stay. Zero-width space is kept, and a lone or
// incomplete UTF-8 lead byte is kept as it is.
TEST(Trim, RemovesAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n12\n ", "12"},
        {"1 2", "1 2"},
        {"\x1c\x1f"
         "x"
         "\x0b\x0c",
         "x"},
        {"\xC2\xA0"
         "x"
         "\xE3\x80\x80",
         "x"}, // U+00A0, U+3000
        {"\xE2\x80\x83"
         "a b"
         "\xE2\x80\xA8",
         "a b"}, // U+2003, U+2028
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"}, // U+200B is not white space
        {"\xC2"
         "x",
         "\xC2"
         "x"}, // invalid bytes are kept
        {"x \xC2", "x \xC2"},
        {"\xC3\xBC ", "\xC3\xBC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << ::testing::PrintToString(c.in);
}

// One optional sign followed by decimal digits, with any trimmable white space around them
// (including U+00A0). The full int64 range is accepted, while one step past either end, fractions,
// exponents, hex and spaces inside the number all give nullopt.
TEST(ParseDecimalInt, AcceptsSignedDecimalsWithSurroundingSpaceOnly) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> out;
    };
    const Case cases[] = {
        {"12", 12},
        {" 12 ", 12},
        {"+12", 12},
        {"-12", -12},
        {"\t-0\n", 0},
        {"007", 7},
        {"\xC2\xA0"
         "5",
         5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12abc", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decimal_int(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Non-ASCII capitals such as Ü and Σ map to their lower-case forms, and a byte that is not valid
// UTF-8, such as 0xFF, passes through unchanged.
TEST(ToLower, MapsUnicodeAndKeepsInvalidBytes) {
    EXPECT_EQ(to_lower("GRÜN"), "grün");
    EXPECT_EQ(to_lower("YES"), "yes");
    EXPECT_EQ(to_lower("On"), "on");
    EXPECT_EQ(to_lower("ÄÖÜ ÉÈ Σ"), "äöü éè σ");
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\xFF"
              "b");
    EXPECT_EQ(to_lower(""), "");
}

// The empty string is false, and only 0 to 9 count, so a sign or a non-ASCII digit fails.
TEST(AllDigits, OnlyAsciiDigits) {
    EXPECT_TRUE(all_digits("0123456789"));
    EXPECT_FALSE(all_digits(""));
    EXPECT_FALSE(all_digits("12a"));
    EXPECT_FALSE(all_digits("-1"));
    EXPECT_FALSE(all_digits("\xD9\xA1")); // ARABIC-INDIC DIGIT ONE
}

} // namespace
} // namespace lumivex::text
