/*
 * Text helpers built on utf8proc for decoding and case mapping. trim strips the code points that
 * is_space_codepoint accepts from both ends. parse_decimal_int trims, takes an optional sign and
 * checks the digits before converting. to_lower maps each decoded code point. Invalid bytes are
 * never rewritten: decode_at reports them as a one-byte step with -1, which is not white space and
 * which to_lower copies unchanged.
 */
#include "text/strings.h"

#include <charconv>

#include <utf8proc.h>

namespace lumivex::text {

namespace {

bool is_space_codepoint(utf8proc_int32_t cp) noexcept {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Decodes the code point that starts at `i`; its length goes to `length`.
utf8proc_int32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) noexcept {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // utf8proc_iterate returns a negative error on an invalid or cut-off sequence; the step is
    // then one byte, so every caller keeps advancing.
    length = n > 0 ? static_cast<std::size_t>(n) : 1;
    return n > 0 ? cp : -1;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
    // Precondition end > 0. It steps back over at most three continuation bytes, so on invalid
    // input the result may not start a whole sequence; trim checks that.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

} // namespace

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t length = 0;
        if (!is_space_codepoint(decode_at(s, begin, length))) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = previous_start(s, end);
        std::size_t length = 0;
        // The decoded sequence must end exactly at end, or those bytes belong to something else,
        // such as stray continuation bytes, and trimming stops. Also start < begin keeps it from
        // stepping back into text already trimmed at the front.
        if (start < begin || !is_space_codepoint(decode_at(s, start, length)) ||
            start + length != end)
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool all_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Example: " -9223372036854775808 " trims to a sign and a magnitude of INT64_MAX + 1, which gives
// INT64_MIN.
std::optional<std::int64_t> parse_decimal_int(std::string_view s) noexcept {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // This also rejects a lone sign (empty rest), a second sign and inner spaces.
    if (!all_digits(s)) return std::nullopt;
    // Parse the magnitude unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // from_chars reports result_out_of_range for magnitudes above 2^64 - 1, which becomes empty
    // here.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > max_positive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_positive + 1) return std::nullopt;
    if (magnitude == max_positive + 1) return INT64_MIN;
    // Negation cannot overflow here, since magnitude is at most INT64_MAX.
    return -static_cast<std::int64_t>(magnitude);
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t length = 0;
        utf8proc_int32_t cp = decode_at(utf8, i, length);
        if (cp < 0) {
            out.append(utf8.substr(i, length)); // not ours to repair
        } else {
            utf8proc_uint8_t buffer[4];
            // utf8proc_tolower yields one code point, so at most four bytes. A mapping may change
            // the byte length, so the reserve is only a hint.
            auto n = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
            out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        }
        i += length;
    }
    return out;
}

} // namespace lumivex::text
