/*
 * Builds the bytes of TSL 3.1 and 5.0 display messages from a Display and keeps no state. The text
 * is decoded into code points once. For 3.1 it is narrowed to 16 Latin-1 characters. For 5.0 it is
 * written as single bytes or as UTF-16LE. A 5.0 message can then be wrapped for TCP with a DLE/STX
 * start and every DLE doubled.
 */
#include "outputs/tsl/tsl_packets.h"

#include <vector>

#include "text/utf8.h"

namespace lumivex::tsl {

namespace {

constexpr char DLE = '\xFE';
constexpr char STX = '\x02';
constexpr unsigned BRIGHTNESS_FULL = 3;

// The code points of a text; invalid UTF-8 counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view utf8) {
    const std::string valid = text::decode_utf8_lossy(utf8);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        // The lead byte gives the sequence length, and the continuation bytes are taken as present
        // after decode_utf8_lossy; for example 0xE2 gives 3 bytes and keeps its low four bits.
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t j = 1; j < n; ++j)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + j]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Control characters would move a display's cursor or blank it.
bool is_control(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Little-endian: 0x1234 is written as 0x34 and then 0x12.
void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Red on program, green on preview, amber on both.
unsigned v50_colour(const Display& d) noexcept {
    return (d.program ? 1u : 0u) | (d.preview ? 2u : 0u);
}

} // namespace

std::string v31_text(std::string_view utf8) {
    std::string out;
    for (char32_t cp : code_points(utf8)) {
        // The check comes before appending, so at most 16 characters are taken and the rest of a
        // long name is dropped.
        if (out.size() == V31_TEXT_LENGTH)
            break;
        out += cp > 0xFF || is_control(cp) ? '?' : static_cast<char>(cp);
    }
    out.resize(V31_TEXT_LENGTH, ' ');
    return out;
}

std::string v31_packet(const Display& display) {
    std::string out;
    // The top bit marks the address byte, and the 0x7F mask keeps it within 0..127, so keeping the
    // address within range is left to the caller.
    out += static_cast<char>(0x80 | (display.address & 0x7F));
    out += static_cast<char>((display.program ? 0x01 : 0) | (display.preview ? 0x02 : 0) |
                             (BRIGHTNESS_FULL << 4));
    out += v31_text(display.text);
    return out;
}

std::string v50_packet(const Display& display, std::uint16_t screen) {
    std::vector<char32_t> text;
    bool unicode = false;
    for (char32_t cp : code_points(display.text)) {
        if (is_control(cp))
            cp = U'?';
        // A single character above 0x7E switches the whole text to UTF-16LE.
        unicode |= cp > 0x7E;
        text.push_back(cp);
    }
    std::string body;
    if (unicode) {
        for (char32_t cp : text) {
            if (cp >= 0x10000) { // a surrogate pair
                const char32_t v = cp - 0x10000;
                // For example, U+1F600 gives v = 0xF600 and is written as 0xD83D and then 0xDE00.
                put16(body, 0xD800 + (v >> 10));
                put16(body, 0xDC00 + (v & 0x3FF));
            } else {
                put16(body, cp);
            }
        }
    } else {
        for (char32_t cp : text)
            body += static_cast<char>(cp);
    }
    // The colour takes bits 0-1, 2-3 and 4-5, and brightness takes bits 6-7, so program with
    // preview (colour 3) gives a control value of 0xFF.
    const unsigned colour = v50_colour(display);
    // Right-hand lamp, text and left-hand lamp all show the camera's state.
    const unsigned control = colour | (colour << 2) | (colour << 4) | (BRIGHTNESS_FULL << 6);

    std::string out;
    put16(out, 0); // the byte count, written last
    out += '\0';   // version 0
    out += static_cast<char>(unicode ? 0x01 : 0x00);
    put16(out, screen);
    put16(out, static_cast<unsigned>(display.address));
    put16(out, control);
    put16(out, static_cast<unsigned>(body.size()));
    out += body;
    // The count leaves out its own two bytes: a 4-character ASCII text makes a 16-byte message
    // whose count is 14.
    const auto count = static_cast<unsigned>(out.size() - 2);
    out[0] = static_cast<char>(count & 0xFF);
    out[1] = static_cast<char>((count >> 8) & 0xFF);
    return out;
}

std::string v50_tcp_frame(std::string_view packet) {
    std::string out{DLE, STX};
    for (char c : packet) {
        out += c;
        // A DLE inside the packet is sent twice so that a receiver can tell it from the DLE/STX
        // that starts a frame.
        if (c == DLE)
            out += DLE;
    }
    return out;
}

} // namespace lumivex::tsl
