// Small text helpers shared by the parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::text {

// Removes white space at both ends: ASCII white space, the information
// separators 0x1C-0x1F and Unicode's white space characters. Input is UTF-8.
std::string_view trim(std::string_view s) noexcept;

// A decimal integer with an optional sign and optional white space around it.
// Empty when the text is anything else or the value does not fit 64 bits.
std::optional<std::int64_t> parse_decimal_int(std::string_view s) noexcept;

// True for one or more ASCII digits and nothing else.
bool all_digits(std::string_view s) noexcept;

// Unicode simple lower-case mapping of UTF-8 text (so "GRÜN" gives "grün").
std::string to_lower(std::string_view utf8);

} // namespace lumivex::text
