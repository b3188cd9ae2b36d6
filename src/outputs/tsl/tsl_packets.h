// The bytes of TSL UMD messages, versions 3.1 and 5.0: one display (an
// address with its tally lamps and text) per message. Pure functions; the
// TslOutput decides what to send and where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivex::tsl {

// One display as the output shows it.
struct Display {
    std::int64_t address = 0; // 3.1: the address (0-126); 5.0: the index (0-65534)
    bool program = false;     // 3.1 tally 1; 5.0 red
    bool preview = false;     // 3.1 tally 2; 5.0 green (amber with program)
    std::string text;         // UTF-8
};

// 3.1: 0x80 + address, then the control byte, then 16 characters.
inline constexpr std::int64_t V31_MAX_ADDRESS = 126;
inline constexpr std::size_t V31_TEXT_LENGTH = 16;
// 5.0: 0xFFFF is the broadcast index, never a camera's.
inline constexpr std::int64_t V50_MAX_INDEX = 0xFFFE;

// The 16 characters of a 3.1 display: Latin-1, "?" for any other character
// and for control characters, cut or padded with spaces.
std::string v31_text(std::string_view utf8);
// An 18-byte 3.1 message; the address must lie in 0..V31_MAX_ADDRESS.
std::string v31_packet(const Display& display);

// A 5.0 message with one display message, as sent over UDP: single bytes
// while the text is ASCII, else UTF-16LE with the flags' Unicode bit set.
std::string v50_packet(const Display& display, std::uint16_t screen);
// The message as sent over TCP: DLE/STX first, and every DLE in it doubled.
std::string v50_tcp_frame(std::string_view packet);

} // namespace lumivex::tsl
