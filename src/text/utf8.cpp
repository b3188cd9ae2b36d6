#include "text/utf8.h"

namespace lumivex::text {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Lead {
    int continuation = -1; // number of continuation bytes, -1 for an invalid lead
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
};

constexpr Lead classify(unsigned char b) noexcept {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F}; // no surrogates
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F}; // nothing beyond U+10FFFF
    return {};
}

// Length of the well-formed sequence at `i`, or the negated length of the
// maximal invalid subpart to replace with one U+FFFD.
long scan(std::string_view s, std::size_t i) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    Lead lead = classify(b);
    if (lead.continuation < 0) return -1;
    for (int j = 1; j <= lead.continuation; ++j) {
        if (i + j >= s.size()) return -j;
        auto c = static_cast<unsigned char>(s[i + j]);
        unsigned char low = j == 1 ? lead.low : 0x80;
        unsigned char high = j == 1 ? lead.high : 0xBF;
        if (c < low || c > high) return -j;
    }
    return lead.continuation + 1;
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        long n = scan(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(REPLACEMENT);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        long n = scan(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace lumivex::text
