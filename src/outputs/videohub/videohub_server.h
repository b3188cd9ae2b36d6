// VideohubServer: the TCP side of the hub, a Videohub router cut down to what
// Hollyland units need. It accepts units, answers their pings, logs what else
// they send, and hands each unit the status dumps it is given.
//
// The status lists the units, oldest first, with when each connected and
// when its last ping was answered.
//
// Each unit has a one-dump slot and two threads: its reader (receives,
// answers pings, owns and finally closes the connection) and its writer.
// broadcast() only fills the slots. deliver(), called once the caller holds no
// tally lock, then sends each dump at once to every unit whose socket takes it
// whole without waiting; the rest of a dump (or a dump for a unit whose writer
// is busy) is left to that unit's writer. So a broadcast never waits for a
// unit: a unit that stops reading holds up its own writer alone, which drops
// it when a send cannot finish within 1 s. A newer dump replaces one not yet
// sent; the dumps a unit does get arrive whole and in order, its first dump
// before any later one.
//
// Ownership: created by VideohubOutput and held by shared_ptr; the accept
// thread and every unit thread hold a shared_from_this(), so a stopped server
// lives until its last thread ends. Threads are never joined.
//
// Lock order: _clients_lock, then a unit's slot, then the Status lock, then
// the EventLog lock. A unit's write lock (held for every write to the unit and
// for taking its slot's dump, so dumps leave in order) comes before its slot
// and the Status lock, and is never taken with _clients_lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/event_log.h"
#include "app/status.h"
#include "platform/socket.h"
#include "util/latest_slot.h"
#include "util/one_shot_event.h"
#include "util/service_lifecycle.h"
#include "util/thread_annotations.h"

namespace lumivex {

class VideohubServer : public std::enable_shared_from_this<VideohubServer> {
public:
    static constexpr auto UNIT_TIMEOUT = std::chrono::milliseconds(1000);
    // Room for a reconnect storm of every unit of a studio at once.
    static constexpr int BACKLOG = 512;
    // Far above any studio: a connection beyond it is closed at once, so that
    // threads and memory stay bounded whoever connects.
    static constexpr std::size_t MAX_UNITS = 256;

    // `first_dump` is what units get on connecting until the first broadcast.
    VideohubServer(std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
                   std::string first_dump);

    // The status dump for a router whose inputs run to `inputs_top`, with
    // outputs 0 (PGM) and 1 (PVW) routed to `pgm` and `pvw`.
    static std::string status_dump(std::int64_t inputs_top, std::int64_t pgm, std::int64_t pvw);

    // The accept thread's body: binds host:port and accepts until stop().
    void serve(const std::string& host, std::int64_t port);
    // Ends accepting and drops every unit; never waits.
    void stop();

    // The dump every unit is to show now: put into each unit's slot and given
    // first to units that connect later. Sends nothing; returns at once.
    void broadcast(std::string dump);
    // Sends what the slots hold to every unit whose socket takes it without
    // waiting, and leaves the rest to the units' writers. Never waits for a
    // unit; meant to be called with no tally lock held.
    void deliver();
    // The dump that units connecting from now on get first; sent to nobody now.
    void set_current(std::string dump);

    bool running() const noexcept { return _life.running(); }
    std::optional<std::string> bind_error() const; // valid once `bound` is set
    // The port the server listens on (useful with port 0), 0 when not listening.
    int listening_port() const;

    // Set once: listening, failed to set up, or found stopped.
    OneShotEvent bound;

private:
    struct Unit;
    struct Outgoing {
        std::shared_ptr<const std::string> dump;
        bool counted = false; // a broadcast's dump, counted in hollyland_packets once sent
    };

    class Refusals;
    void _accept_loop(net::TcpListener& server);
    void _admit(std::unique_ptr<net::TcpStream> accepted);
    // A unit's reader: registers it, listens to it, and finally closes it.
    void _read_unit(const std::shared_ptr<Unit>& unit);
    bool _register(const std::shared_ptr<Unit>& unit) EXCLUDES(_clients_lock);
    void _listen_to(const std::shared_ptr<Unit>& unit);
    void _close_unit(const std::shared_ptr<Unit>& unit) EXCLUDES(_clients_lock);
    void _write_unit(const std::shared_ptr<Unit>& unit);
    // The fast way for one unit: what its socket takes now, on the caller's thread.
    // Returns the broadcast dumps it sent whole.
    [[nodiscard]] std::uint64_t _deliver(const std::shared_ptr<Unit>& unit);
    void _count_delivered(std::uint64_t dumps);
    // Takes a unit out of the list (if it is still there) and ends its connection.
    void _drop(const std::shared_ptr<Unit>& unit);
    // The number and the list of units into the status; under _clients_lock.
    void _publish_units_locked() REQUIRES(_clients_lock);
    // Records the time of a unit's answered ping for the status.
    void _ping_answered(const std::shared_ptr<Unit>& unit);

    std::shared_ptr<Status> _status;
    std::shared_ptr<EventLog> _log;
    ServiceLifecycle<net::TcpListener> _life;
    std::optional<std::string> _bind_error;

    // Units whose reader has not ended yet: two threads each.
    std::atomic<std::size_t> _live_units{0};

    Mutex _clients_lock;
    std::vector<std::shared_ptr<Unit>> _clients GUARDED_BY(_clients_lock);
    std::shared_ptr<const std::string> _current GUARDED_BY(_clients_lock);
};

} // namespace lumivex
