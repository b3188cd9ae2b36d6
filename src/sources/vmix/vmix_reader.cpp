/*
 * Connects to vMix's TCP API, keeps reconnecting, and turns what vMix sends into tally, input
 * names and connection reports for the core's SourcePort. run() calls _session() over and over
 * with a pause between tries. Each session connects, sends the greeting, and runs _read_loop,
 * which feeds received chunks to a VmixStream and passes each complete message to handle();
 * handle() dispatches tally and version lines to _line() and documents to read_input_names().
 * Silence brings a TALLY probe at probe_after and ends the session at lost_after. _send is set
 * only while a session's stream lives.
 */
#include "sources/vmix/vmix_reader.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "text/peer_text.h"
#include "text/utf8.h"
#include "util/background.h"

namespace lumivex {

namespace {

// Bytes asked of one receive; VmixStream joins lines and documents spread over several receives,
// so this bounds a single read only.
constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
// Asked on every connection: tally changes from now on, the tally as it is
// (changes alone would leave it unknown until the next cut) and the names.
constexpr std::string_view GREETING = "SUBSCRIBE TALLY\r\nTALLY\r\nXML\r\n";

} // namespace

// Unknown lines go through a PeerLineFolder that writes to the same log at level "warn".
VmixReader::VmixReader(Settings settings, std::shared_ptr<Status> status,
                       std::shared_ptr<EventLog> log, std::shared_ptr<SourcePort> port)
    : _settings(std::move(settings)), _status(std::move(status)), _log(std::move(log)),
      _port(std::move(port)), _unknown_lines(std::make_unique<PeerLineFolder>(_log, "warn")) {}

VmixReader::~VmixReader() = default;

// Only the source choice, vMix's address and its port count; a change to any other setting gives
// false.
bool VmixReader::settings_differ(const Settings& a, const Settings& b) noexcept {
    return a.tally_source != b.tally_source || a.vmix_ip != b.vmix_ip || a.vmix_port != b.vmix_port;
}

void VmixReader::start() {
    // The lambda holds shared_from_this(), so the reader outlives its thread; start() therefore
    // needs a reader already owned by a shared_ptr.
    launch_service_thread(_log, "vMix thread", [self = shared_from_this()] { self->run(); });
}

void VmixReader::stop() noexcept {
    // Ending the adopted connection wakes a receive blocked on it; _pause notices the stop within
    // its 100 ms slices.
    _life.stop();
}

std::string VmixReader::_where() const {
    return _settings.vmix_ip.text + ":" + std::to_string(_settings.vmix_port);
}

void VmixReader::run() {
    if (!_life.begin())
        return; // stopped before the loop began: connect nowhere
    _log->log("Connecting to vMix " + _where(), "info");
    // The pause resets to first_retry after a session in which vMix spoke; otherwise it doubles:
    // 500, 1000, 2000, 4000, 8000, 8000 ms with the defaults.
    auto retry = first_retry;
    while (_life.running()) {
        if (_session())
            retry = first_retry;
        if (!_pause(retry))
            break;
        retry = std::min(retry * 2, max_retry);
    }
    // On the way out, folded unknown lines are written and the core hears the source is gone,
    // dated by the status clock's now.
    _unknown_lines->flush();
    _port->connected(false, _status->now());
}

bool VmixReader::_pause(std::chrono::milliseconds pause) {
    // Sleeps in slices of at most 100 ms, so a stop ends the wait quickly: a 500 ms pause is five
    // slices, and a stop after the second returns false about 200 ms in.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (_life.running()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return false;
}

// The same failure again and again (vMix not started yet) is logged once.
void VmixReader::_connect_failed(const std::string& reason) {
    // Only a changed reason is logged; handle() clears _last_failure when vMix speaks, so the same
    // failure after a working connection is logged again.
    if (reason == _last_failure)
        return;
    _last_failure = reason;
    _log->log("vMix connect failed: " + _where() + ": " + reason + " - retrying", "warn");
}

bool VmixReader::_session() {
    // A missing address or a port outside 1 to 65535 fails here without touching the network.
    if (!_settings.vmix_ip.is_text || _settings.vmix_port < 1 || _settings.vmix_port > 65535) {
        _connect_failed("not an address and port");
        return false;
    }
    std::unique_ptr<net::TcpStream> stream;
    try {
        stream = net::connect_tcp(_settings.vmix_ip.text, static_cast<int>(_settings.vmix_port),
                                  connect_timeout);
        // Woken often enough to ask a silent vMix in time and to count it lost in time.
        const auto wake =
            std::clamp(std::min(probe_after, lost_after - probe_after) / 2,
                       std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        stream->set_timeouts(wake, std::chrono::milliseconds(1000));
        stream->set_no_delay(true);
    } catch (const std::exception& e) {
        _connect_failed(e.what());
        return false;
    }
    net::TcpStream& s = *stream;
    auto connection = std::make_shared<Connection>();
    connection->stream = std::move(stream);
    // When the lifecycle refuses the connection, the session ends unheard and the stream is
    // released here.
    if (!_life.adopt(connection))
        return false;
    // Per-connection state starts fresh: the first message logs "connected", an overlong message
    // is logged once per connection, and the first tally line never asks for XML again.
    _heard = false;
    _told_overlong = false;
    _tally_inputs = 0;
    // The lambda holds a reference to the stream, so it must be cleared before _life.close()
    // releases it; send errors are swallowed because the next receive reports them.
    _send = [&s](std::string_view bytes) {
        try {
            s.send_all(bytes);
        } catch (const std::system_error&) {
            // A broken connection shows in the next receive.
        }
    };
    _send(GREETING);
    _read_loop(s);
    _send = nullptr;
    _life.close();
    // A session that had been heard reports the loss dated by _last_heard, the time of vMix's last
    // bytes; an unheard one counts as a connect failure, which is logged only when its reason
    // changed.
    const bool heard = _heard;
    if (heard && _life.running()) {
        _port->connected(false, _last_heard);
        _log->log("vMix connection lost - reconnecting", "warn");
    } else if (!heard && _life.running()) {
        _connect_failed("closed without answering");
    }
    _unknown_lines->flush();
    // The result tells run() whether to reset the retry pause.
    return heard;
}

void VmixReader::_read_loop(net::TcpStream& stream) {
    using Clock = std::chrono::steady_clock;
    VmixStream parser;
    // One buffer for all receives of this connection; the parser keeps what it has not handed out.
    std::string buffer(RECEIVE_CHUNK, '\0');
    auto last_data = Clock::now();
    bool probed = false;
    while (_life.running()) {
        std::optional<std::size_t> received;
        try {
            received = stream.receive(buffer.data(), buffer.size());
        } catch (const std::system_error& e) {
            if (!_life.stopped()) // stop() ends the connection: that is no failure
                _log->log(std::string("ERROR vMix connection: ") + e.what(), "error");
            return;
        }
        // An empty result is a receive timeout, set to at most a second in _session, not the end
        // of the stream.
        if (!received) {
            const auto silence = Clock::now() - last_data;
            // With the defaults: 5 s of silence sends one TALLY question, any data clears probed,
            // and 10 s without data ends the session; "%g" prints 10000 ms as "10".
            if (silence >= lost_after) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g",
                              std::chrono::duration<double>(lost_after).count());
                _log->log(std::string("vMix silent for ") + seconds + " s", "warn");
                return;
            }
            if (silence >= probe_after && !probed) {
                // vMix speaks only on a change: a question shows it is still there.
                _send("TALLY\r\n");
                probed = true;
            }
            continue;
        }
        // Zero bytes means vMix closed its side.
        if (*received == 0)
            return; // vMix closed the connection
        last_data = Clock::now();
        // Wall-clock time from the status, used later to date a loss and to end airtime at the
        // last data.
        _last_heard = _status->now();
        probed = false;
        parser.feed(std::string_view(buffer.data(), *received));
        // Drains every message the chunk completed; a throwing handler costs only that message.
        while (auto message = parser.next()) {
            try {
                handle(*message);
            } catch (const std::exception& e) {
                // One message that cannot be handled must not end the source.
                _log->log(std::string("ERROR vMix message: ") + e.what(), "error");
            }
        }
    }
}

void VmixReader::handle(const VmixStream::Message& message) {
    using Kind = VmixStream::Message::Kind;
    // The first message of a connection, of any kind, marks vMix as heard and reports the source
    // connected.
    if (!_heard) {
        _heard = true;
        _last_failure.clear();
        _port->connected(true);
        _log->log("vMix connected: " + _where(), "success");
    }
    // Every message, including dropped ones, counts into the packet counter.
    _status->update([](StatusFields& s) { s.atem_packets += 1; });
    switch (message.kind) {
    case Kind::line_too_long:
    case Kind::xml_too_large:
        // Both overlong kinds share one flag, so only the first of either is logged per
        // connection.
        if (!_told_overlong) {
            _told_overlong = true;
            _log->log(message.kind == Kind::line_too_long
                          ? "vMix sent a line over " + std::to_string(VmixStream::MAX_LINE) +
                                " bytes: dropped"
                          : "vMix announced XML of " + std::to_string(message.bytes) +
                                " bytes, over " + std::to_string(VmixStream::MAX_XML) + ": skipped",
                      "warn");
        }
        return;
    case Kind::xml: {
        CameraNames names = read_input_names(message.text);
        // _names survives reconnects, so a reconnect with the same inputs sends no names to the
        // core.
        if (names != _names) {
            _names = std::move(names);
            _port->names(_names);
        }
        return;
    }
    case Kind::line:
        _line(message.text);
        return;
    }
}

void VmixReader::_line(std::string_view line) {
    // For "TALLY OK 0121" the digits are "0121": program is input 3 and preview input 2, both
    // reported on bus 0.
    if (auto digits = tally_digits(line)) {
        const VmixTally tally = read_tally(*digits);
        _port->tally({BusTally{0, tally.program, tally.preview}});
        // Inputs added or removed: their names are asked for again.
        if (_tally_inputs != 0 && digits->size() != _tally_inputs && _send)
            _send("XML\r\n");
        _tally_inputs = digits->size();
        return;
    }
    if (line.starts_with("VERSION OK ")) {
        // substr(11) skips the 11 characters of "VERSION OK "; the "vMix " prefix is taken off
        // again with substr(5) for the log line.
        std::string version =
            "vMix " + quote_peer_text(text::decode_utf8_lossy(line.substr(11)), 40);
        _status->update([&](StatusFields& s) { s.atem_session = version; });
        _log->log("vMix version: " + version.substr(5), "info");
        return;
    }
    // Acknowledgements and empty lines are expected answers and are ignored; anything else goes to
    // the folder.
    if (line.starts_with("SUBSCRIBE OK") || line.starts_with("FUNCTION OK") || line.empty())
        return;
    _unknown_lines->log("vMix sent: \"" + quote_peer_text(text::decode_utf8_lossy(line)) + "\"");
}

} // namespace lumivex
