/*
 * Turns staged tally frames into per-address TSL messages and sends them to one destination from
 * the sender's own thread. messages() builds the full set for a frame. run() waits on the slot for
 * a new frame, a wake or a deadline, and connects when the link is down. It then sends the
 * messages that changed since they were last sent, or all of them once each repeat interval. A
 * failure closes the link and sets a growing pause before the next try.
 */
#include "outputs/tsl/tsl_sender.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "outputs/tsl/tsl_packets.h"
#include "platform/socket.h"

namespace lumivex {

namespace {

using Clock = std::chrono::steady_clock;

// A configured name is used only when it is non-empty; otherwise the display reads "CAM" and the
// number, e.g. "CAM 7".
std::string display_text(std::int64_t cam, const CameraNames& names, bool short_names) {
    if (auto it = names.find(cam); it != names.end()) {
        const std::string& name = short_names ? it->second.short_name : it->second.long_name;
        if (!name.empty())
            return name;
    }
    return "CAM " + std::to_string(cam);
}

} // namespace

std::map<std::int64_t, std::string> TslSender::messages(const TslFrame& frame,
                                                        const CameraNames& names,
                                                        const TslSettings& settings,
                                                        const TslDestination& destination) {
    std::map<std::int64_t, std::string> out;
    // An empty range, such as the default first 1 and last 0, yields no messages.
    if (frame.last < frame.first)
        return out;
    const bool v31 = destination.protocol == TslProtocol::v31;
    const std::int64_t max_address = v31 ? tsl::V31_MAX_ADDRESS : tsl::V50_MAX_INDEX;
    // The range is capped at MAX_CAMERAS: first 1 with last 5 gives 5 cameras, and last 5000 gives
    // 1024.
    const std::int64_t count = std::min(frame.last - frame.first, MAX_CAMERAS - 1) + 1;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t cam = frame.first + i;
        const std::int64_t address = settings.address_of(cam);
        // Addresses already taken are skipped, so the lowest camera mapped to an address keeps it;
        // negative addresses are left out, as are those past the protocol's limit.
        if (address < 0 || address > max_address || out.contains(address))
            continue;
        tsl::Display display{.address = address,
                             .text = display_text(cam, names, settings.short_names)};
        auto tally = std::find_if(frame.cameras.begin(), frame.cameras.end(),
                                  [&](const CameraTally& t) { return t.camera == cam; });
        // A camera with no entry in frame.cameras keeps both lamps off.
        if (tally != frame.cameras.end()) {
            display.program = tally->program;
            display.preview = tally->preview;
        }
        if (v31) {
            out[address] = tsl::v31_packet(display);
        } else {
            auto packet = tsl::v50_packet(display, static_cast<std::uint16_t>(destination.screen));
            out[address] = destination.transport == TslTransport::tcp ? tsl::v50_tcp_frame(packet)
                                                                      : std::move(packet);
        }
    }
    return out;
}

// The way to one destination: a UDP socket, or a TCP connection. Used by the
// sender's thread only.
class TslSender::Link {
public:
    explicit Link(const TslDestination& d) : _d(d) {}

    bool open() const noexcept { return _udp || _tcp; }

    // Throws std::system_error when the destination cannot be reached.
    void connect() {
        if (_d.transport == TslTransport::udp) {
            _udp.emplace("", 0); // any local address, any free port
        } else {
            _tcp = net::connect_tcp(_d.ip, static_cast<int>(_d.port), TCP_TIMEOUT);
            _tcp->set_no_delay(true); // one small message per change, not held back
        }
    }

    // Throws std::system_error when the message could not be sent.
    void send(const std::string& bytes) {
        if (_udp)
            _udp->send_to(bytes, {_d.ip, static_cast<std::uint16_t>(_d.port)});
        else if (_tcp)
            _tcp->send_all(bytes);
    }

    void close() noexcept {
        _udp.reset();
        if (_tcp) {
            _tcp->close();
            _tcp.reset();
        }
    }

private:
    // This refers to the sender's own _destination, which outlives a Link made inside run().
    const TslDestination& _d;
    std::optional<net::UdpSocket> _udp;
    std::unique_ptr<net::TcpStream> _tcp;
};

TslSender::TslSender(TslDestination destination, TslSettings settings,
                     std::shared_ptr<Status> status, std::shared_ptr<EventLog> log)
    : _destination(std::move(destination)), _settings(std::move(settings)),
      _status(std::move(status)), _log(std::move(log)) {}

void TslSender::run() {
    const std::string name = describe(_destination);
    const auto repeat = std::chrono::milliseconds(_settings.repeat_ms);
    Link link(_destination);
    TslFrame frame;
    std::map<std::int64_t, std::string> sent; // what each address last got
    auto next_repeat = Clock::now();
    auto next_try = Clock::now();
    auto retry = std::chrono::milliseconds(FIRST_RETRY);
    bool down = false; // an outage is going on and has been logged

    // Each failure doubles the pause up to LAST_RETRY, giving 500, 1000, 2000, 4000, 8000 and then
    // 10000 ms; only the first failure of an outage is logged.
    auto failed = [&](const std::exception& e) {
        link.close();
        next_try = Clock::now() + retry;
        retry = std::min(retry * 2, std::chrono::milliseconds(LAST_RETRY));
        if (!down)
            _log->log(name + " not reachable: " + e.what() + " (trying again until it is)", "warn");
        down = true;
    };

    // While the link is down the wait lasts until the next connection try, otherwise until the
    // next full repeat. The loop ends once stop() has closed the slot.
    while (_slot.wait_until(link.open() ? next_repeat : next_try)) {
        // Only the newest staged frame is taken; without one, the previous frame is used again.
        if (auto staged = _slot.try_take())
            frame = std::move(*staged);
        auto now = Clock::now();
        if (!link.open()) {
            if (now < next_try)
                continue; // a change while the destination is down: sent once it is back
            try {
                link.connect();
            } catch (const std::system_error& e) {
                failed(e);
                continue;
            }
            // A new connection starts with nothing recorded as sent, and setting next_repeat to
            // now makes this pass send every display.
            sent.clear();
            next_repeat = now; // everything, at once
        }
        // Between repeats, only messages that differ from the last bytes sent to their address go
        // out.
        const bool all = now >= next_repeat;
        if (all)
            next_repeat = now + repeat;
        // Names are read where they are kept, so the core never needs to know them.
        const auto messages =
            TslSender::messages(frame, _status->snapshot().camera_names, _settings, _destination);
        try {
            for (const auto& [address, bytes] : messages) {
                // A new address maps to an empty string, which never equals a built message, so
                // its message is always sent.
                auto& last = sent[address];
                if (!all && last == bytes)
                    continue;
                link.send(bytes);
                last = bytes;
            }
        } catch (const std::system_error& e) {
            // Entries already updated in this pass stay as they are; a reconnect clears sent
            // before anything is sent again.
            failed(e);
            continue;
        }
        if (down)
            _log->log(name + ": sending again", "info");
        down = false;
        // A complete pass resets the pause, so the next outage starts again at FIRST_RETRY.
        retry = FIRST_RETRY;
    }
    link.close();
}

} // namespace lumivex
