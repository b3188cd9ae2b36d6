// ATEMReader: the link to the ATEM switcher, the first tally source. Opens a
// session of the switcher's UDP protocol, acknowledges its packets, and
// reports PrgI/PrvI of every M/E and InPr (the inputs' names) to the core
// through its SourcePort; the core decides what is shown.
//
// Ownership: one reader per bridge run of the link, held by shared_ptr; run()
// executes on a detached thread that holds a shared_from_this(). What a run
// remembers (Session) belongs to that thread alone, so it needs no lock; the
// lifecycle's mutex only hands the socket over.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "platform/socket.h"
#include "sources/atem/atem_sequence.h"
#include "sources/atem/on_air_tally.h"
#include "tally/tally_source.h"
#include "util/service_lifecycle.h"

namespace lumivex {

class ATEMReader : public TallySource, public std::enable_shared_from_this<ATEMReader> {
public:
    static constexpr std::uint16_t HANDSHAKE_SESSION = 0x53AB;
    // Inputs whose names are kept. The largest switchers have about 120
    // sources, internal ones included; more distinct inputs than this are
    // not a switcher's.
    static constexpr std::size_t MAX_NAMED_INPUTS = 256;
    // Asked of the kernel for the link's socket: a few MB of queued datagrams.
    static constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

    ATEMReader(Settings settings, std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
               std::shared_ptr<SourcePort> port);

    // Whether two configurations differ in what the link reads.
    static bool settings_differ(const Settings& a, const Settings& b) noexcept;

    // Runs run() on a thread of its own.
    void start() override;
    // The link's thread body.
    void run();
    void stop() noexcept override;
    // The socket the loop receives on while it holds one (closing it fails the
    // loop as a failing socket would); empty before the loop binds and after.
    std::shared_ptr<net::UdpSocket> socket() const { return _life.socket(); }

    // The datagrams of the protocol, byte for byte.
    static std::string init_packet();
    static std::string initial_ack();
    static std::string ack(std::uint16_t session_id, std::uint16_t packet_id);
    // The packet length its header gives (11 bits).
    static std::size_t header_length(std::string_view packet) noexcept;
    // Calls `on_block(name, payload)` for each well-formed command block, in order.
    static void
    parse_commands(std::string_view packet,
                   const std::function<void(std::string_view, std::string_view)>& on_block);
    // The names in one InPr payload: the input number (bytes 0-1), the long
    // name (20 bytes from 2) and the short name (4 bytes from 22), each ending
    // at its first NUL, with invalid UTF-8 replaced. Nothing for a payload
    // too short to hold both names.
    static std::optional<std::pair<std::int64_t, CameraName>>
    parse_input_name(std::string_view payload);

    // What one run of the loop remembers; forgotten when the loop ends or the
    // switcher is lost (all but the names, which a new session replaces).
    struct Session {
        bool connected = false;   // a handshake response or data came
        bool reported = false;    // the core has been told the switcher is heard
        std::string session_id;   // as the status shows it: "handshake" or "0x8001"
        CameraNames camera_names; // as the switcher has named its inputs
        AtemSequence sequence;    // which data packets to acknowledge and walk
        OnAirTally on_air;        // what each M/E output shows, from the commands
        // The sets last reported per M/E (program, preview): only changes go out.
        std::array<std::optional<std::pair<InputSet, InputSet>>, OnAirTally::MAX_MES> visible{};
    };

    // Handles one accepted datagram (sender already checked, at least 12
    // bytes, its header length equal to its size) on the link's thread.
    // `send` transmits a reply to the switcher; its failures are the caller's.
    void handle_packet(std::string_view packet, const std::function<void(std::string_view)>& send);

    // A copy of what the current run remembers (for tests, while no loop runs).
    Session session() const { return _session; }
    // Forgets it all, as a stopped link does: the next packet starts afresh.
    // A lost switcher keeps the inputs' names and what its dump said of
    // keyers and inputs, which a new session replaces.
    void forget(bool keep_names = false);

    // Silence after contact that counts as a lost switcher.
    std::chrono::milliseconds lost_after{5000};
    std::chrono::milliseconds receive_timeout{2000};

private:
    // The steps of one datagram.
    void _heard();
    bool _on_handshake(std::string_view packet, const std::function<void(std::string_view)>& send);
    bool _on_data_header(std::uint16_t session_id, std::uint16_t packet_id,
                         const std::function<void(std::string_view)>& send);
    void _walk(std::string_view packet);
    // The steps of the loop.
    std::shared_ptr<net::UdpSocket> _open_socket();
    // Greets the switcher, then receives until stop() or a socket failure.
    void _receive_loop(net::UdpSocket& sock);
    void _lost(double last_heard);

    const Settings _settings;
    const std::shared_ptr<Status> _status;
    const std::shared_ptr<EventLog> _log;
    const std::shared_ptr<SourcePort> _port;
    ServiceLifecycle<net::UdpSocket> _life;
    Session _session;
};

} // namespace lumivex
