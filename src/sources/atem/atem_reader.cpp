#include "sources/atem/atem_reader.h"

#include <algorithm>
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

std::string cam_text(std::int64_t cam) {
    return cam == 0 ? "OFF" : std::to_string(cam);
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

ATEMReader::ATEMReader(std::shared_ptr<AppState> state_, std::shared_ptr<EventLog> log_,
                       std::shared_ptr<TallyCore> hollyland_)
    : state(std::move(state_)), log(std::move(log_)), hollyland(std::move(hollyland_)) {}

std::string ATEMReader::_init_packet() {
    static const unsigned char bytes[] = {0x10, 0x14, 0x53, 0xAB, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x3A, 0x00, 0x00, 0x01, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string ATEMReader::_initial_ack() {
    static const unsigned char bytes[] = {0x80, 0x0C, 0x53, 0xAB, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string ATEMReader::_ack(std::uint16_t session_id, std::uint16_t packet_id) {
    std::string out;
    out += static_cast<char>(0x80);
    out += static_cast<char>(0x0C);
    put16(out, session_id);
    put16(out, packet_id);
    out.append(6, '\0');
    return out;
}

std::size_t ATEMReader::_atem_len(std::string_view packet) noexcept {
    if (packet.size() < 2)
        return 0;
    return (static_cast<std::size_t>(static_cast<unsigned char>(packet[0]) & 0x07) << 8) |
           static_cast<unsigned char>(packet[1]);
}

void ATEMReader::_parse_cmds(
    std::string_view packet,
    const std::function<void(std::string_view, std::string_view)>& on_block) {
    // Bounded by both the bytes received and the length field, so neither a
    // short datagram nor a lying header can make the walk read past the data.
    const std::size_t bound = std::min(packet.size(), _atem_len(packet));
    std::size_t offset = HEADER;
    while (offset + 8 <= bound) {
        const std::size_t length = be16(packet, offset);
        if (length < 8 || offset + length > bound)
            return;
        on_block(packet.substr(offset + 4, 4), packet.substr(offset + 8, length - 8));
        offset += length;
    }
}

std::string me_tally_line(int me_index, std::int64_t red, std::int64_t green, bool send_preview) {
    return "M/E " + std::to_string(me_index + 1) + ": Red → " + cam_text(red) + " | Green → " +
           (send_preview ? cam_text(green) : std::string("OFF"));
}

ATEMReader::Session ATEMReader::session() const {
    std::lock_guard lock(_session_lock);
    return _session;
}

bool ATEMReader::_connected() const {
    std::lock_guard lock(_session_lock);
    return _session.connected;
}

void ATEMReader::_forget(bool keep_names) {
    std::lock_guard lock(_session_lock);
    auto names = std::move(_session.camera_names);
    _session = Session{};
    if (keep_names)
        _session.camera_names = std::move(names);
}

void ATEMReader::show_configured_me() {
    std::lock_guard lock(_session_lock);
    // Read under the lock: of two changes at once, the M/E configured last is
    // the one shown.
    const auto settings = state->settings();
    const int me = settings->me_index;
    const MeTally& seen = _session.seen[static_cast<std::size_t>(me)];
    const auto [red, green] =
        hollyland->auto_with_atem(seen.program.value_or(0), seen.preview.value_or(0));
    _session.last_program = red;
    _session.last_preview = green;
    log->log(me_tally_line(me, red, green, settings->send_preview), "info");
}

std::optional<std::pair<std::int64_t, CameraName>>
ATEMReader::_parse_input_name(std::string_view payload) {
    constexpr std::size_t LONG_AT = 2, LONG_SIZE = 20, SHORT_AT = 22, SHORT_SIZE = 4;
    if (payload.size() < SHORT_AT + SHORT_SIZE)
        return std::nullopt;
    return std::pair{std::int64_t{be16(payload, 0)},
                     CameraName{name_field(payload.substr(LONG_AT, LONG_SIZE)),
                                name_field(payload.substr(SHORT_AT, SHORT_SIZE))}};
}

void ATEMReader::_handle_packet(std::string_view packet,
                                const std::function<void(std::string_view)>& send) {
    std::lock_guard lock(_session_lock);
    Session& session = _session;
    {
        StatusUpdate u;
        u.atem_connected = true;
        u.add_atem_packets = 1;
        state->update(u);
    }
    const std::uint16_t session_id = be16(packet, 2);
    const std::uint16_t packet_id = be16(packet, 10);

    if (packet.substr(0, 4) == std::string_view("\x10\x14\x53\xAB", 4)) {
        try {
            send(_initial_ack());
        } catch (const std::system_error&) {
            // A lost acknowledgement is resent by the switcher's next packet.
        }
        if (session.connected)
            return;
        session.connected = true;
        session.sequence.handshake_response(packet_id);
        StatusUpdate u;
        u.atem_connected = true;
        u.atem_session = "handshake";
        // A new session's state dump names every input again, perhaps
        // differently: the old set goes.
        session.camera_names.clear();
        u.camera_names = CameraNames{};
        state->update(u);
        log->log("ATEM connected: handshake response received", "success");
        return;
    }

    if (session_id != HANDSHAKE_SESSION) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(session_id));
        if (state->atem_session() != hex) {
            StatusUpdate u;
            u.atem_connected = true;
            u.atem_session = hex;
            state->update(u);
            log->log(std::string("ATEM data session: ") + hex, "success");
        }
        session.connected = true;
        const auto step = session.sequence.data_packet(packet_id);
        if (step.ack) {
            try {
                send(_ack(session_id, packet_id));
            } catch (const std::system_error&) {
                // The switcher resends what stays unacknowledged.
            }
        }
        if (!step.walk)
            return;
    }

    const auto settings = state->settings();
    const int wanted_me = settings->me_index;
    bool changed = false;
    bool names_changed = false;
    std::optional<std::int64_t> program;
    std::optional<std::int64_t> preview;

    _parse_cmds(packet, [&](std::string_view name, std::string_view payload) {
        if (name == "InPr") {
            if (auto named = _parse_input_name(payload))
                names_changed |=
                    remember_name(session.camera_names, named->first, std::move(named->second));
            return;
        }
        if (payload.size() < 4)
            return;
        const bool is_program = name == "PrgI";
        const bool is_preview = name == "PrvI";
        if (!is_program && !is_preview)
            return;
        const int me = static_cast<unsigned char>(payload[0]);
        const std::int64_t src = be16(payload, 2);

        if (me > 3)
            return; // no M/E of the tally nor of the statistics
        if (is_program) {
            std::int64_t cam_for_stats = settings->in_stat_range(src) ? src : 0;
            auto it = session.last_program_by_me.find(me);
            if (it == session.last_program_by_me.end() || it->second != cam_for_stats) {
                session.last_program_by_me[me] = cam_for_stats;
                state->update_me_red_stats(me, cam_for_stats);
            }
        }
        const std::int64_t cam = settings->in_tally_range(src) ? src : 0;
        MeTally& seen = session.seen[static_cast<std::size_t>(me)];
        (is_program ? seen.program : seen.preview) = cam;
        if (me != wanted_me)
            return;
        auto& last_seen = is_program ? session.last_program : session.last_preview;
        (is_program ? program : preview) = cam;
        if (last_seen != cam) {
            last_seen = cam;
            changed = true;
        }
    });

    if (names_changed) {
        // Before the tally of the same packet, so that a page shows the new
        // camera under its name from the start.
        StatusUpdate u;
        u.camera_names = session.camera_names;
        state->update(u);
    }
    if (!changed)
        return;
    const auto [red, green] = hollyland->set_atem(program, preview);
    log->log(me_tally_line(wanted_me, red, green, state->settings()->send_preview), "info");
}

void ATEMReader::run() {
    const auto settings = state->settings();
    const std::string atem_ip = settings->atem_ip.text;
    const std::int64_t atem_port = settings->atem_port;
    const std::string local_ip = settings->atem_local_ip.text;

    if (!_life.begin())
        return; // stopped before the loop began: bind nothing
    std::shared_ptr<net::UdpSocket> sock;
    try {
        sock = std::make_shared<net::UdpSocket>(local_ip, 0);
    } catch (const std::system_error& e) {
        log->log(std::string("ERROR ATEM socket: ") + e.what(), "error");
        _life.fail();
        return;
    }
    if (!_life.adopt(sock))
        return;
    // A burst of junk from the switcher's address must not crowd the real
    // packets out of the queue while this thread is busy.
    const int granted = sock->request_receive_buffer(RECEIVE_BUFFER_BYTES);
    log->log("ATEM receive buffer: " + std::to_string(granted) + " bytes", "info");

    log->log("Connecting to ATEM " + atem_ip + ":" + std::to_string(atem_port) + " from " +
                 local_ip,
             "info");
    const net::Endpoint switcher{atem_ip, static_cast<std::uint16_t>(atem_port)};
    auto send = [&](std::string_view bytes) {
        if (atem_port < 0 || atem_port > 65535)
            throw net::invalid_argument_error();
        sock->send_to(bytes, switcher);
    };
    auto greet = [&] {
        try {
            send(_init_packet());
        } catch (const std::exception& e) {
            log->log(std::string("ATEM send error: ") + e.what(), "error");
        }
    };
    greet();

    using Clock = std::chrono::steady_clock;
    auto last_data = Clock::now();
    while (_life.running()) {
        auto wait = receive_timeout;
        const bool connected = _connected();
        if (connected) {
            // Wake in time to notice a switcher that has gone quiet.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lost_after - (Clock::now() - last_data));
            wait = std::clamp(left, std::chrono::milliseconds(1), receive_timeout);
        }
        std::optional<net::Datagram> datagram;
        try {
            datagram = sock->receive(RECEIVE_BUFFER, wait);
        } catch (const std::system_error& e) {
            if (!_life.stopped()) // stop() closes the socket: that is no failure
                log->log(std::string("ERROR ATEM socket: ") + e.what(), "error");
            break;
        }
        if (!datagram) {
            if (!connected) {
                log->log("Resending ATEM handshake", "warn");
                greet();
            } else if (Clock::now() - last_data >= lost_after) {
                // A switcher sends several packets a second; this long a
                // silence means it restarted or went away. Start over.
                // The names stay until a new session sends its own: a link
                // that picks up the old session again gets no second dump.
                StatusUpdate u;
                u.atem_connected = false;
                state->update(u);
                log->log("ATEM connection lost - no data for 5 s, reconnecting", "warn");
                _forget(true);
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
        // A header length other than the datagram's size: dropped unacknowledged,
        // as the switcher's other clients drop it, so that its resend is walked.
        if (_atem_len(datagram->data) != datagram->data.size())
            continue;
        try {
            _handle_packet(datagram->data, send);
        } catch (const std::exception& e) {
            // One datagram that cannot be handled must not end the link.
            log->log(std::string("ERROR ATEM packet: ") + e.what(), "error");
        }
    }
    _forget(); // a stopped link knows no M/E's tally
    StatusUpdate u;
    u.atem_connected = false;
    state->update(u);
    _life.close();
}

void ATEMReader::stop() noexcept {
    _life.stop();
}

} // namespace lumivex
