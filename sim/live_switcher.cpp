#include "live_switcher.h"

#include <algorithm>
#include <cstring>

#include "atem.h"

namespace lumivex::sim {

namespace {

constexpr std::uint8_t FLAG_RELIABLE = 0x08;
constexpr std::uint8_t FLAG_RESEND = 0x20;
constexpr std::uint8_t FLAG_ACK = 0x80;
constexpr std::size_t MAX_PACKET = 1400;

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                      static_cast<unsigned char>(b[at + 1]));
}

void put16(std::string& out, int value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// A fixed-width, zero-padded text field.
std::string field(std::string_view text, std::size_t width) {
    std::string out(text.substr(0, width));
    out.resize(width, '\0');
    return out;
}

std::string input_properties(int id, std::string_view long_name, std::string_view short_name,
                             int port_type) {
    std::string p;
    put16(p, id);
    p += field(long_name, 20);
    p += field(short_name, 4);
    p += '\0';   // names are the defaults
    p += '\x01'; // available external port types: SDI
    p += '\0';   // external port type
    p += static_cast<char>(port_type);
    p += '\0';
    p += static_cast<char>(port_type);
    p += '\x01'; // availability: M/E 1 and up
    p += '\x1f'; // M/E availability
    p.resize(36, '\0');
    return p;
}

} // namespace

LiveSwitcher::LiveSwitcher(Options options)
    : _options(std::move(options)),
      _sim(SimSwitcher::Options{_options.host, _options.port, true, false}) {
    if (!_options.dump.empty()) {
        _buses = buses_in(_options.dump);
    } else {
        // A believable opening: camera 1 on air, camera 2 cued, on every M/E.
        for (int me = 0; me < std::max(1, _options.mes); ++me)
            _buses[me] = {1, std::min(2, std::max(1, _options.cameras))};
    }
    if (_buses.empty())
        _buses[0] = {0, 0};
    _sim.set_on_receive([this](const net::Datagram& d) { _on_datagram(d); });
    _timer_thread = std::thread([this] { _timer(); });
}

LiveSwitcher::~LiveSwitcher() {
    _quit = true;
    _sim.set_on_receive({});
    if (_timer_thread.joinable())
        _timer_thread.join();
}

int LiveSwitcher::mes() const {
    std::lock_guard lock(_mutex);
    return _buses.empty() ? 0 : _buses.rbegin()->first + 1;
}

bool LiveSwitcher::connected() const {
    std::lock_guard lock(_mutex);
    return _connected;
}

bool LiveSwitcher::wait_connected(Millis timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _connected; });
}

std::pair<int, int> LiveSwitcher::buses(int me) const {
    std::lock_guard lock(_mutex);
    auto it = _buses.find(me);
    return it == _buses.end() ? std::pair{0, 0} : it->second;
}

std::uint64_t LiveSwitcher::datagrams_sent() const {
    std::lock_guard lock(_mutex);
    return _sent;
}

std::uint64_t LiveSwitcher::resends() const {
    std::lock_guard lock(_mutex);
    return _resends;
}

std::size_t LiveSwitcher::unacknowledged() const {
    std::lock_guard lock(_mutex);
    return _pending.size();
}

bool LiveSwitcher::set_program(int me, int source) {
    std::lock_guard lock(_mutex);
    _buses[me].first = source;
    if (!_connected)
        return false;
    _send_locked(SimSwitcher::PrgI(me, source) + _tally_block_locked(),
                 "M/E " + std::to_string(me + 1) + " program " + std::to_string(source));
    return true;
}

bool LiveSwitcher::set_preview(int me, int source) {
    std::lock_guard lock(_mutex);
    _buses[me].second = source;
    if (!_connected)
        return false;
    _send_locked(SimSwitcher::PrvI(me, source) + _tally_block_locked(),
                 "M/E " + std::to_string(me + 1) + " preview " + std::to_string(source));
    return true;
}

bool LiveSwitcher::cut(int me) {
    std::lock_guard lock(_mutex);
    auto& [program, preview] = _buses[me];
    std::swap(program, preview);
    if (!_connected)
        return false;
    _send_locked(SimSwitcher::PrgI(me, program) + SimSwitcher::PrvI(me, preview) +
                     _tally_block_locked(),
                 "M/E " + std::to_string(me + 1) + " cut: program " + std::to_string(program) +
                     ", preview " + std::to_string(preview));
    return true;
}

std::optional<LiveSwitcher::Clock::time_point>
LiveSwitcher::send_commands(std::string_view commands, std::string_view what) {
    std::lock_guard lock(_mutex);
    if (!_connected)
        return std::nullopt;
    auto at = Clock::now();
    _send_locked(commands, std::string(what));
    return at;
}

void LiveSwitcher::_on_datagram(const net::Datagram& d) {
    const std::string& data = d.data;
    std::lock_guard lock(_mutex);
    if (data.size() >= 4 && data.compare(0, 4, "\x10\x14\x53\xAB", 4) == 0) {
        // A (re)connecting bridge: SimSwitcher has answered; the new session's
        // dump follows its acknowledgement of that answer.
        ++_sent;
        _bridge = d.from;
        _connected = false;
        _awaiting_ack = true;
        _pending.clear();
        _trace_locked("← handshake from " + d.from.ip + ":" + std::to_string(d.from.port));
        _trace_locked("→ handshake response");
        return;
    }
    if (data.size() < 12) {
        _trace_locked("← " + std::to_string(data.size()) + " bytes (too short, ignored)");
        return;
    }
    const bool ack = static_cast<unsigned char>(data[0]) & FLAG_ACK;
    const std::uint16_t session = be16(data, 2);
    if (ack && session == ATEMReader::HANDSHAKE_SESSION) {
        if (!_awaiting_ack)
            return;
        _trace_locked("← handshake acknowledged");
        _start_session_locked();
        return;
    }
    if (ack && session == _session) {
        const std::uint16_t id = be16(data, 4);
        const bool known = _pending.erase(id) > 0;
        if (!_options.trace_quiet)
            _trace_locked("← ack #" + std::to_string(id) + (known ? "" : " (repeat)"));
        return;
    }
    _trace_locked("← " + std::to_string(data.size()) + " bytes, session 0x" + [&] {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", session);
        return std::string(hex);
    }() + " (not ours)");
}

void LiveSwitcher::_start_session_locked() {
    _awaiting_ack = false;
    // A fresh session id per connection, as a switcher hands out.
    _session = static_cast<std::uint16_t>(0x8000 | ((_session + 1) & 0x7FFF));
    _next_id = 1;
    _pending.clear();
    _connected = true;
    _changed.notify_all();
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", _session);
    _trace_locked(std::string("session 0x") + hex + " open, sending the initial state");
    auto packets = _options.dump.empty() ? own_dump(static_cast<int>(_buses.rbegin()->first + 1),
                                                    _options.cameras, _buses)
                                         : _options.dump;
    for (auto& commands : packets)
        _send_locked(commands, "");
}

void LiveSwitcher::_send_locked(std::string_view commands, const std::string& what) {
    const std::uint16_t id = _next_id;
    _next_id = static_cast<std::uint16_t>(_next_id >= 0x7FFF ? 1 : _next_id + 1);
    std::string bytes = SimSwitcher::packet(_session, id, commands);
    bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) | FLAG_RELIABLE);
    _transmit_locked(bytes);
    _pending[id] = Pending{bytes, Clock::now(), 0};
    const bool heartbeat = commands.empty();
    if (!heartbeat || !_options.trace_quiet)
        _trace_locked("→ #" + std::to_string(id) + " " +
                      (what.empty() ? describe(commands) : what) + " (" +
                      std::to_string(bytes.size()) + " bytes)");
}

void LiveSwitcher::_transmit_locked(std::string_view bytes) {
    if (!_bridge)
        return;
    try {
        _sim.send_to(bytes, *_bridge);
        ++_sent;
        _last_sent = Clock::now();
    } catch (const std::exception& e) {
        _trace_locked(std::string("send failed: ") + e.what());
    }
}

void LiveSwitcher::_timer() {
    while (!_quit.load()) {
        std::this_thread::sleep_for(Millis(20));
        std::lock_guard lock(_mutex);
        if (!_connected)
            continue;
        const auto now = Clock::now();
        for (auto it = _pending.begin(); it != _pending.end();) {
            Pending& p = it->second;
            if (now - p.sent < _options.resend_after) {
                ++it;
                continue;
            }
            if (p.resends >= _options.max_resends) {
                _trace_locked("the bridge stopped acknowledging (#" + std::to_string(it->first) +
                              "): session closed, waiting for a new handshake");
                _connected = false;
                _pending.clear();
                break;
            }
            ++p.resends;
            ++_resends;
            p.sent = now;
            p.bytes[0] = static_cast<char>(static_cast<unsigned char>(p.bytes[0]) | FLAG_RESEND);
            _transmit_locked(p.bytes);
            _trace_locked("→ #" + std::to_string(it->first) + " resent (" +
                          std::to_string(p.resends) + ")");
            ++it;
        }
        if (_connected && now - _last_sent >= _options.heartbeat)
            _send_locked("", "heartbeat");
    }
}

std::string LiveSwitcher::_tally_block_locked() const {
    // Tally by index, as switchers send it after every bus change: one byte per
    // input, bit 0 program, bit 1 preview.
    const int inputs = std::max(_options.cameras, 1);
    std::string payload;
    put16(payload, inputs);
    for (int i = 1; i <= inputs; ++i) {
        int flags = 0;
        for (const auto& [me, bus] : _buses) {
            if (bus.first == i)
                flags |= 1;
            if (bus.second == i)
                flags |= 2;
        }
        payload += static_cast<char>(flags);
    }
    payload.resize((payload.size() + 3) / 4 * 4, '\0');
    return SimSwitcher::block("TlIn", payload);
}

void LiveSwitcher::_trace_locked(const std::string& line) {
    if (_options.trace)
        _options.trace(line);
}

std::vector<std::string> LiveSwitcher::own_dump(int mes, int cameras,
                                                const std::map<int, std::pair<int, int>>& buses) {
    std::vector<std::string> blocks;
    {
        std::string p;
        put16(p, 2);
        put16(p, 30);
        blocks.push_back(SimSwitcher::block("_ver", p));
    }
    blocks.push_back(SimSwitcher::block("_pin", field("ATEM Simulated Switcher", 44)));
    {
        std::string p;
        p += static_cast<char>(mes);
        p += static_cast<char>(cameras + 6); // sources: cameras, bars, colours, players
        p += '\x02';                         // colour generators
        p += '\x01';                         // aux outputs
        p += '\x02';                         // downstream keyers
        p += '\x01';                         // stingers
        p += '\x01';                         // DVEs
        p += '\0';                           // super sources
        p.resize(20, '\0');
        blocks.push_back(SimSwitcher::block("_top", p));
    }
    for (int me = 0; me < mes; ++me) {
        std::string p;
        p += static_cast<char>(me);
        p += '\x01'; // keyers
        p.resize(4, '\0');
        blocks.push_back(SimSwitcher::block("_MeC", p));
    }
    for (int cam = 1; cam <= cameras; ++cam)
        blocks.push_back(
            SimSwitcher::block("InPr", input_properties(cam, "Camera " + std::to_string(cam),
                                                        "CAM" + std::to_string(cam), 1)));
    blocks.push_back(SimSwitcher::block("InPr", input_properties(1000, "Color Bars", "BARS", 2)));
    blocks.push_back(SimSwitcher::block("InPr", input_properties(2001, "Color 1", "COL1", 3)));
    blocks.push_back(SimSwitcher::block("InPr", input_properties(2002, "Color 2", "COL2", 3)));
    blocks.push_back(
        SimSwitcher::block("InPr", input_properties(3010, "Media Player 1", "MP1", 4)));
    blocks.push_back(SimSwitcher::block("InPr", input_properties(10010, "Program", "PGM", 128)));
    blocks.push_back(SimSwitcher::block("InPr", input_properties(10011, "Preview", "PVW", 128)));
    for (const auto& [me, bus] : buses) {
        blocks.push_back(SimSwitcher::PrgI(me, bus.first));
        blocks.push_back(SimSwitcher::PrvI(me, bus.second));
    }
    {
        std::string p;
        put16(p, cameras);
        for (int i = 1; i <= cameras; ++i) {
            int flags = 0;
            for (const auto& [me, bus] : buses)
                flags |= (bus.first == i ? 1 : 0) | (bus.second == i ? 2 : 0);
            p += static_cast<char>(flags);
        }
        p.resize((p.size() + 3) / 4 * 4, '\0');
        blocks.push_back(SimSwitcher::block("TlIn", p));
    }
    blocks.push_back(
        SimSwitcher::block("Time", std::string("\x0a\x00\x00\x00\x00\x00\x00\x00", 8)));
    blocks.push_back(SimSwitcher::block("InCm", std::string("\x01\x00\x00\x00", 4)));

    std::vector<std::string> packets{std::string()};
    for (auto& b : blocks) {
        if (packets.back().size() + b.size() > MAX_PACKET - 12)
            packets.emplace_back();
        packets.back() += b;
    }
    return packets;
}

std::map<int, std::pair<int, int>> LiveSwitcher::buses_in(const std::vector<std::string>& dump) {
    std::map<int, std::pair<int, int>> out;
    for (const auto& commands : dump) {
        ATEMReader::_parse_cmds(SimSwitcher::packet(0x8001, 1, commands),
                                [&](std::string_view name, std::string_view payload) {
                                    if (payload.size() < 4 || (name != "PrgI" && name != "PrvI"))
                                        return;
                                    int me = static_cast<unsigned char>(payload[0]);
                                    int src = be16(payload, 2);
                                    (name == "PrgI" ? out[me].first : out[me].second) = src;
                                });
    }
    return out;
}

std::string LiveSwitcher::describe(std::string_view commands) {
    if (commands.empty())
        return "heartbeat";
    std::vector<std::string> names;
    std::size_t total = 0;
    ATEMReader::_parse_cmds(SimSwitcher::packet(0x8001, 1, commands),
                            [&](std::string_view name, std::string_view) {
                                ++total;
                                std::string n(name);
                                if (std::find(names.begin(), names.end(), n) == names.end())
                                    names.push_back(n);
                            });
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i)
        out += (i ? " " : "") + names[i];
    if (names.size() > 8)
        out += " …";
    return out + " [" + std::to_string(total) + " commands]";
}

} // namespace lumivex::sim
