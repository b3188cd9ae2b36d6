// A simulated ATEM switcher on 127.0.0.1: answers the bridge's handshake, sends
// data packets built from command blocks (or raw bytes), replays recorded state
// dumps and records what the bridge sends back. For tests, benchmarks and tools.
//
// One receive thread records incoming datagrams; every send may come from any
// thread. Lock order: its one mutex, nothing called out while held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "platform/socket.h"

namespace lumivex::sim {

using Millis = std::chrono::milliseconds;

struct Ack {
    std::uint16_t session = 0;
    std::uint16_t packet_id = 0;
};

// The port fields an InPr block carries after the names.
struct InputPort {
    int internal_type = 0;      // 0 an external (SDI) input, 2 colour bars, 128 an M/E output...
    int availability = 0x1F;    // where the source may be used: aux, multiviewer, ...
    int mes = 1;                // usable on M/Es 1..mes
    bool default_names = false; // the names are the switcher's own
};

class SimSwitcher {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0; // 0: any free port
        bool answer_handshake = true;
        // Off for long runs (tools, load benchmarks): nothing is kept but counts.
        bool keep_history = true;
    };

    // Binds 127.0.0.1:0 and starts listening at once.
    explicit SimSwitcher(bool answer_handshake = true);
    // Binds as given and starts listening at once; throws net::SocketError.
    explicit SimSwitcher(const Options& options);
    ~SimSwitcher();
    SimSwitcher(const SimSwitcher&) = delete;
    SimSwitcher& operator=(const SimSwitcher&) = delete;

    int port() const noexcept { return _port; }

    // Whether a handshake is answered with a handshake response (default true).
    void set_answer_handshake(bool on) noexcept { _answer = on; }
    // While muted, nothing is received or answered (a switcher that went away).
    void set_muted(bool on) noexcept { _muted = on; }
    // Called on the receive thread for every datagram, after it is recorded and
    // (for a handshake) answered; no lock is held during the call.
    void set_on_receive(std::function<void(const net::Datagram&)> callback);

    // --- Building packets ---
    static std::string block(std::string_view name, std::string_view payload,
                             std::uint16_t unread = 0);
    static std::string PrgI(int me, int source);
    static std::string PrvI(int me, int source);
    // An input's names: the long name (20 bytes) and the short one (4 bytes),
    // each cut to its field and padded with NULs, then the input's port fields.
    static std::string InPr(int input, std::string_view long_name, std::string_view short_name,
                            const InputPort& port = InputPort{});
    // A data packet: 12-byte header with the given length field (default: the
    // real size), session id and packet id, followed by `commands`.
    static std::string packet(std::uint16_t session, std::uint16_t packet_id,
                              std::string_view commands,
                              std::optional<std::size_t> length_field = std::nullopt);
    // The switcher's answer to a handshake; `packet_id` is the id before the
    // session's first data packet.
    static std::string handshake_response(std::uint16_t packet_id = 0);
    // A recorded dump: one string of command blocks per packet.
    static std::vector<std::string> load_dump(const std::filesystem::path& file);

    // --- Sending to the bridge (its address as learnt from its handshake) ---
    void send_handshake_response(std::uint16_t packet_id = 0);
    void send_packet(std::uint16_t session, std::uint16_t packet_id, std::string_view commands);
    void send_raw(std::string_view bytes);
    void send_to(std::string_view bytes, const net::Endpoint& to);
    // Sends each packet with ids counting up from first_id; returns the next id.
    std::uint16_t replay(const std::vector<std::string>& packets, std::uint16_t session,
                         std::uint16_t first_id = 1);

    // --- What the bridge sent ---
    std::size_t handshakes() const;
    std::size_t handshake_acks() const;
    std::vector<Ack> acks() const;
    std::vector<std::string> received() const;
    std::optional<net::Endpoint> bridge() const;

    // Waits until pred() holds; it is tested again on each arrival.
    bool wait_until(const std::function<bool()>& pred, Millis timeout) const;
    bool wait_handshakes(std::size_t n, Millis timeout) const;
    bool wait_acks(std::size_t n, Millis timeout) const;

private:
    void _loop();

    net::UdpSocket _socket;
    int _port = 0;
    std::atomic<bool> _answer{true};
    bool _keep_history = true;
    std::atomic<bool> _muted{false};
    std::atomic<bool> _quit{false};

    mutable std::mutex _mutex;
    Arrivals _arrivals;
    void bump() { _arrivals.bump(); }
    std::vector<std::string> _received;
    std::vector<Ack> _acks;
    std::size_t _handshakes = 0;
    std::size_t _handshake_acks = 0;
    std::optional<net::Endpoint> _bridge;
    std::shared_ptr<std::function<void(const net::Datagram&)>> _on_receive;

    std::thread _thread;
};

} // namespace lumivex::sim
