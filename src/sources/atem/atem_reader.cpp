#include "sources/atem/atem_reader.h"

#include "util/background.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "text/utf8.h"

namespace lumivex {

namespace {

constexpr std::size_t RECEIVE_BUFFER = 4096;
constexpr std::size_t HEADER = 12;

std::uint16_t be16(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// A fixed-width text field: up to its first NUL, as valid UTF-8.
std::string name_field(std::string_view field) {
    return text::decode_utf8_lossy(field.substr(0, field.find('\0')));
}

// Takes one input's names; true when the set changed. An input named with
// two empty names has no name.
bool remember_name(CameraNames& names, std::int64_t input, CameraName name) {
    auto it = names.find(input);
    if (name.long_name.empty() && name.short_name.empty()) {
        if (it == names.end())
            return false;
        names.erase(it);
        return true;
    }
    if (it == names.end()) {
        if (names.size() >= ATEMReader::MAX_NAMED_INPUTS)
            return false;
        names.emplace(input, std::move(name));
        return true;
    }
    if (it->second == name)
        return false;
    it->second = std::move(name);
    return true;
}

} // namespace

ATEMReader::ATEMReader(Settings settings, std::shared_ptr<Status> status,
                       std::shared_ptr<EventLog> log, std::shared_ptr<SourcePort> port)
    : _settings(std::move(settings)), _status(std::move(status)), _log(std::move(log)),
      _port(std::move(port)) {}

bool ATEMReader::settings_differ(const Settings& a, const Settings& b) noexcept {
    return a.atem_enabled != b.atem_enabled || a.atem_ip != b.atem_ip ||
           a.atem_port != b.atem_port || a.atem_local_ip != b.atem_local_ip;
}

void ATEMReader::start() {
    launch_service_thread(_log, "ATEM thread", [self = shared_from_this()] { self->run(); });
}

std::string ATEMReader::init_packet() {
    static const unsigned char bytes[] = {0x10, 0x14, 0x53, 0xAB, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x3A, 0x00, 0x00, 0x01, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string ATEMReader::initial_ack() {
    static const unsigned char bytes[] = {0x80, 0x0C, 0x53, 0xAB, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string ATEMReader::ack(std::uint16_t session_id, std::uint16_t packet_id) {
    std::string out;
    out += static_cast<char>(0x80);
    out += static_cast<char>(0x0C);
    put16(out, session_id);
    put16(out, packet_id);
    out.append(6, '\0');
    return out;
}

std::size_t ATEMReader::header_length(std::string_view packet) noexcept {
    if (packet.size() < 2)
        return 0;
    return (static_cast<std::size_t>(static_cast<unsigned char>(packet[0]) & 0x07) << 8) |
           static_cast<unsigned char>(packet[1]);
}

void ATEMReader::parse_commands(
    std::string_view packet,
    const std::function<void(std::string_view, std::string_view)>& on_block) {
    // Bounded by both the bytes received and the length field, so neither a
    // short datagram nor a lying header can make the walk read past the data.
    const std::size_t bound = std::min(packet.size(), header_length(packet));
    std::size_t offset = HEADER;
    while (offset + 8 <= bound) {
        const std::size_t length = be16(packet, offset);
        if (length < 8 || offset + length > bound)
            return;
        on_block(packet.substr(offset + 4, 4), packet.substr(offset + 8, length - 8));
        offset += length;
    }
}

std::optional<std::pair<std::int64_t, CameraName>>
ATEMReader::parse_input_name(std::string_view payload) {
    constexpr std::size_t LONG_AT = 2, LONG_SIZE = 20, SHORT_AT = 22, SHORT_SIZE = 4;
    if (payload.size() < SHORT_AT + SHORT_SIZE)
        return std::nullopt;
    return std::pair{std::int64_t{be16(payload, 0)},
                     CameraName{name_field(payload.substr(LONG_AT, LONG_SIZE)),
                                name_field(payload.substr(SHORT_AT, SHORT_SIZE))}};
}

void ATEMReader::forget(bool keep_names) {
    auto names = std::move(_session.camera_names);
    const OnAirTally on_air = _session.on_air;
    _session = Session{};
    // A link that picks the old session up again gets no second dump: what
    // the first one said about keyers and inputs still holds, and the sets
    // are reported afresh with the next change.
    if (keep_names) {
        _session.camera_names = std::move(names);
        _session.on_air = on_air;
    }
}

// --- One datagram -----------------------------------------------------------

void ATEMReader::handle_packet(std::string_view packet,
                               const std::function<void(std::string_view)>& send) {
    _heard();
    const std::uint16_t session_id = be16(packet, 2);
    const std::uint16_t packet_id = be16(packet, 10);
    if (packet.substr(0, 4) == std::string_view("\x10\x14\x53\xAB", 4)) {
        _on_handshake(packet, send);
        return;
    }
    if (session_id != HANDSHAKE_SESSION && !_on_data_header(session_id, packet_id, send))
        return;
    _walk(packet);
}

// Counts the datagram; the first one after silence tells the core the
// switcher is heard.
void ATEMReader::_heard() {
    _status->update([](StatusFields& s) { s.atem_packets += 1; });
    if (!_session.reported) {
        _session.reported = true;
        _port->connected(true);
    }
}

bool ATEMReader::_on_handshake(std::string_view packet,
                               const std::function<void(std::string_view)>& send) {
    try {
        send(initial_ack());
    } catch (const std::system_error&) {
        // A lost acknowledgement is resent by the switcher's next packet.
    }
    if (_session.connected)
        return false;
    _session.connected = true;
    _session.sequence.handshake_response(be16(packet, 10));
    _session.session_id = "handshake";
    _status->update([](StatusFields& s) { s.atem_session = "handshake"; });
    // A new session's state dump names every input again, perhaps
    // differently: the old set goes.
    _session.camera_names.clear();
    _port->names({});
    // Nor do the old session's keyers and transitions hold. (The core has
    // forgotten the sets already: a session ends with a loss or a stop.)
    _session.on_air = OnAirTally{};
    _log->log("ATEM connected: handshake response received", "success");
    return true;
}

// Whether the data packet's commands are to be walked; acknowledges it as
// the sequence says.
bool ATEMReader::_on_data_header(std::uint16_t session_id, std::uint16_t packet_id,
                                 const std::function<void(std::string_view)>& send) {
    _session.connected = true;
    const auto step = _session.sequence.data_packet(packet_id);
    if (step.ack) {
        try {
            send(ack(session_id, packet_id));
        } catch (const std::system_error&) {
            // The switcher resends what stays unacknowledged.
        }
    }
    if (!step.walk)
        return false;
    // A session id counts once a packet of it is taken in sequence: a late
    // resend of an earlier session changes nothing.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(session_id));
    if (_session.session_id != hex) {
        _session.session_id = hex;
        _status->update([&](StatusFields& s) { s.atem_session = hex; });
        _log->log(std::string("ATEM data session: ") + hex, "success");
    }
    return true;
}

// Reports what the packet's commands say: the names first, so that a page
// shows a new camera under its name from the start, then every M/E's tally.
void ATEMReader::_walk(std::string_view packet) {
    bool names_changed = false;
    // A dump carries a program and a preview per M/E; a packet with more is
    // reported in batches, in order, without a heap allocation per cut.
    std::array<BusTally, 16> buses;
    std::size_t count = 0;
    auto report = [&] {
        if (names_changed)
            _port->names(_session.camera_names);
        if (count > 0)
            _port->tally(std::span<const BusTally>(buses.data(), count));
        names_changed = false;
        count = 0;
    };
    bool visible_changed = false;
    parse_commands(packet, [&](std::string_view name, std::string_view payload) {
        visible_changed |= _session.on_air.command(name, payload);
        if (name == "InPr") {
            if (auto named = parse_input_name(payload))
                names_changed |=
                    remember_name(_session.camera_names, named->first, std::move(named->second));
            return;
        }
        const bool is_program = name == "PrgI";
        if ((!is_program && name != "PrvI") || payload.size() < 4)
            return;
        if (count == buses.size())
            report();
        BusTally& bus = buses[count++];
        bus = BusTally{};
        bus.me = static_cast<unsigned char>(payload[0]);
        (is_program ? bus.program : bus.preview) = be16(payload, 2);
    });
    // Every M/E's visible sets, where the packet changed them, in the same
    // report as its buses.
    for (int me = 0; visible_changed && me < _session.on_air.mes(); ++me) {
        std::pair sets{_session.on_air.visible(true, me), _session.on_air.visible(false, me)};
        auto& last = _session.visible[static_cast<std::size_t>(me)];
        if (last == sets)
            continue;
        last = sets;
        if (count == buses.size())
            report();
        BusTally& bus = buses[count++];
        bus = BusTally(me, std::nullopt);
        bus.on_air = sets.first;
        bus.on_preview = sets.second;
    }
    report();
}

// --- The loop ---------------------------------------------------------------

std::shared_ptr<net::UdpSocket> ATEMReader::_open_socket() {
    std::shared_ptr<net::UdpSocket> sock;
    try {
        sock = std::make_shared<net::UdpSocket>(_settings.atem_local_ip.text, 0);
    } catch (const std::system_error& e) {
        _log->log(std::string("ERROR ATEM socket: ") + e.what(), "error");
        _life.fail();
        return nullptr;
    }
    if (!_life.adopt(sock))
        return nullptr;
    // A burst of junk from the switcher's address must not crowd the real
    // packets out of the queue while this thread is busy.
    const int granted = sock->request_receive_buffer(RECEIVE_BUFFER_BYTES);
    _log->log("ATEM receive buffer: " + std::to_string(granted) + " bytes", "info");
    return sock;
}

// A switcher sends several packets a second; a long silence means it
// restarted or went away. Start over; the names stay until a new session
// sends its own, since a link that picks up the old session again gets no
// second dump.
void ATEMReader::_lost(double last_heard) {
    _port->connected(false, last_heard);
    _log->log("ATEM connection lost - no data for 5 s, reconnecting", "warn");
    forget(true);
}

void ATEMReader::run() {
    if (!_life.begin())
        return; // stopped before the loop began: bind nothing
    auto sock = _open_socket();
    if (!sock)
        return;
    _log->log("Connecting to ATEM " + _settings.atem_ip.text + ":" +
                  std::to_string(_settings.atem_port) + " from " + _settings.atem_local_ip.text,
              "info");
    _receive_loop(*sock);
    forget(); // a stopped link knows no M/E's tally
    _port->connected(false, _status->now());
    _life.close();
}

void ATEMReader::_receive_loop(net::UdpSocket& sock) {
    const std::string& atem_ip = _settings.atem_ip.text;
    const std::int64_t atem_port = _settings.atem_port;
    const net::Endpoint switcher{atem_ip, static_cast<std::uint16_t>(atem_port)};
    auto send = [&](std::string_view bytes) {
        if (atem_port < 0 || atem_port > 65535)
            throw net::invalid_argument_error();
        sock.send_to(bytes, switcher);
    };
    auto greet = [&] {
        try {
            send(init_packet());
        } catch (const std::exception& e) {
            _log->log(std::string("ATEM send error: ") + e.what(), "error");
        }
    };
    greet();

    using Clock = std::chrono::steady_clock;
    auto last_data = Clock::now();
    double last_data_wall = 0.0;
    while (_life.running()) {
        auto wait = receive_timeout;
        if (_session.connected) {
            // Wake in time to notice a switcher that has gone quiet.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lost_after - (Clock::now() - last_data));
            wait = std::clamp(left, std::chrono::milliseconds(1), receive_timeout);
        }
        std::optional<net::Datagram> datagram;
        try {
            datagram = sock.receive(RECEIVE_BUFFER, wait);
        } catch (const std::system_error& e) {
            if (!_life.stopped()) // stop() closes the socket: that is no failure
                _log->log(std::string("ERROR ATEM socket: ") + e.what(), "error");
            return;
        }
        if (!datagram) {
            if (!_session.connected) {
                _log->log("Resending ATEM handshake", "warn");
                greet();
            } else if (Clock::now() - last_data >= lost_after) {
                _lost(last_data_wall);
                greet();
            }
            continue;
        }
        // Only the switcher's own address and port speak for it: datagrams
        // from any other socket are dropped before they cost anything.
        if (datagram->from.ip != atem_ip || datagram->from.port != atem_port ||
            datagram->data.size() < HEADER)
            continue;
        last_data = Clock::now();
        last_data_wall = _status->now();
        // A header length other than the datagram's size: dropped unacknowledged,
        // as the switcher's other clients drop it, so that its resend is walked.
        if (header_length(datagram->data) != datagram->data.size())
            continue;
        try {
            handle_packet(datagram->data, send);
        } catch (const std::exception& e) {
            // One datagram that cannot be handled must not end the link.
            _log->log(std::string("ERROR ATEM packet: ") + e.what(), "error");
        }
    }
}

void ATEMReader::stop() noexcept {
    _life.stop();
}

} // namespace lumivex
