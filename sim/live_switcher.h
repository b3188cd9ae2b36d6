// A switcher that behaves like a real one towards a connected bridge: after the
// handshake it sends its whole state (its own or a recorded dump), then a
// heartbeat while idle, the program and preview changes it is told to make, and
// it resends every packet the bridge does not acknowledge in time. Built on
// SimSwitcher; used by lumivex-atem-sim and the benchmarks.
//
// The receive thread (acknowledgements, handshakes) and one timer thread
// (heartbeat, resends) share the session under one mutex; cuts may come from any
// thread. Lock order: _mutex, then SimSwitcher's own; the trace callback runs
// under _mutex so that its lines come out in sending order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim_switcher.h"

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
        int max_resends = 10; // then the bridge counts as gone
        // One line per packet sent or received; empty: silent.
        std::function<void(const std::string&)> trace{};
        // Leave heartbeats and plain acknowledgements out of the trace.
        bool trace_quiet = false;
    };

    explicit LiveSwitcher(Options options);
    ~LiveSwitcher();
    LiveSwitcher(const LiveSwitcher&) = delete;
    LiveSwitcher& operator=(const LiveSwitcher&) = delete;

    int port() const noexcept { return _sim.port(); }
    int mes() const;

    // Whether a bridge holds a session (handshake done, acknowledging).
    bool connected() const;
    bool wait_connected(Millis timeout) const;

    // Bus changes, as a switcher sends them: PrgI/PrvI with the tally table.
    // `me` counts from 0. Returns false when no bridge is there to send to
    // (the state changes anyway and reaches the next bridge with its dump).
    bool set_program(int me, int source);
    bool set_preview(int me, int source);
    bool cut(int me); // swaps program and preview, like the CUT button
    std::pair<int, int> buses(int me) const;

    // Sends raw command blocks as the next reliable packet; returns the time
    // just before the datagram left, or empty without a bridge.
    std::optional<Clock::time_point> send_commands(std::string_view commands,
                                                   std::string_view what = {});

    std::uint64_t datagrams_sent() const; // every datagram, resends included
    std::uint64_t resends() const;
    std::size_t unacknowledged() const;

    // Our own initial state: version, product name, topology, inputs, buses,
    // tally, time and "init complete", split into packets of at most 1400 bytes.
    static std::vector<std::string> own_dump(int mes, int cameras,
                                             const std::map<int, std::pair<int, int>>& buses);
    // PrgI/PrvI found in a dump, by M/E.
    static std::map<int, std::pair<int, int>> buses_in(const std::vector<std::string>& dump);
    // A short description of a packet's commands ("PrgI PrvI TlIn", "heartbeat").
    static std::string describe(std::string_view commands);

private:
    struct Pending {
        std::string bytes;
        Clock::time_point sent;
        int resends = 0;
    };

    void _on_datagram(const net::Datagram& d);
    void _timer();
    void _start_session_locked();
    void _send_locked(std::string_view commands, const std::string& what);
    void _transmit_locked(std::string_view bytes);
    std::string _tally_block_locked() const;
    void _trace_locked(const std::string& line);

    Options _options;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::map<int, std::pair<int, int>> _buses; // M/E -> (program, preview)
    bool _connected = false;
    bool _awaiting_ack = false;           // handshake answered, dump not yet sent
    std::optional<net::Endpoint> _bridge; // where the session's packets go
    std::uint16_t _session = 0x8000;
    std::uint16_t _next_id = 1;
    std::map<std::uint16_t, Pending> _pending;
    Clock::time_point _last_sent{};
    std::uint64_t _sent = 0;
    std::uint64_t _resends = 0;

    std::atomic<bool> _quit{false};
    std::thread _timer_thread;
    // Last, so that it is destroyed first: its receive thread ends before the
    // session state it calls into goes away.
    SimSwitcher _sim;
};

} // namespace lumivex::sim
