#include "outputs/videohub/videohub_server.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "text/peer_text.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "util/background.h"

namespace lumivex {

namespace {

constexpr auto ACCEPT_TIMEOUT = std::chrono::milliseconds(1000);
// Pause after a connection had to be refused for want of a descriptor,
// memory or a thread, so that a lasting shortage does not spin the loop.
constexpr auto REFUSE_PAUSE = std::chrono::milliseconds(100);
// How long a unit's reader waits for its writer before it closes the
// connection: the writer's send is bounded by the unit time-out, and the
// shutdown that precedes the wait makes it fail at once.
constexpr auto WRITER_GRACE = 2 * VideohubServer::UNIT_TIMEOUT;
constexpr auto LIMIT_LOG_PERIOD = std::chrono::seconds(60);

bool contains_ping(std::string_view text) {
    static constexpr std::string_view PING = "PING:";
    if (text.size() < PING.size())
        return false;
    for (std::size_t i = 0; i + PING.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < PING.size() && match; ++j) {
            char c = text[i + j];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            match = c == PING[j];
        }
        if (match)
            return true;
    }
    return false;
}

std::string peer_text(const net::Endpoint& peer) {
    return peer.ip + ":" + std::to_string(peer.port);
}

} // namespace

struct VideohubServer::Unit {
    explicit Unit(std::unique_ptr<net::TcpStream> s)
        : stream(std::move(s)), who(peer_text(stream->peer())) {}

    std::unique_ptr<net::TcpStream> stream; // closed by the reader, once the writer is done
    const std::string who;
    // For the status's unit list; under _clients_lock.
    double connected_since = 0.0;
    std::optional<double> last_ping;
    // Held for every write and for taking the slot's dump: one write at a
    // time, and dumps in the order they were put.
    Mutex write_lock;
    std::string remainder GUARDED_BY(write_lock); // the unsent end of a dump sent in part
    bool remainder_counted GUARDED_BY(write_lock) = false;
    bool closed GUARDED_BY(write_lock) = false; // the connection is closed: nobody may write
    LatestSlot<Outgoing> outbox;
    OneShotEvent writer_done;

    // Finishes a dump that was sent in part; true when it was a counted one.
    bool send_remainder() REQUIRES(write_lock) {
        if (remainder.empty())
            return false;
        stream->send_all(remainder);
        remainder.clear();
        return remainder_counted;
    }
};

VideohubServer::VideohubServer(std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
                               std::string first_dump)
    : _status(std::move(status)), _log(std::move(log)),
      _current(std::make_shared<const std::string>(std::move(first_dump))) {}

std::string VideohubServer::status_dump(std::int64_t top, std::int64_t pgm, std::int64_t pvw) {
    std::string out;
    out.reserve(320 + static_cast<std::size_t>(std::max<std::int64_t>(top, 0)) * 12);
    out += "PROTOCOL PREAMBLE:\nVersion: 2.3\n\n"
           "VIDEOHUB DEVICE:\nDevice present: true\nModel name: KELVARO Lumivex\n"
           "Video inputs: ";
    out += std::to_string(top + 1);
    out += "\nVideo outputs: 2\nVideo processing units: 0\nVideo monitoring outputs: 0\n"
           "Serial ports: 0\n\n"
           "VIDEO INPUT LABELS:\n0 NONE\n";
    for (std::int64_t i = 1; i <= top; ++i) {
        auto n = std::to_string(i);
        out += n;
        out += " CAM ";
        out += n;
        out += '\n';
    }
    out += "\nVIDEO OUTPUT LABELS:\n0 PGM\n1 PVW\n\nVIDEO OUTPUT ROUTING:\n0 ";
    out += std::to_string(pgm);
    out += "\n1 ";
    out += std::to_string(pvw);
    out += "\n\nEND PRELUDE:\n";
    return out;
}

void VideohubServer::serve(const std::string& host, std::int64_t port) {
    // However this ends, whoever waits for the set-up is released.
    struct Release {
        OneShotEvent& event;
        ~Release() { event.set(); }
    } release{bound};

    if (!_life.begin())
        return; // stopped before it began: bind nothing
    std::shared_ptr<net::TcpListener> server;
    try {
        if (port < 0 || port > 65535)
            throw net::invalid_argument_error();
        server = std::make_shared<net::TcpListener>(host, static_cast<int>(port), BACKLOG);
    } catch (const std::system_error& e) {
        _bind_error = e.what();
        _life.fail();
        _log->log(std::string("ERROR VideoHub server: ") + e.what() +
                      " - laeuft evtl. noch eine andere Instanz der App?",
                  "error");
        return;
    }
    if (!_life.adopt(server))
        return; // stopped while binding: the port is released already
    bound.set();
    _log->log("VideoHub server running on " + host + ":" + std::to_string(port), "success");
    _accept_loop(*server);
    _life.close();
}

// The accept loop's refusals, each logged once while it lasts: a connection
// that could not be taken (no descriptor, no memory, no thread), and a run of
// connections at the unit limit, logged when it begins and then at most once
// a minute, never per connection.
class VideohubServer::Refusals {
public:
    explicit Refusals(EventLog& log) : _log(log) {}

    void failed(const char* why) {
        try {
            if (!_failing)
                _log.log(std::string("Hollyland connection refused: ") + why, "error");
        } catch (const std::exception&) {
            // No memory even for the line: the pause below still applies.
        }
        _failing = true;
        std::this_thread::sleep_for(REFUSE_PAUSE);
    }
    void at_limit() {
        const auto now = std::chrono::steady_clock::now();
        ++_unreported;
        if (_at_limit && now - _last_line < LIMIT_LOG_PERIOD)
            return;
        if (!_at_limit)
            _log.log("Hollyland connection refused: limit of " + std::to_string(MAX_UNITS) +
                         " units reached",
                     "warn");
        else if (_unreported > 0)
            _log.log("Hollyland connections refused at the limit of " + std::to_string(MAX_UNITS) +
                         " units: " + std::to_string(_unreported),
                     "warn");
        _at_limit = true;
        _unreported = 0;
        _last_line = now;
    }
    void admitted() noexcept { _failing = _at_limit = false; }

private:
    EventLog& _log;
    bool _failing = false;
    bool _at_limit = false;
    std::size_t _unreported = 0;
    std::chrono::steady_clock::time_point _last_line = std::chrono::steady_clock::now();
};

void VideohubServer::_accept_loop(net::TcpListener& server) {
    // Only stop() ends the loop; any other failure refuses that one connection.
    Refusals refusals(*_log);
    while (_life.running()) {
        std::unique_ptr<net::TcpStream> accepted;
        try {
            accepted = server.accept(ACCEPT_TIMEOUT);
        } catch (const std::system_error& e) {
            if (!_life.running() || server.closed())
                break; // closed by stop()
            refusals.failed(e.what());
            continue;
        }
        if (!accepted)
            continue;
        if (_live_units.load() >= MAX_UNITS) {
            refusals.at_limit();
            continue; // closed at once, with its last handle
        }
        try {
            _admit(std::move(accepted));
            refusals.admitted();
        } catch (const std::exception& e) {
            refusals.failed(e.what());
        }
    }
}

// Starts a unit's two threads; without both it is not served, and the
// connection closes with the last handle on it.
void VideohubServer::_admit(std::unique_ptr<net::TcpStream> accepted) {
    auto unit = std::make_shared<Unit>(std::move(accepted));
    auto self = shared_from_this();
    ++_live_units;
    try {
        start_detached(_log, "Hollyland unit writer", [self, unit] { self->_write_unit(unit); });
        start_detached(_log, "Hollyland unit", [self, unit] { self->_read_unit(unit); });
    } catch (...) {
        unit->outbox.close(); // ends a writer that did start
        --_live_units;
        throw;
    }
}

void VideohubServer::_read_unit(const std::shared_ptr<Unit>& unit) {
    struct Leave {
        std::atomic<std::size_t>& live;
        ~Leave() { --live; }
    } leave{_live_units};
    _log->log("Hollyland connected: " + unit->who, "success");
    try {
        unit->stream->set_timeouts(UNIT_TIMEOUT, UNIT_TIMEOUT);
        unit->stream->set_no_delay(true);
        if (_register(unit)) {
            _count_delivered(_deliver(unit)); // a broadcast may follow the first dump
            _listen_to(unit);
        }
    } catch (const std::exception&) {
        // A failed send or receive (or no memory for a line) ends this unit;
        // only its disconnection is logged.
    }
    _close_unit(unit);
    _log->log("Hollyland disconnected: " + unit->who, "warn");
}

// Registration and the first dump are one step against broadcasts, so the
// first dump comes before any later one. False once the server has stopped.
bool VideohubServer::_register(const std::shared_ptr<Unit>& unit) {
    Lock clients(_clients_lock);
    if (!_life.running())
        return false;
    unit->connected_since = _status->now();
    _clients.push_back(unit);
    _publish_units_locked();
    unit->outbox.put({_current, false});
    return true;
}

// Answers the unit's pings and quotes what else it says, until it leaves or
// the server stops.
void VideohubServer::_listen_to(const std::shared_ptr<Unit>& unit) {
    net::TcpStream& connection = *unit->stream;
    PeerLineFolder babble(_log, "info");
    char buffer[4096];
    while (_life.running()) {
        auto n = connection.receive(buffer, sizeof buffer);
        if (!n) {
            babble.flush(); // a second of quiet ends a run of repeats
            continue;
        }
        if (*n == 0)
            break;
        std::string decoded = text::decode_utf8_lossy(std::string_view(buffer, *n));
        std::string_view message = text::trim(decoded);
        if (message.empty())
            continue;
        if (!contains_ping(message)) {
            babble.log("Hollyland → bridge: " + quote_peer_text(message));
            continue;
        }
        {
            Lock write(unit->write_lock);
            if (unit->send_remainder()) // never inside a dump
                _count_delivered(1);
            connection.send_all("ACK:\n\n");
        }
        _ping_answered(unit);
        _log->log("Hollyland PING → ACK", "info", "ping");
    }
    babble.flush();
}

// Takes the unit out of the list and ends its connection. The descriptor is
// released only when nobody can still write to it: the writer has ended, and
// a broadcaster that still holds the unit finds it closed. A writer that never
// answers leaves it to the last handle.
void VideohubServer::_close_unit(const std::shared_ptr<Unit>& unit) {
    _drop(unit); // a send in progress fails at once
    if (unit->writer_done.wait_for(WRITER_GRACE)) {
        Lock write(unit->write_lock);
        unit->closed = true;
        unit->stream->close();
    }
}

void VideohubServer::_write_unit(const std::shared_ptr<Unit>& unit) {
    struct Done {
        OneShotEvent& event;
        ~Done() { event.set(); }
    } done{unit->writer_done};
    try {
        while (unit->outbox.wait()) {
            Lock write(unit->write_lock);
            if (unit->send_remainder())
                _count_delivered(1);
            while (auto out = unit->outbox.try_take()) {
                unit->stream->send_all(*out->dump);
                if (out->counted)
                    _count_delivered(1);
            }
        }
    } catch (const std::exception&) {
        // The unit did not take a dump within its send time-out, or has gone:
        // it is dropped, and its reader logs the disconnection.
        _drop(unit);
    }
}

// The analysis cannot follow a try-lock held by std::unique_lock.
std::uint64_t
VideohubServer::_deliver(const std::shared_ptr<Unit>& unit) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock write(unit->write_lock, std::try_to_lock);
    if (write && unit->closed)
        return 0; // gone since the caller took its list
    if (!write || !unit->remainder.empty()) {
        // Someone is writing to this unit, or a dump waits to be finished:
        // its writer takes the newest dump next.
        unit->outbox.wake();
        return 0;
    }
    std::uint64_t delivered = 0;
    try {
        while (auto out = unit->outbox.try_take()) {
            const std::string& dump = *out->dump;
            const std::size_t sent = unit->stream->send_now(dump);
            if (sent < dump.size()) {
                // The socket is full: the writer finishes this dump, within
                // the unit's time-out, before anything else goes out.
                unit->remainder.assign(dump, sent);
                unit->remainder_counted = out->counted;
                unit->outbox.wake();
                return delivered;
            }
            delivered += out->counted ? 1 : 0;
        }
    } catch (const std::exception&) {
        write.unlock();
        _drop(unit); // its reader logs the disconnection
    }
    return delivered;
}

void VideohubServer::_count_delivered(std::uint64_t dumps) {
    if (dumps != 0)
        _status->update([&](StatusFields& s) { s.hollyland_packets += dumps; });
}

void VideohubServer::deliver() {
    std::vector<std::shared_ptr<Unit>> units;
    {
        Lock clients(_clients_lock);
        units = _clients;
    }
    std::uint64_t delivered = 0;
    for (const auto& unit : units)
        delivered += _deliver(unit);
    _count_delivered(delivered); // one status change for the whole cut
}

void VideohubServer::_drop(const std::shared_ptr<Unit>& unit) {
    {
        Lock clients(_clients_lock);
        auto it = std::find(_clients.begin(), _clients.end(), unit);
        if (it != _clients.end()) {
            _clients.erase(it);
            _publish_units_locked();
        }
    }
    unit->outbox.close();
    unit->stream->shutdown();
}

void VideohubServer::broadcast(std::string dump) {
    auto shared = std::make_shared<const std::string>(std::move(dump));
    Lock clients(_clients_lock);
    _current = shared;
    for (auto& unit : _clients)
        unit->outbox.put({shared, true});
}

void VideohubServer::set_current(std::string dump) {
    auto shared = std::make_shared<const std::string>(std::move(dump));
    Lock clients(_clients_lock);
    _current = std::move(shared);
}

void VideohubServer::_publish_units_locked() {
    std::vector<UnitStatus> units;
    units.reserve(_clients.size());
    for (const auto& unit : _clients)
        units.push_back({unit->who, unit->connected_since, unit->last_ping});
    _status->update([&](StatusFields& s) {
        s.hollyland_clients = static_cast<std::int64_t>(units.size());
        s.units = std::move(units);
    });
}

void VideohubServer::_ping_answered(const std::shared_ptr<Unit>& unit) {
    const double now = _status->now();
    Lock clients(_clients_lock);
    // A unit dropped meanwhile is no longer listed.
    if (std::find(_clients.begin(), _clients.end(), unit) == _clients.end())
        return;
    unit->last_ping = now;
    _publish_units_locked();
}

void VideohubServer::stop() {
    _life.stop(); // the port is free when this returns
    {
        Lock clients(_clients_lock);
        for (auto& unit : _clients) {
            unit->outbox.close();
            unit->stream->shutdown();
        }
        _clients.clear();
    }
    _status->update([](StatusFields& s) {
        s.hollyland_clients = 0;
        s.units.clear();
    });
}

std::optional<std::string> VideohubServer::bind_error() const {
    return _bind_error;
}

int VideohubServer::listening_port() const {
    auto server = _life.socket();
    if (!server)
        return 0;
    try {
        return server->local().port;
    } catch (const std::system_error&) {
        return 0; // released meanwhile
    }
}

} // namespace lumivex
