// VideohubServer: the TCP side of the hub, a Videohub router cut down to what
// Hollyland units need. It accepts units, answers their pings, logs what else
// they send, and hands each unit the status dumps it is given.
//
// Each unit has two threads: its reader (receives, answers pings, owns and
// finally closes the connection) and its writer, which sends the unit's dumps
// from a one-dump slot. broadcast() only fills the slots, so it never waits for
// a unit: a unit that stops reading holds up its own writer alone, which drops
// it when a send cannot finish within 1 s. A newer dump replaces one not yet
// sent; the dumps a unit does get arrive whole and in order, its first dump
// before any later one.
//
// Ownership: created by HollylandVideoHub and held by shared_ptr; the accept
// thread and every unit thread hold a shared_from_this(), so a stopped server
// lives until its last thread ends. Threads are never joined.
//
// Lock order: _clients_lock, then a unit's slot, then the AppState lock, then
// the EventLog lock. A unit's write lock (one write at a time: a dump or a
// ping answer) is taken alone, never with _clients_lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "latest_slot.h"
#include "logger.h"
#include "one_shot_event.h"
#include "platform/socket.h"
#include "service_lifecycle.h"
#include "state.h"

namespace lumivex {

class VideohubServer : public std::enable_shared_from_this<VideohubServer> {
public:
    static constexpr auto UNIT_TIMEOUT = std::chrono::milliseconds(1000);
    static constexpr int BACKLOG = 8;

    // `first_dump` is what units get on connecting until the first broadcast.
    VideohubServer(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log,
                   std::string first_dump);

    // The status dump for a router whose inputs run to `inputs_top`, with
    // outputs 0 (PGM) and 1 (PVW) routed to `pgm` and `pvw`.
    static std::string status_dump(std::int64_t inputs_top, std::int64_t pgm, std::int64_t pvw);

    // The accept thread's body: binds host:port and accepts until stop().
    void serve(const std::string& host, std::int64_t port);
    // Ends accepting and drops every unit; never waits.
    void stop();

    // The dump every unit is to show now: queued for each unit's writer and
    // given first to units that connect later. Returns at once.
    void broadcast(std::string dump);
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

    void _accept_loop(net::TcpListener& server);
    void _read_unit(const std::shared_ptr<Unit>& unit);
    void _write_unit(const std::shared_ptr<Unit>& unit);
    // Takes a unit out of the list (if it is still there) and ends its connection.
    void _drop(const std::shared_ptr<Unit>& unit);
    void _publish_count_locked();

    std::shared_ptr<AppState> _state;
    std::shared_ptr<EventLog> _log;
    ServiceLifecycle<net::TcpListener> _life;
    std::optional<std::string> _bind_error;

    std::mutex _clients_lock;
    std::vector<std::shared_ptr<Unit>> _clients;
    std::shared_ptr<const std::string> _current;
};

} // namespace lumivex
