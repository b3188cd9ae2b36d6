/*
 * Gives each client that sends a hello its own numbered, reliable session, all under one mutex.
 * _on_datagram, called from SimSwitcher's receive callback, opens sessions, clears acknowledged
 * packets and applies client commands. The timer thread, through _service_locked, ends silent
 * sessions, releases held datagrams, resends overdue packets and sends heartbeats. Numbered
 * packets pass through _send_locked (id and pending list), then _transmit_locked (faults), then
 * _put_locked (the socket). Acknowledgements skip the numbering, and the handshake response also
 * skips the faults. The public setters change the SwitcherState first and then broadcast the
 * change to every open session.
 */
#include "live_switcher.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sources/atem/atem_reader.h"

namespace lumivex::sim {

namespace {

// These are bits of the first header byte, tested and set below: reliable packet, hello, resend
// and acknowledgement.
constexpr std::uint8_t FLAG_RELIABLE = 0x08;
constexpr std::uint8_t FLAG_HELLO = 0x10;
constexpr std::uint8_t FLAG_RESEND = 0x20;
constexpr std::uint8_t FLAG_ACK = 0x80;
// Packet ids use 15 bits, so they run from 32767 back to 0.
constexpr std::uint32_t ID_RANGE = 32768;
// A reordered datagram waits this long at most for another to overtake it.
constexpr Millis HOLD_AT_MOST{30};

// Reads a big-endian 16-bit value at `at`. Every caller has already checked that the datagram
// holds at least 12 bytes, which covers offsets 2, 4 and 10.
std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                      static_cast<unsigned char>(b[at + 1]));
}

// Writes "0x" and four lowercase hex digits, e.g. 32769 gives 0x8001. Eight bytes hold those six
// characters plus the terminator.
std::string hex16(std::uint16_t value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(value));
    return hex;
}

// Keyed by address and port, so two clients on one host get separate sessions.
std::string key_of(const net::Endpoint& e) {
    return e.ip + ":" + std::to_string(e.port);
}

// Whether an acknowledgement of `ack` covers packet `id`: the same id, or one
// up to half the id range before it, across the wrap.
bool covered(std::uint16_t ack, std::uint16_t id) {
    // Worked numbers: ack 2 covers id 32766, since (2 + 32768 - 32766) % 32768 = 4. It does not
    // cover id 5, since that gives 32765, which is not below 16384.
    const std::uint32_t behind = (ack + ID_RANGE - id) % ID_RANGE;
    return behind < ID_RANGE / 2;
}

// Byte 0 becomes the acknowledgement flag alone. The acknowledged id goes into bytes 4 and 5, the
// same place _on_client_packet_locked reads a client's acknowledgement from.
std::string ack_packet(std::uint16_t session, std::uint16_t id) {
    std::string out = SimSwitcher::packet(session, 0, "");
    out[0] = static_cast<char>(FLAG_ACK);
    out[4] = static_cast<char>(id >> 8);
    out[5] = static_cast<char>(id & 0xFF);
    return out;
}

} // namespace

// _state is built from the dump when one is given, and otherwise from the M/E and camera counts.
// The receive callback and the timer thread start in the body, after every member they reach into
// has been built.
LiveSwitcher::LiveSwitcher(Options options)
    : _options(std::move(options)),
      _state(_options.dump.empty() ? SwitcherState(_options.mes, _options.cameras)
                                   : SwitcherState(_options.dump)),
      _faults(_options.faults),
      _sim(SimSwitcher::Options{_options.host, _options.port, false, false}) {
    _sim.set_on_receive([this](const net::Datagram& d) { _on_datagram(d); });
    _timer_thread = std::thread([this] { _timer(); });
}

// Clearing the callback first stops new datagrams from reaching the sessions. _quit is set under
// _mutex, so the timer cannot miss the wake between its check and its wait. The thread is joined
// before any member is destroyed.
LiveSwitcher::~LiveSwitcher() {
    _sim.set_on_receive({});
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _timer_wake.notify_all();
    if (_timer_thread.joinable())
        _timer_thread.join();
}

int LiveSwitcher::mes() const {
    std::lock_guard lock(_mutex);
    return _state.mes();
}

bool LiveSwitcher::connected() const {
    return clients() > 0;
}

// Counts only sessions whose handshake acknowledgement has arrived. A client that greeted but has
// not acknowledged yet is in _clients but is not counted.
std::size_t LiveSwitcher::clients() const {
    std::lock_guard lock(_mutex);
    return static_cast<std::size_t>(
        std::count_if(_clients.begin(), _clients.end(), [](auto& c) { return c.second.open; }));
}

std::vector<LiveSwitcher::ClientInfo> LiveSwitcher::client_list() const {
    std::lock_guard lock(_mutex);
    std::vector<ClientInfo> out;
    for (const auto& [key, c] : _clients)
        out.push_back({c.endpoint, c.session, c.open, c.packets, c.resends, c.pending.size()});
    return out;
}

// The predicate counts open sessions again after each wake of _changed, so spurious wakes and
// notifications for other clients only cause a recount.
bool LiveSwitcher::wait_clients(std::size_t n, Millis timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(_clients.begin(), _clients.end(),
                                                      [](auto& c) { return c.second.open; })) >= n;
    });
}

std::pair<int, int> LiveSwitcher::buses(int me) const {
    std::lock_guard lock(_mutex);
    return _state.buses(me);
}

std::uint64_t LiveSwitcher::datagrams_sent() const {
    std::lock_guard lock(_mutex);
    return _sent;
}

std::uint64_t LiveSwitcher::resends() const {
    std::lock_guard lock(_mutex);
    return _resends;
}

// Sums the pending packets over every session, open or not.
std::size_t LiveSwitcher::unacknowledged() const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const auto& [key, c] : _clients)
        n += c.pending.size();
    return n;
}

LiveSwitcher::FaultCounts LiveSwitcher::faults_injected() const {
    std::lock_guard lock(_mutex);
    return _fault_counts;
}

namespace {
// Reports the M/E counted from 1, as the trace does. For example, me 2 on a switcher with 2 M/Es
// reads "M/E 3: the switcher has 2 M/Es".
[[noreturn]] void no_such_me(int me, int mes) {
    throw std::out_of_range("M/E " + std::to_string(me + 1) + ": the switcher has " +
                            std::to_string(mes) + (mes == 1 ? " M/E" : " M/Es"));
}
} // namespace

// The state changes before the broadcast, so a client that opens later gets the new program in its
// initial packets even when this returns false.
bool LiveSwitcher::set_program(int me, int source) {
    std::lock_guard lock(_mutex);
    if (!_state.set_program(me, source))
        no_such_me(me, _state.mes());
    return _broadcast_locked(_state.program_change(me), "M/E " + std::to_string(me + 1) +
                                                            " program " + std::to_string(source));
}

bool LiveSwitcher::set_preview(int me, int source) {
    std::lock_guard lock(_mutex);
    if (!_state.set_preview(me, source))
        no_such_me(me, _state.mes());
    return _broadcast_locked(_state.preview_change(me), "M/E " + std::to_string(me + 1) +
                                                            " preview " + std::to_string(source));
}

namespace {
// Turns a change that SwitcherState refused (an empty optional) into out_of_range. So keyer, dsk,
// super_source_box and transition throw before anything is broadcast.
const std::string& sent_or_refused(const std::optional<std::string>& blocks) {
    if (!blocks)
        throw std::out_of_range("this switcher has no such keyer, DSK, box or M/E");
    return *blocks;
}
} // namespace

bool LiveSwitcher::keyer(int me, int keyer, bool on_air, SwitcherState::KeyType type, int fill,
                         int cut) {
    std::lock_guard lock(_mutex);
    return _broadcast_locked(sent_or_refused(_state.keyer(me, keyer, on_air, type, fill, cut)),
                             "M/E " + std::to_string(me + 1) + " keyer " +
                                 std::to_string(keyer + 1) + (on_air ? " on air" : " off air"));
}

bool LiveSwitcher::dsk(int dsk, bool on_air, int fill, int cut) {
    std::lock_guard lock(_mutex);
    return _broadcast_locked(sent_or_refused(_state.dsk(dsk, on_air, fill, cut)),
                             "DSK " + std::to_string(dsk + 1) + (on_air ? " on air" : " off air"));
}

bool LiveSwitcher::super_source_box(int box, bool enabled, int source) {
    std::lock_guard lock(_mutex);
    return _broadcast_locked(sent_or_refused(_state.super_source_box(box, enabled, source)),
                             "SuperSource box " + std::to_string(box + 1) +
                                 (enabled ? " on" : " off"));
}

bool LiveSwitcher::transition(int me, int style, int position, int source) {
    std::lock_guard lock(_mutex);
    return _broadcast_locked(sent_or_refused(_state.transition(me, style, position, source)),
                             "M/E " + std::to_string(me + 1) + " transition at " +
                                 std::to_string(position));
}

bool LiveSwitcher::cut(int me) {
    std::lock_guard lock(_mutex);
    if (!_state.cut(me))
        no_such_me(me, _state.mes());
    // The buses are read after the cut, so the trace names the swapped sources.
    auto [program, preview] = _state.buses(me);
    return _broadcast_locked(_state.cut_change(me), "M/E " + std::to_string(me + 1) +
                                                        " cut: program " + std::to_string(program) +
                                                        ", preview " + std::to_string(preview));
}

// The time is taken under the lock before any datagram is sent, so it is no later than the first
// send. It is discarded when no client was open.
std::optional<LiveSwitcher::Clock::time_point>
LiveSwitcher::send_commands(std::string_view commands, std::string_view what) {
    std::lock_guard lock(_mutex);
    auto at = Clock::now();
    if (!_broadcast_locked(std::string(commands), std::string(what)))
        return std::nullopt;
    return at;
}

bool LiveSwitcher::_broadcast_locked(const std::string& commands, const std::string& what) {
    bool any = false;
    // There is one fault key per broadcast, so every client draws the same fate for the same
    // change. The counter advances even with no open client.
    const auto fault_key = DatagramFaults::key(DatagramFaults::Kind::change, _changes++);
    for (auto& [key, c] : _clients) {
        if (!c.open)
            continue;
        _send_locked(c, commands, what, fault_key);
        any = true;
    }
    return any;
}

void LiveSwitcher::_on_datagram(const net::Datagram& d) {
    const std::string& data = d.data;
    std::lock_guard lock(_mutex);
    // Shorter datagrams are ignored because every header field read below (session at 2, ack id at
    // 4, packet id at 10) lies within the first 12 bytes.
    if (data.size() < 12) {
        _trace_locked("← " + std::to_string(data.size()) + " bytes (too short, ignored)");
        return;
    }
    const auto flags = static_cast<unsigned char>(data[0]);
    // A hello is handled before the lookup, because it is what creates or replaces the client.
    if (flags & FLAG_HELLO) {
        _on_hello_locked(d.from);
        return;
    }
    auto it = _clients.find(key_of(d.from));
    if (it == _clients.end()) {
        _trace_locked("← " + std::to_string(data.size()) + " bytes from " + key_of(d.from) +
                      " (no session, ignored)");
        return;
    }
    Client& c = it->second;
    // Any datagram from a known endpoint keeps the session alive, even one that carries another
    // session id.
    c.last_heard = Clock::now();
    const std::uint16_t session = be16(data, 2);
    // An acknowledgement carrying the handshake session opens the session and wakes the waiters on
    // _changed. The initial state then goes out as numbered packets keyed by their index, so every
    // client's opening meets the same faults. Repeats are ignored once the session is open.
    if ((flags & FLAG_ACK) && session == ATEMReader::HANDSHAKE_SESSION) {
        if (c.open)
            return; // a repeat
        c.open = true;
        _changed.notify_all();
        _trace_locked(_name_locked(c) + " handshake acknowledged: session " + hex16(c.session) +
                      " open, sending the initial state");
        const auto packets = _state.initial_packets();
        for (std::size_t i = 0; i < packets.size(); ++i)
            _send_locked(c, packets[i], "", DatagramFaults::key(DatagramFaults::Kind::opening, i));
        return;
    }
    if (session != c.session) {
        _trace_locked(_name_locked(c) + " ← " + std::to_string(data.size()) + " bytes, session " +
                      hex16(session) + " (not ours)");
        return;
    }
    _on_client_packet_locked(c, data);
}

// A second hello from the same endpoint discards the old session together with its pending
// packets, so the new session starts again from first_id.
void LiveSwitcher::_on_hello_locked(const net::Endpoint& from) {
    const auto now = Clock::now();
    const std::string key = key_of(from);
    if (auto old = _clients.find(key); old != _clients.end()) {
        _trace_locked("[" + hex16(old->second.session) + "] " + key +
                      " greets again: its session is closed");
        _clients.erase(old);
        _changed.notify_all();
    }
    // A fresh session id per connection, as a switcher hands them out.
    _last_session = static_cast<std::uint16_t>(0x8000 | ((_last_session + 1) & 0x7FFF));
    Client& c = _clients[key];
    c.endpoint = from;
    c.session = _last_session;
    // first_id is reduced modulo 32768; for example, 40000 starts at 7232.
    c.next_id = static_cast<std::uint16_t>(_options.first_id % ID_RANGE);
    c.last_heard = now;
    _trace_locked("← handshake from " + key);
    // The response carries the id before the session's first packet: that is
    // where the client starts counting.
    const auto before = static_cast<std::uint16_t>((c.next_id + ID_RANGE - 1) % ID_RANGE);
    // The response goes straight to the socket: it is not numbered, not kept pending and not
    // passed through the faults.
    _put_locked(c, SimSwitcher::handshake_response(before));
    _trace_locked("→ handshake response (session " + hex16(c.session) + " to follow)");
    // Wakes the timer so that it can end this session if the client never speaks again.
    _wake_timer_locked(now + _options.session_timeout);
}

void LiveSwitcher::_on_client_packet_locked(Client& c, std::string_view data) {
    const auto flags = static_cast<unsigned char>(data[0]);
    // One acknowledgement clears every pending packet it covers in a single sweep; for example,
    // ack 10 clears ids 3 through 10 at once.
    if (flags & FLAG_ACK) {
        const std::uint16_t id = be16(data, 4);
        const auto before = c.pending.size();
        std::erase_if(c.pending, [&](const Pending& p) { return covered(id, p.id); });
        const auto covered_now = before - c.pending.size();
        if (!_options.trace_quiet)
            _trace_locked(_name_locked(c) + " ← ack #" + std::to_string(id) +
                          (covered_now == 0   ? " (repeat)"
                           : covered_now == 1 ? ""
                                              : " (" + std::to_string(covered_now) + " packets)"));
    }
    // Only reliable packets carry a client packet id to take and acknowledge; a bare
    // acknowledgement stops here.
    if (!(flags & FLAG_RELIABLE))
        return;
    // The client's own packets: taken once and in order, each acknowledged.
    const std::uint16_t id = be16(data, 10);
    // The session's first reliable packet is taken whatever its id. After that, only the id one
    // past the last taken, modulo 32768, counts as new.
    const bool next = !c.client_last || id == (*c.client_last + 1) % ID_RANGE;
    if (!next && !covered(*c.client_last, id))
        return; // ahead of one we missed: the client resends that one first
    // A duplicate arrives here with next false. It is acknowledged again, but its commands are not
    // applied a second time.
    if (next)
        c.client_last = id;
    // The acknowledgement names the last packet taken in order, which is not always this one. Its
    // fault key comes from the client's own acknowledgement counter.
    _transmit_locked(
        c, ack_packet(c.session, *c.client_last),
        DatagramFaults::key(DatagramFaults::Kind::acknowledgement, c.acknowledgements++));
    // The commands end at ATEMReader::header_length, clipped to the bytes received. Nothing is
    // applied unless bytes remain past the 12-byte header.
    const std::size_t end = std::min(data.size(), ATEMReader::header_length(data));
    if (next && end > 12)
        _apply_requests_locked(data.substr(12, end - 12));
}

void LiveSwitcher::_apply_requests_locked(std::string_view commands) {
    // A refused request is traced and skipped, and the rest are still applied. Each accepted
    // change is broadcast to every open client, including the one that asked.
    for (const auto& r : SwitcherState::requests_in(commands)) {
        const std::string me = "M/E " + std::to_string(r.me + 1);
        bool done = false;
        std::string change;
        std::string what;
        switch (r.kind) {
        case SwitcherState::Request::program:
            done = _state.set_program(r.me, r.source);
            change = done ? _state.program_change(r.me) : "";
            what = me + " program " + std::to_string(r.source);
            break;
        case SwitcherState::Request::preview:
            done = _state.set_preview(r.me, r.source);
            change = done ? _state.preview_change(r.me) : "";
            what = me + " preview " + std::to_string(r.source);
            break;
        case SwitcherState::Request::cut:
            done = _state.cut(r.me);
            change = done ? _state.cut_change(r.me) : "";
            what = me + " cut: program " + std::to_string(_state.buses(r.me).first) + ", preview " +
                   std::to_string(_state.buses(r.me).second);
            break;
        }
        if (!done) {
            _trace_locked("← a client asked for " + me + ": refused, the switcher has " +
                          std::to_string(_state.mes()));
            continue;
        }
        _trace_locked("← a client asked for " + what);
        _broadcast_locked(change, what);
    }
}

// The packet is added to pending before it is transmitted, so a dropped or held datagram is still
// resent once resend_after passes. Ids wrap at 32768.
void LiveSwitcher::_send_locked(Client& c, std::string_view commands, const std::string& what,
                                std::uint64_t key) {
    const std::uint16_t id = c.next_id;
    c.next_id = static_cast<std::uint16_t>((c.next_id + 1) % ID_RANGE);
    std::string bytes = SimSwitcher::packet(c.session, id, commands);
    const auto now = Clock::now();
    c.pending.push_back(Pending{id, bytes, now, key});
    ++c.packets;
    // An empty command body is a heartbeat; it is left out of the trace when trace_quiet is set.
    const bool heartbeat = commands.empty();
    if (!heartbeat || !_options.trace_quiet)
        _trace_locked(_name_locked(c) + " → #" + std::to_string(id) + " " +
                      (what.empty() ? SwitcherState::describe(commands) : what) + " (" +
                      std::to_string(bytes.size()) + " bytes)");
    _transmit_locked(c, bytes, key);
    _wake_timer_locked(now + _options.resend_after);
}

void LiveSwitcher::_transmit_locked(Client& c, std::string_view bytes, std::uint64_t key) {
    const auto now = Clock::now();
    // last_sent is set even when the datagram is then dropped, so a lost packet still delays the
    // next heartbeat.
    c.last_sent = now;
    const auto fate = _faults.fate(key);
    // A dropped datagram is never counted as duplicated, because fate gives it a single copy.
    _fault_counts.dropped += fate.drop ? 1 : 0;
    _fault_counts.duplicated += fate.copies > 1 ? 1 : 0;
    if (fate.drop)
        return;
    // Only one datagram per client can be held. While one waits, another hold is ignored and that
    // datagram goes out now, which overtakes the held one.
    if (fate.hold && !c.held) {
        ++_fault_counts.held;
        c.held = std::string(bytes);
        c.held_copies = fate.copies;
        c.held_until = now + HOLD_AT_MOST;
        _wake_timer_locked(c.held_until);
        return;
    }
    for (int i = 0; i < fate.copies; ++i)
        _put_locked(c, bytes);
    if (c.held) // overtaken: the held datagram follows the one just sent
        _release_locked(c);
}

void LiveSwitcher::_release_locked(Client& c) {
    // The bytes are moved out and the slot emptied before sending, so the next hold can use it.
    std::string held = std::move(*c.held);
    c.held.reset();
    for (int i = 0; i < c.held_copies; ++i)
        _put_locked(c, held);
}

// A failed send is traced and swallowed, so no exception leaves a caller that holds the lock.
// _sent counts only datagrams handed over without an error.
void LiveSwitcher::_put_locked(Client& c, std::string_view bytes) {
    try {
        _sim.send_to(bytes, c.endpoint);
        ++_sent;
    } catch (const std::exception& e) {
        _trace_locked(std::string("send failed: ") + e.what());
    }
}

// This only pulls the next wake earlier. A later deadline is picked up when the timer's current
// pass computes its own due time.
void LiveSwitcher::_wake_timer_locked(Clock::time_point at) {
    if (at < _timer_due) {
        _timer_due = at;
        _timer_wake.notify_one();
    }
}

// _mutex is held except while waiting. Each pass services every client, then sleeps until the due
// time that pass returned, or less if _wake_timer_locked lowers _timer_due.
void LiveSwitcher::_timer() {
    std::unique_lock lock(_mutex);
    while (!_quit.load()) {
        _timer_due = _service_locked(Clock::now());
        _timer_wake.wait_until(lock, _timer_due);
    }
}

LiveSwitcher::Clock::time_point LiveSwitcher::_service_locked(Clock::time_point now) {
    // The next wake is never more than one second away.
    auto due = now + Millis(1000);
    for (auto it = _clients.begin(); it != _clients.end();) {
        Client& c = it->second;
        // The timeout applies to every client, open or not, so a client that greets but never
        // acknowledges the handshake is removed too. Waiters are woken only when an open session
        // closes.
        if (now - c.last_heard >= _options.session_timeout) {
            _trace_locked(_name_locked(c) + " " + it->first + " silent for " +
                          std::to_string(_options.session_timeout.count()) +
                          " ms: session closed, waiting for a new handshake");
            const bool was_open = c.open;
            it = _clients.erase(it);
            if (was_open)
                _changed.notify_all();
            continue;
        }
        due = std::min(due, c.last_heard + _options.session_timeout);
        if (c.held) {
            if (now >= c.held_until) {
                _release_locked(c);
            } else {
                due = std::min(due, c.held_until);
            }
        }
        if (c.open) {
            // From the first overdue packet on, everything unacknowledged goes
            // again: a client takes packets only in order, so it dropped
            // whatever came after the one it missed.
            bool overdue = false;
            // For example, with resend_after at 250 ms and pending ids 5, 6 and 7 sent 300, 200
            // and 100 ms ago, 5 is overdue, so 6 and 7 go again with it.
            for (auto& p : c.pending) {
                overdue = overdue || now - p.sent >= _options.resend_after;
                if (!overdue) {
                    due = std::min(due, p.sent + _options.resend_after);
                    continue;
                }
                // The resend flag is written into the stored bytes, so later resends carry it too.
                // Adding the resend count at bit 40 gives each attempt its own fault key, so a
                // packet dropped once is drawn again.
                p.sent = now;
                p.bytes[0] =
                    static_cast<char>(static_cast<unsigned char>(p.bytes[0]) | FLAG_RESEND);
                ++c.resends;
                ++_resends;
                _trace_locked(_name_locked(c) + " → #" + std::to_string(p.id) + " resent");
                _transmit_locked(c, p.bytes, p.key + (std::uint64_t{++p.resends} << 40));
                due = std::min(due, now + _options.resend_after);
            }
            // The heartbeat interval counts from the last datagram of any kind, resends included.
            if (now - c.last_sent >= _options.heartbeat)
                _send_locked(c, "", "heartbeat",
                             DatagramFaults::key(DatagramFaults::Kind::heartbeat, c.heartbeats++));
            due = std::min(due, c.last_sent + _options.heartbeat);
        }
        ++it;
    }
    return due;
}

// The callback runs under _mutex, which every caller holds, so trace lines come out in the order
// things happened.
void LiveSwitcher::_trace_locked(const std::string& line) {
    if (_options.trace)
        _options.trace(line);
}

std::string LiveSwitcher::_name_locked(const Client& c) const {
    return "[" + hex16(c.session) + "]";
}

} // namespace lumivex::sim
