// ATEMReader: the link to the ATEM switcher. Opens a session of the switcher's
// UDP protocol, acknowledges its packets and follows PrgI/PrvI into the tally
// and the per-M/E airtime statistics, and InPr into the inputs' names that the
// status shows.
//
// Ownership: one reader per bridge start, held by shared_ptr; run() executes on
// a detached thread that holds a shared_from_this().
//
// Lock order: _session_lock (what the run has seen, held through each packet
// and through an M/E change) comes before the hub's tally lock, the AppState
// lock and the EventLog lock. The lifecycle's mutex only hands the socket over.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/atem/atem_sequence.h"
#include "tally/tally_core.h"
#include "app/event_log.h"
#include "platform/socket.h"
#include "util/service_lifecycle.h"
#include "app/app_state.h"

namespace lumivex {

class ATEMReader : public std::enable_shared_from_this<ATEMReader> {
public:
    static constexpr std::uint16_t HANDSHAKE_SESSION = 0x53AB;
    // Inputs whose names are kept. The largest switchers have about 120
    // sources, internal ones included; more distinct inputs than this are
    // not a switcher's.
    static constexpr std::size_t MAX_NAMED_INPUTS = 256;
    // Asked of the kernel for the link's socket: a few MB of queued datagrams.
    static constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

    ATEMReader(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log,
               std::shared_ptr<TallyCore> hollyland);

    void run();
    void stop() noexcept;
    // The socket the loop receives on while it holds one (closing it fails the
    // loop as a failing socket would); empty before the loop binds and after.
    std::shared_ptr<net::UdpSocket> socket() const { return _life.socket(); }

    static std::string _init_packet();
    static std::string _initial_ack();
    static std::string _ack(std::uint16_t session_id, std::uint16_t packet_id);
    static std::size_t _atem_len(std::string_view packet) noexcept;
    // Calls `on_block(name, payload)` for each well-formed command block, in order.
    static void
    _parse_cmds(std::string_view packet,
                const std::function<void(std::string_view, std::string_view)>& on_block);

    // The latest program and preview of one M/E, as cameras (0 outside the
    // tally range); empty until the switcher has sent one.
    struct MeTally {
        std::optional<std::int64_t> program;
        std::optional<std::int64_t> preview;
        bool operator==(const MeTally&) const = default;
    };

    // The names in one InPr payload: the input number (bytes 0-1), the long
    // name (20 bytes from 2) and the short name (4 bytes from 22), each ending
    // at its first NUL, with invalid UTF-8 replaced. Nothing for a payload
    // too short to hold both names.
    static std::optional<std::pair<std::int64_t, CameraName>>
    _parse_input_name(std::string_view payload);

    // What one run of the loop remembers; forgotten when the loop ends or the
    // switcher is lost (all but the names, which a new session replaces).
    struct Session {
        bool connected = false;
        // Change detection for the configured M/E: the values last shown.
        std::optional<std::int64_t> last_program;
        std::optional<std::int64_t> last_preview;
        std::map<int, std::int64_t> last_program_by_me; // what the statistics were fed
        std::array<MeTally, 4> seen;                    // every M/E, for an M/E change
        CameraNames camera_names;                       // as the switcher has named its inputs
        AtemSequence sequence; // which data packets to acknowledge and walk
    };

    // Handles one accepted datagram (sender already checked, at least 12 bytes,
    // its header length equal to its size).
    // `send` transmits a reply to the switcher; its failures are the caller's.
    void _handle_packet(std::string_view packet, const std::function<void(std::string_view)>& send);

    // After an M/E change: the hub goes back to automatic mode showing the
    // configured M/E's latest program and preview (0 where none was seen),
    // the "M/E …" line is logged, and change detection goes on from the
    // values shown. Serialised with the packets, so no packet of the old M/E
    // lands after it.
    void show_configured_me();

    // A copy of what the current run remembers.
    Session session() const;
    // Forgets it all, as a stopped link does: the next packet starts afresh.
    // A lost switcher keeps the inputs' names, which a new session replaces.
    void _forget(bool keep_names = false);

    // Silence after contact that counts as a lost switcher.
    std::chrono::milliseconds lost_after{5000};
    std::chrono::milliseconds receive_timeout{2000};

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<TallyCore> hollyland;

private:
    bool _connected() const;

    ServiceLifecycle<net::UdpSocket> _life;
    mutable std::mutex _session_lock;
    Session _session;
};

// "M/E {me}: Red → {red} | Green → {green}", 0 written as OFF, and the green
// as OFF too where it is not passed on. `me_index` counts from 0.
std::string me_tally_line(int me_index, std::int64_t red, std::int64_t green, bool send_preview);

} // namespace lumivex
