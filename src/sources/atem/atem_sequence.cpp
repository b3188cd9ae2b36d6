#include "sources/atem/atem_sequence.h"

namespace lumivex {

namespace {

// Ids count modulo 32768; a switcher never sets the top bit.
std::uint16_t wrap(std::uint32_t id) noexcept {
    return static_cast<std::uint16_t>(id % AtemSequence::ID_RANGE);
}

} // namespace

void AtemSequence::handshake_response(std::uint16_t packet_id) noexcept {
    if (_greeted)
        return;
    _greeted = true;
    _has_expected = true;
    _expected = wrap(packet_id + 1u);
    _session.reset(); // whichever data session follows continues from here
}

AtemSequence::Step AtemSequence::data_packet(std::uint16_t session_id,
                                             std::uint16_t packet_id) noexcept {
    if (!_has_expected || (_session && *_session != session_id))
        return _start(session_id, packet_id);
    _session = session_id;
    const std::uint16_t id = wrap(packet_id);
    if (id == _expected) {
        _expected = wrap(id + 1u);
        return {true, true};
    }
    const std::uint32_t behind = wrap(_expected + ID_RANGE - id);
    if (behind >= 1 && behind <= BEHIND_WINDOW)
        return {true, false}; // handled before: the switcher missed our acknowledgement
    return {};                // ahead of a missing packet: the switcher resends that one first
}

AtemSequence::Step AtemSequence::_start(std::uint16_t session_id,
                                        std::uint16_t packet_id) noexcept {
    _greeted = true;
    _has_expected = true;
    _session = session_id;
    _expected = wrap(packet_id + 1u);
    return {true, true};
}

} // namespace lumivex
