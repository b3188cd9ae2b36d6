// A switcher that behaves like a real one towards its clients (the bridge, or
// any other ATEM client): each client that greets it gets a session of its own
// with its own session id, and after the handshake the switcher's current
// state (its own or a recorded dump, with today's buses), then a heartbeat
// while idle and every bus change. Packets are numbered with 15 bits through
// the wrap to 0; one acknowledgement covers every packet up to its id; what is
// not acknowledged in time is resent with the resend flag, and a session ends
// only when its client has been silent for the session timeout. Client packets
// are acknowledged, and their program, preview and cut commands applied.
// Optionally the datagrams it sends are lost, duplicated or reordered.
// Used by lumivex-atem-sim, the tests and the benchmarks.
//
// The receive thread (client datagrams) and one timer thread (heartbeats,
// resends, time-outs, held datagrams) share the sessions under one mutex; cuts
// may come from any thread. Lock order: _mutex, then SimSwitcher's own; the
// trace callback runs under _mutex so that its lines come out in sending order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datagram_faults.h"
#include "sim_switcher.h"
#include "switcher_state.h"

namespace lumivex::sim {

class LiveSwitcher {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;
        // Packets of command blocks sent after the handshake; empty: our own dump.
        std::vector<std::string> dump{};
        int mes = 1;     // M/Es of our own dump
        int cameras = 8; // camera inputs of our own dump
        Millis heartbeat{500};
        Millis resend_after{250};
        // A client silent this long has gone: its session ends.
        Millis session_timeout{5000};
        // The id of each session's first data packet; its handshake response
        // carries the id before it. A high one reaches the 15-bit wrap soon.
        std::uint16_t first_id = 1;
        FaultRates faults{};
        // One line per packet sent or received; empty: silent.
        std::function<void(const std::string&)> trace{};
        // Leave heartbeats and plain acknowledgements out of the trace.
        bool trace_quiet = false;
    };

    // What one client's session has seen so far.
    struct ClientInfo {
        net::Endpoint endpoint;
        std::uint16_t session = 0;
        bool open = false; // handshake done, state sent
        std::uint64_t packets = 0;
        std::uint64_t resends = 0;
        std::size_t unacknowledged = 0;
    };

    explicit LiveSwitcher(Options options);
    ~LiveSwitcher();
    LiveSwitcher(const LiveSwitcher&) = delete;
    LiveSwitcher& operator=(const LiveSwitcher&) = delete;

    int port() const noexcept { return _sim.port(); }
    int mes() const;

    // Whether any client holds an open session, and how many do.
    bool connected() const;
    std::size_t clients() const;
    std::vector<ClientInfo> client_list() const;
    bool wait_connected(Millis timeout) const { return wait_clients(1, timeout); }
    bool wait_clients(std::size_t n, Millis timeout) const;

    // Bus changes, as a switcher sends them: PrgI/PrvI with the tally table.
    // `me` counts from 0; an M/E the switcher lacks is refused (out_of_range).
    // Returns false when no client is there to send to (the state changes
    // anyway and reaches the next client with its opening dump).
    bool set_program(int me, int source);
    bool set_preview(int me, int source);
    bool cut(int me); // swaps program and preview, like the CUT button
    std::pair<int, int> buses(int me) const;
    // Keyers, DSKs, SuperSource boxes and transitions (see SwitcherState):
    // false when no client is there to send to. Throws out_of_range for an
    // element the switcher lacks.
    bool keyer(int me, int keyer, bool on_air, SwitcherState::KeyType type = {}, int fill = 0,
               int cut = 0);
    bool dsk(int dsk, bool on_air, int fill = 0, int cut = 0);
    bool super_source_box(int box, bool enabled, int source = 0);
    bool transition(int me, int style, int position, int source = 0);

    // Sends raw command blocks as the next reliable packet to every client;
    // returns the time just before the first datagram left, or empty without
    // a client.
    std::optional<Clock::time_point> send_commands(std::string_view commands,
                                                   std::string_view what = {});

    std::uint64_t datagrams_sent() const; // every datagram on the wire, resends included
    std::uint64_t resends() const;
    std::size_t unacknowledged() const;
    struct FaultCounts {
        std::uint64_t dropped = 0, duplicated = 0, held = 0;
    };
    FaultCounts faults_injected() const;

private:
    struct Pending {
        std::uint16_t id = 0;
        std::string bytes;
        Clock::time_point sent;
        std::uint64_t key = 0; // names it for the faults
        std::uint32_t resends = 0;
    };
    struct Client {
        net::Endpoint endpoint;
        std::uint16_t session = 0;
        bool open = false;
        std::uint16_t next_id = 1;
        std::deque<Pending> pending;              // in sending order
        std::optional<std::uint16_t> client_last; // the client's last packet taken in order
        Clock::time_point last_heard{};
        Clock::time_point last_sent{};
        std::uint64_t heartbeats = 0;       // sent so far, and
        std::uint64_t acknowledgements = 0; // of client packets: keys for the faults
        std::optional<std::string> held;    // waiting to be overtaken
        int held_copies = 1;
        Clock::time_point held_until{};
        std::uint64_t packets = 0;
        std::uint64_t resends = 0;
    };

    void _on_datagram(const net::Datagram& d);
    void _on_hello_locked(const net::Endpoint& from);
    void _on_client_packet_locked(Client& c, std::string_view data);
    void _apply_requests_locked(std::string_view commands);
    void _timer();
    Clock::time_point _service_locked(Clock::time_point now);
    bool _broadcast_locked(const std::string& commands, const std::string& what);
    void _send_locked(Client& c, std::string_view commands, const std::string& what,
                      std::uint64_t key);
    // Sends through the faults; `key` names the datagram for them.
    void _transmit_locked(Client& c, std::string_view bytes, std::uint64_t key);
    void _release_locked(Client& c);
    void _put_locked(Client& c, std::string_view bytes);
    void _wake_timer_locked(Clock::time_point at);
    void _trace_locked(const std::string& line);
    std::string _name_locked(const Client& c) const;

    Options _options;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed; // sessions opened or closed
    std::condition_variable _timer_wake;
    Clock::time_point _timer_due = Clock::time_point::max();
    SwitcherState _state;
    DatagramFaults _faults;
    FaultCounts _fault_counts;              // over every session
    std::uint64_t _changes = 0;             // broadcasts so far: keys for the faults
    std::map<std::string, Client> _clients; // by "address:port"
    std::uint16_t _last_session = 0x8000;
    std::uint64_t _sent = 0;
    std::uint64_t _resends = 0;

    std::atomic<bool> _quit{false};
    std::thread _timer_thread;
    // Last, so that it is destroyed first: its receive thread ends before the
    // session state it calls into goes away.
    SimSwitcher _sim;
};

} // namespace lumivex::sim
