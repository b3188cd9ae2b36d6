/*
 * Simulates the switcher side of a UDP session for tests. Each constructor starts a receive thread
 * that records every datagram from the bridge, counts handshakes and acknowledgements, and
 * remembers the sender as the bridge. It may answer handshakes, then wakes waiters and calls an
 * observer. Static helpers build command blocks, data packets and handshake responses, or load
 * recorded hex dumps. The send methods need the bridge address that the thread learns, so a
 * datagram must arrive before send_raw, send_packet or replay; recorded state sits under _mutex,
 * and the flags the thread reads on each pass are atomics.
 */
#include "sim_switcher.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace lumivex::sim {

namespace {

// Writes the value big-endian, high byte first: 0x1234 appends 0x12 then 0x34.
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// Reads a big-endian 16-bit value at `at`; the caller must make sure two bytes are there.
std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                      static_cast<unsigned char>(b[at + 1]));
}

// Accepts upper- and lower-case digits; any other character throws, so a dump line with inner
// spaces fails to load.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
}

} // namespace

// Port 0 lets the system choose a free port, and _port reads back the one actually bound.
SimSwitcher::SimSwitcher(bool answer_handshake)
    : _socket("127.0.0.1", 0), _port(_socket.local().port), _answer(answer_handshake) {
    // The thread starts last, after every member is initialised, because _loop uses them at once.
    _thread = std::thread([this] { _loop(); });
}

SimSwitcher::SimSwitcher(const Options& options)
    : _socket(options.host, options.port), _port(_socket.local().port),
      _answer(options.answer_handshake), _keep_history(options.keep_history) {
    _thread = std::thread([this] { _loop(); });
}

// The callback is wrapped in a shared_ptr outside the lock. _loop copies that pointer under the
// lock and calls it unlocked, so replacing the observer mid-call leaves the running one alive. An
// empty function stores nullptr, which switches the observer off.
void SimSwitcher::set_on_receive(std::function<void(const net::Datagram&)> callback) {
    auto shared =
        callback ? std::make_shared<std::function<void(const net::Datagram&)>>(std::move(callback))
                 : nullptr;
    std::lock_guard lock(_mutex);
    _on_receive = std::move(shared);
}

SimSwitcher::~SimSwitcher() {
    // _quit is set before the socket closes. Closing makes a blocked receive fail, or it times out
    // within 100 ms; either way _loop stops before join.
    _quit = true;
    _socket.close();
    if (_thread.joinable())
        _thread.join();
}

void SimSwitcher::_loop() {
    while (!_quit.load()) {
        std::optional<net::Datagram> d;
        try {
            // The 100 ms timeout bounds how long a set _quit goes unnoticed; any receive error,
            // including the one caused by closing the socket in the destructor, ends the thread.
            d = _socket.receive(4096, Millis(100));
        } catch (...) {
            return;
        }
        // A timeout yields no datagram; while muted, datagrams are dropped before anything is
        // recorded, answered or signalled.
        if (!d || _muted.load())
            continue;
        const std::string& data = d->data;
        // A handshake is recognised by its first four bytes, the same prefix that
        // handshake_response starts with.
        bool is_handshake = data.size() >= 4 && data.compare(0, 4, "\x10\x14\x53\xAB", 4) == 0;
        std::shared_ptr<std::function<void(const net::Datagram&)>> on_receive;
        {
            std::lock_guard lock(_mutex);
            if (_keep_history)
                _received.push_back(data);
            // The bridge is whoever sent the latest datagram, so send_raw answers the most recent
            // sender.
            _bridge = d->from;
            if (is_handshake) {
                ++_handshakes;
            } else if (data.size() >= 12 && (static_cast<unsigned char>(data[0]) & 0x80)) {
                if (be16(data, 2) == 0x53AB)
                    ++_handshake_acks;
                else if (_keep_history)
                    _acks.push_back({be16(data, 2), be16(data, 4)});
            }
            on_receive = _on_receive;
        }
        // Waiters are woken after the lock is released, since their predicates take _mutex
        // themselves.
        bump();
        if (is_handshake && _answer.load()) {
            try {
                // Answers with packet id 0; a failed send is ignored so the loop keeps receiving.
                _socket.send_to(handshake_response(), d->from);
            } catch (...) {
            }
        }
        if (on_receive) {
            try {
                (*on_receive)(*d);
            } catch (...) {
                // A faulty observer must not end the switcher's receiving.
            }
        }
    }
}

// Lays out an 8-byte header (16-bit total length, 16-bit unread value, four-character name) and
// then the payload; the length assumes a four-byte name. A 4-byte payload gives length 12, and a
// payload over 65527 bytes wraps the length.
std::string SimSwitcher::block(std::string_view name, std::string_view payload,
                               std::uint16_t unread) {
    std::string out;
    put16(out, static_cast<std::uint16_t>(8 + payload.size()));
    put16(out, unread);
    out.append(name);
    out.append(payload);
    return out;
}

// For PrgI(0, 3) the block is 00 0C 00 00, "PrgI", 00 00 00 03.
std::string SimSwitcher::PrgI(int me, int source) {
    std::string payload;
    payload += static_cast<char>(me);
    payload += '\0';
    put16(payload, static_cast<std::uint16_t>(source));
    return block("PrgI", payload);
}

// The payload is 36 bytes: input id, long name in bytes 2–21, short name in 22–25, names flag,
// pad, two 16-bit external-port fields, type, pad, availability and the M/E mask.
std::string SimSwitcher::InPr(int input, std::string_view long_name, std::string_view short_name,
                              const InputPort& port) {
    std::string p;
    put16(p, static_cast<std::uint16_t>(input));
    p.append(long_name.substr(0, 20));
    p.resize(22, '\0');
    p.append(short_name.substr(0, 4));
    p.resize(26, '\0');
    p += port.default_names ? '\x01' : '\0';
    p += '\0';
    const bool external = port.internal_type == 0;
    put16(p, external ? 1 : 0); // available external ports: SDI
    put16(p, external ? 1 : 0); // external port in use
    p += static_cast<char>(port.internal_type);
    p += '\0';
    p += static_cast<char>(port.availability);
    // mes is clamped to 1..4 and turned into a mask with one bit per M/E: mes 2 gives 0b11.
    p += static_cast<char>((1 << std::clamp(port.mes, 1, 4)) - 1); // usable on every M/E
    return block("InPr", p);
}

std::string SimSwitcher::PrvI(int me, int source) {
    std::string payload;
    payload += static_cast<char>(me);
    payload += '\0';
    put16(payload, static_cast<std::uint16_t>(source));
    payload.append(4, '\0'); // real switchers add an in-transition flag and padding
    return block("PrvI", payload);
}

// The length takes 11 bits: its low byte goes in byte 1, and bits 8–10 are ORed into byte 0 beside
// the fixed 0x08 bits, so lengths above 2047 lose their high bits. Passing length_field builds a
// header that disagrees with the real size. The packet id lands in bytes 10–11; for 20 command
// bytes the header begins 08 20.
std::string SimSwitcher::packet(std::uint16_t session, std::uint16_t packet_id,
                                std::string_view commands,
                                std::optional<std::size_t> length_field) {
    std::size_t length = length_field.value_or(12 + commands.size());
    std::string out;
    out += static_cast<char>(0x08 | ((length >> 8) & 0x07));
    out += static_cast<char>(length & 0xFF);
    put16(out, session);
    out.append(6, '\0');
    put16(out, packet_id);
    out.append(commands);
    return out;
}

// Only bytes 10–11 vary, carrying packet_id big-endian; the rest comes from the fixed table.
std::string SimSwitcher::handshake_response(std::uint16_t packet_id) {
    static const unsigned char bytes[] = {0x10, 0x14, 0x53, 0xAB, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                          0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    std::string out(reinterpret_cast<const char*>(bytes), sizeof bytes);
    out[10] = static_cast<char>(packet_id >> 8);
    out[11] = static_cast<char>(packet_id & 0xFF);
    return out;
}

// Each non-empty line becomes one packet's command bytes. Trailing CR and spaces are trimmed, so
// files with CRLF line ends load. An odd-length line or a non-hex character throws, naming the
// file. "000C" yields the two bytes 0x00 0x0C.
std::vector<std::string> SimSwitcher::load_dump(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::vector<std::string> packets;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (line.size() % 2)
            throw std::runtime_error("odd hex line in " + file.string());
        std::string bytes;
        bytes.reserve(line.size() / 2);
        for (std::size_t i = 0; i < line.size(); i += 2)
            bytes += static_cast<char>(hex_value(line[i]) * 16 + hex_value(line[i + 1]));
        packets.push_back(std::move(bytes));
    }
    return packets;
}

// Throws until a datagram has arrived, since _bridge is set only by _loop.
void SimSwitcher::send_raw(std::string_view bytes) {
    auto to = bridge();
    if (!to)
        throw std::runtime_error("the bridge has not greeted the simulated switcher");
    _socket.send_to(bytes, *to);
}

// Sends to any endpoint without needing a learnt bridge address.
void SimSwitcher::send_to(std::string_view bytes, const net::Endpoint& to) {
    _socket.send_to(bytes, to);
}

void SimSwitcher::send_handshake_response(std::uint16_t packet_id) {
    send_raw(handshake_response(packet_id));
}

void SimSwitcher::send_packet(std::uint16_t session, std::uint16_t packet_id,
                              std::string_view commands) {
    send_raw(packet(session, packet_id, commands));
}

// Ids are uint16 and wrap after 65535; three packets from id 1 go out as 1, 2 and 3, and 4 is
// returned.
std::uint16_t SimSwitcher::replay(const std::vector<std::string>& packets, std::uint16_t session,
                                  std::uint16_t first_id) {
    std::uint16_t id = first_id;
    for (const auto& commands : packets)
        send_packet(session, id++, commands);
    return id;
}

// Each getter copies under _mutex, so callers get a snapshot while the receive thread keeps
// running.
std::size_t SimSwitcher::handshakes() const {
    std::lock_guard lock(_mutex);
    return _handshakes;
}

std::size_t SimSwitcher::handshake_acks() const {
    std::lock_guard lock(_mutex);
    return _handshake_acks;
}

std::vector<Ack> SimSwitcher::acks() const {
    std::lock_guard lock(_mutex);
    return _acks;
}

std::vector<std::string> SimSwitcher::received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

std::optional<net::Endpoint> SimSwitcher::bridge() const {
    std::lock_guard lock(_mutex);
    return _bridge;
}

// pred is tested again each time _loop bumps the arrivals after a datagram; the result is false if
// the timeout passes first.
bool SimSwitcher::wait_until(const std::function<bool()>& pred, Millis timeout) const {
    return _arrivals.wait_until(pred, timeout);
}

// n is captured by reference, which holds because wait_until returns before this call does.
bool SimSwitcher::wait_handshakes(std::size_t n, Millis timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(_mutex);
            return _handshakes >= n;
        },
        timeout);
}

bool SimSwitcher::wait_acks(std::size_t n, Millis timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(_mutex);
            return _acks.size() >= n;
        },
        timeout);
}

} // namespace lumivex::sim
