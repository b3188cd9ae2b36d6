// A simulated Hollyland unit: a Videohub client that connects over TCP, splits
// what it receives into status dumps (at "END PRELUDE:\n") and ping answers,
// reads the routing out of each dump, and can ping, send text, or stop
// reading. For tests, benchmarks and tools.
//
// One reader thread owns the receiving; sends may come from any thread.
// Lock order: its one mutex, nothing called out while held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
using Clock = std::chrono::steady_clock;

struct Dump {
    std::string text;         // the whole dump, "PROTOCOL PREAMBLE:" to "END PRELUDE:\n"
    std::int64_t pgm = -1;    // "0 {pgm}" in the routing block
    std::int64_t pvw = -1;    // "1 {pvw}"
    std::int64_t inputs = -1; // "Video inputs: n"
    Clock::time_point at;     // when its last byte arrived
};

class SimUnit {
public:
    struct Options {
        // A small receive buffer makes a unit that stops reading stall the
        // sender after a few dumps instead of after megabytes.
        std::optional<int> receive_buffer;
        Millis connect_timeout{2000};
        // Called on the reader thread for each complete dump and each "ACK:",
        // with no lock held.
        std::function<void(const Dump&)> on_dump{};
        std::function<void()> on_ack{};
        // Off for long runs: dumps are counted and the last one kept.
        bool keep_dumps = true;
    };

    SimUnit(const std::string& host, int port) : SimUnit(host, port, Options{}) {}
    SimUnit(const std::string& host, int port, Options options);
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    static std::optional<Dump> parse_dump(std::string_view text);

    void send(std::string_view bytes);
    void ping() { send("PING:\n\n"); }
    // The reader stops taking bytes off the socket; the window fills up.
    void stop_reading() noexcept { _reading = false; }
    // Closes our side (the hub sees the unit leave).
    void close();

    std::vector<Dump> dumps() const;
    std::size_t dump_count() const;
    std::optional<Dump> last_dump() const;
    std::size_t acks() const;       // "ACK:\n\n" answers received
    std::string unexpected() const; // bytes that were neither
    bool closed() const;            // the hub ended the connection

    bool wait_until(const std::function<bool()>& pred, Millis timeout) const;
    bool wait_dumps(std::size_t n, Millis timeout) const;
    bool wait_acks(std::size_t n, Millis timeout) const;
    bool wait_closed(Millis timeout) const;

    // The local endpoint as the hub sees it (for its log lines).
    net::Endpoint local() const { return _local; }

private:
    void _loop();
    // Splits the buffer; complete dumps and the number of ACKs found are handed
    // back so that the callbacks can run after the lock is released.
    void _consume_locked(std::vector<Dump>& fresh, std::size_t& fresh_acks);

    std::unique_ptr<net::TcpStream> _stream;
    net::Endpoint _local;
    std::atomic<bool> _reading{true};
    std::atomic<bool> _quit{false};

    mutable std::mutex _mutex;
    Arrivals _arrivals;
    void bump() { _arrivals.bump(); }
    std::string _buffer;
    std::vector<Dump> _dumps;
    std::size_t _dump_count = 0;
    std::optional<Dump> _last_dump;
    std::function<void(const Dump&)> _on_dump;
    std::function<void()> _on_ack;
    bool _keep_dumps = true;
    std::size_t _acks = 0;
    std::string _unexpected;
    bool _closed = false;

    std::thread _thread;
};

} // namespace lumivex::sim
