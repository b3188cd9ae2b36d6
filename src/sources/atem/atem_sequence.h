// AtemSequence: which of the switcher's data packets the link acknowledges and
// which it walks for commands. A switcher numbers its reliable packets with 15
// bits (32767 is followed by 0) and resends what is not acknowledged, so a
// resend can arrive after newer packets; walking it then would put an older
// cut back on the units. The link therefore walks each packet once and in
// order, as the switcher's own clients do.
//
// Only a handshake response starts a sequence (or, before any, the first data
// packet). A packet's session id plays no part: a late packet of an earlier
// session is judged by its id like any other, so it cannot restart the
// sequence and bring its older cut back.
//
// A plain value without I/O, owned by one run of the link's loop and reset
// with it. Not thread-safe; it needs no lock.
#pragma once

#include <cstdint>
#include <optional>

namespace lumivex {

class AtemSequence {
public:
    static constexpr std::uint32_t ID_RANGE = 32768;      // packet ids are 15 bits
    static constexpr std::uint32_t BEHIND_WINDOW = 16384; // how far back counts as handled

    struct Step {
        bool ack = false;  // send an acknowledgement of this packet id
        bool walk = false; // apply its commands
        bool operator==(const Step&) const = default;
    };

    // A handshake response with its packet id. Only the first of a run counts:
    // the data session that follows continues its numbering.
    void handshake_response(std::uint16_t packet_id) noexcept;

    // A data packet, whatever its session id: the next id is walked, one up
    // to BEHIND_WINDOW behind it is acknowledged again, one ahead is left for
    // the switcher to resend after the packets it misses.
    Step data_packet(std::uint16_t packet_id) noexcept;

    // The id the next walked packet must carry, once a sequence is set.
    std::optional<std::uint16_t> expected() const noexcept {
        return _has_expected ? std::optional<std::uint16_t>(_expected) : std::nullopt;
    }

private:
    bool _greeted = false; // a handshake response or a data packet was seen
    bool _has_expected = false;
    std::uint16_t _expected = 0;
};

} // namespace lumivex
