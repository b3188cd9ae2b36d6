#include "sources/atem/atem_sequence.h"

namespace lumivex {

namespace {

// Ids count modulo 32768; a switcher never sets the top bit.
std::uint16_t wrap(std::uint32_t id) noexcept {
    return static_cast<std::uint16_t>(id % AtemSequence::ID_RANGE);
}

// Whether an acknowledgement of `last` covers `id`: `id` is `last` or up to
// BEHIND_WINDOW - 1 before it, counting across the wrap. Written as
// atem-connection writes it, so that an id with the top bit set (never a
// switcher's) is judged alike too.
bool covered(std::uint32_t last, std::uint32_t id) noexcept {
    constexpr std::uint32_t tolerance = AtemSequence::BEHIND_WINDOW;
    const bool shortly_before = id < last && id + tolerance > last;
    const bool shortly_after = id > last && id < last + tolerance;
    const bool before_wrap = id > last + tolerance;
    return id == last || ((shortly_before || before_wrap) && !shortly_after);
}

} // namespace

void AtemSequence::handshake_response(std::uint16_t packet_id) noexcept {
    if (_greeted)
        return;
    _greeted = true;
    _has_expected = true;
    _expected = wrap(packet_id + 1u);
}

AtemSequence::Step AtemSequence::data_packet(std::uint16_t packet_id) noexcept {
    if (!_has_expected) {
        // No handshake response in this run (the link picked up a session
        // that was already running): the first packet sets the sequence.
        _greeted = true;
        _has_expected = true;
        _expected = wrap(packet_id + 1u);
        return {true, true};
    }
    if (packet_id == _expected) {
        _expected = wrap(packet_id + 1u);
        return {true, true};
    }
    if (covered(wrap(_expected + ID_RANGE - 1), packet_id))
        return {true, false}; // handled before: the switcher missed our acknowledgement
    return {};                // ahead of a missing packet: the switcher resends that one first
}

} // namespace lumivex
