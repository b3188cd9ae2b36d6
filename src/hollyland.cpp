/*
 * Emulates a Videohub router for Hollyland wireless units and decides which cameras they show as
 * red and green tally. start() runs as the accept thread: it binds the configured address, signals
 * bound, and gives each accepted unit its own detached thread. That thread registers the unit in
 * _clients, sends it the full dump from payload() and answers PING messages with ACK. The tally
 * setters change the ATEM, manual or flash fields under _tally_lock, publish the raw cameras to
 * AppState and, where the mode allows, send a fresh dump to every unit through broadcast(). stop()
 * closes the listener and shuts every unit down without waiting.
 */
#include "hollyland.h"

#include <algorithm>
#include <thread>

#include "text/strings.h"
#include "text/utf8.h"

namespace lumivex {

namespace {

// A receive that times out returns empty and the unit loop checks _running again, so a stopped hub
// notices within about this time.
constexpr auto UNIT_TIMEOUT = std::chrono::milliseconds(1000);
// An accept that times out returns null, so the loop checks _running at least this often.
constexpr auto ACCEPT_TIMEOUT = std::chrono::milliseconds(1000);
constexpr int BACKLOG = 8;
// Pause after a connection had to be refused for want of a descriptor,
// memory or a thread, so that a lasting shortage does not spin the loop.
constexpr auto REFUSE_PAUSE = std::chrono::milliseconds(100);

// Searches for "PING:" anywhere in the text, folding only a to z to upper case. For example, "x
// ping: 3" matches and "PIN:" does not.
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

HollylandVideoHub::HollylandVideoHub(std::shared_ptr<AppState> state_,
                                     std::shared_ptr<EventLog> log_)
    : state(std::move(state_)), log(std::move(log_)) {}

// --- Server half ------------------------------------------------------------

void HollylandVideoHub::start() {
    // This is a thread body: the outer catch makes sure nothing escapes and that bound is always
    // set for whoever waits on it.
    try {
        auto cfg = state->config_view();
        std::string host = config_text(*cfg, "hollyland_bind_ip", "192.168.0.11");
        std::int64_t port = config_int(*cfg, "videohub_port", 9990);

        // A stop() that came before the thread ran means no port is bound at all, but waiters on
        // bound are still released.
        if (_stopped.load()) {
            bound.set();
            return;
        }
        _running = true;

        std::shared_ptr<net::TcpListener> server;
        try {
            // A port outside 0 to 65535 is handled like a failed bind, so it ends up in
            // _bind_error and the log.
            if (port < 0 || port > 65535)
                throw net::invalid_argument_error();
            server = std::make_shared<net::TcpListener>(host, static_cast<int>(port), BACKLOG);
        } catch (const std::exception& e) {
            // _bind_error is written before bound.set(), which is what makes bind_error() valid
            // once bound is set.
            _bind_error = e.what();
            log->log(std::string("ERROR VideoHub server: ") + e.what() +
                         " - laeuft evtl. noch eine andere Instanz der App?",
                     "error");
            _running = false;
            bound.set();
            return;
        }
        {
            // stop() sets _stopped before it takes this mutex, so a stop that
            // came during set-up is seen here and the port is not kept.
            std::lock_guard lock(_server_mutex);
            if (!_stopped.load())
                _server = server;
        }
        if (_stopped.load()) {
            server->close();
            bound.set();
            return;
        }
        bound.set();
        log->log("VideoHub server running on " + host + ":" + std::to_string(port), "success");

        // Only stop() ends the loop. Any other failure (no descriptor, no
        // memory, no thread for a unit) refuses that one connection, is logged
        // once while it lasts, and the loop goes on after a short pause.
        bool refusing = false;
        // Logs only the first refusal of a run. Each refusal pauses the loop; the flag is cleared
        // by the next connection that gets its thread.
        auto refuse = [&](const char* why) {
            try {
                if (!refusing)
                    log->log(std::string("Hollyland connection refused: ") + why, "error");
            } catch (...) {
                // Out of memory for the line itself: the pause still applies.
            }
            refusing = true;
            std::this_thread::sleep_for(REFUSE_PAUSE);
        };
        while (_running.load()) {
            std::unique_ptr<net::TcpStream> accepted;
            try {
                accepted = server->accept(ACCEPT_TIMEOUT);
            } catch (const std::exception& e) {
                // A listener closed by stop() makes accept throw; that ends the loop instead of
                // being counted as a refusal.
                if (!_running.load() || server->closed())
                    break; // closed by stop()
                refuse(e.what());
                continue;
            }
            if (!accepted)
                continue;
            try {
                // The connection closes with the last of these handles if no
                // thread can be had for it.
                std::shared_ptr<net::TcpStream> connection(std::move(accepted));
                // The copy of shared_from_this() keeps the hub alive for as long as the unit
                // thread runs, even after stop() and the Bridge dropping it.
                std::thread([self = shared_from_this(), connection] {
                    self->_client_loop(connection);
                }).detach();
                refusing = false;
            } catch (const std::exception& e) {
                // If the shared_ptr could not be made, accepted still owns the stream, and
                // resetting it closes that stream before the pause.
                accepted.reset();
                refuse(e.what());
            }
        }
        _close_server();
    } catch (...) {
        // Nothing escapes a thread; a set-up that failed oddly still reports.
        if (!bound.is_set())
            bound.set();
    }
}

// The order matters: _stopped is set before _close_server takes _server_mutex, which is what
// start() relies on to drop a listener made during set-up.
void HollylandVideoHub::stop() {
    _stopped = true;
    _running = false;
    _close_server();
    {
        std::lock_guard lock(_clients_lock);
        // Shutting a stream down makes its unit's receive fail or return 0. That unit then no
        // longer finds itself in _clients and publishes no count of its own.
        for (auto& c : _clients)
            c->shutdown();
        _clients.clear();
    }
    StatusUpdate u;
    u.hollyland_clients = 0;
    state->update(u);
}

// The swap under the mutex means only one caller ever closes a given listener. The close itself
// runs outside the lock.
void HollylandVideoHub::_close_server() {
    std::shared_ptr<net::TcpListener> server;
    {
        std::lock_guard lock(_server_mutex);
        server.swap(_server);
    }
    if (server)
        server->close();
}

std::optional<std::string> HollylandVideoHub::bind_error() const {
    return _bind_error;
}

// local() may throw on a listener that was already closed, and that case reads as 0.
int HollylandVideoHub::listening_port() {
    std::lock_guard lock(_server_mutex);
    try {
        return _server ? _server->local().port : 0;
    } catch (...) {
        return 0;
    }
}

void HollylandVideoHub::_client_loop(std::shared_ptr<net::TcpStream> connection) {
    std::string who;
    try {
        who = peer_text(connection->peer());
        log->log("Hollyland connected: " + who, "success");
        bool registered = false;
        try {
            connection->set_timeouts(UNIT_TIMEOUT, UNIT_TIMEOUT);
            connection->set_no_delay(true);
            {
                // Both locks are held, in the header's order, while the unit is registered and
                // sent its first dump. Because broadcast needs _tally_lock too, no broadcast can
                // reach the unit before that first full dump.
                std::lock_guard tally(_tally_lock);
                std::lock_guard clients(_clients_lock);
                // A unit that connects after stop() is never registered: its loop is skipped and
                // it is closed straight away.
                if (_running.load()) {
                    _clients.push_back(connection);
                    registered = true;
                    StatusUpdate u;
                    u.hollyland_clients = static_cast<std::int64_t>(_clients.size());
                    state->update(u);
                    connection->send_all(payload());
                }
            }
            char buffer[4096];
            while (registered && _running.load()) {
                auto n = connection->receive(buffer, sizeof buffer);
                // An empty result is a timeout: the loop checks _running again and waits for more
                // input.
                if (!n)
                    continue;
                // A count of 0 means the unit closed its side.
                if (*n == 0)
                    break;
                std::string decoded = text::decode_utf8_lossy(std::string_view(buffer, *n));
                std::string_view message = text::trim(decoded);
                if (message.empty())
                    continue;
                if (contains_ping(message)) {
                    {
                        // The ACK is sent under _clients_lock so it cannot land in the middle of a
                        // broadcast dump on the same stream.
                        std::lock_guard clients(_clients_lock);
                        connection->send_all("ACK:\n\n");
                    }
                    log->log("Hollyland PING → ACK", "info");
                } else {
                    log->log("Hollyland → bridge: " + std::string(message), "info");
                }
            }
        } catch (...) {
            // A failed send or receive ends this unit without a message of its own.
        }
        // The entry may already be gone because stop() or a failed broadcast removed it; then no
        // count is published here.
        if (registered) {
            std::lock_guard clients(_clients_lock);
            auto it = std::find(_clients.begin(), _clients.end(), connection);
            if (it != _clients.end()) {
                _clients.erase(it);
                StatusUpdate u;
                u.hollyland_clients = static_cast<std::int64_t>(_clients.size());
                state->update(u);
            }
        }
        connection->close();
        log->log("Hollyland disconnected: " + who, "warn");
    } catch (...) {
        connection->close();
    }
}

// Read from the configuration on every call, so a changed range applies to the next dump.
std::pair<std::int64_t, std::int64_t> HollylandVideoHub::input_range() const {
    auto cfg = state->config_view();
    return {config_int(*cfg, "input_first", 1), config_int(*cfg, "input_last", 16)};
}

bool HollylandVideoHub::in_range(std::int64_t cam) const {
    auto [first, last] = input_range();
    return cam >= first && cam <= last;
}

// Empty when input_last is below input_first.
std::vector<std::int64_t> HollylandVideoHub::inputs() const {
    auto [first, last] = input_range();
    std::vector<std::int64_t> out;
    if (last >= first)
        out.reserve(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// A camera outside the configured range, or one whose offset sum overflows or falls outside 1 to
// MAX_ROUTED_INPUT, maps to 0 (input "NONE"). For example, with range 1 to 16 and offset 4, camera
// 3 maps to 7 and camera 17 maps to 0; with offset -5, camera 3 gives -2 and so 0.
std::int64_t HollylandVideoHub::mapped(std::int64_t src) const {
    auto cfg = state->config_view();
    std::int64_t first = config_int(*cfg, "input_first", 1);
    std::int64_t last = config_int(*cfg, "input_last", 16);
    if (src < first || src > last)
        return 0;
    std::int64_t value = 0;
    if (__builtin_add_overflow(src, config_int(*cfg, "input_offset", 0), &value))
        return 0;
    // A router has a bounded number of inputs; beyond it there is nothing to route to.
    return value >= 1 && value <= MAX_ROUTED_INPUT ? value : 0;
}

// Priority order: a red flash override beats everything and blanks green. A green flash override
// keeps the current red (manual or ATEM) and replaces green. After that, manual mode wins over
// ATEM. During a flash's off phase the override holds 0, so that colour reads camera 0.
std::pair<std::int64_t, std::int64_t> HollylandVideoHub::current_raw() {
    std::lock_guard lock(_tally_lock);
    if (flash_override)
        return {*flash_override, 0};
    std::int64_t base_red = manual_mode ? manual_program : atem_program;
    if (flash_preview_override)
        return {base_red, *flash_preview_override};
    if (manual_mode)
        return {manual_program, manual_preview};
    return {atem_program, atem_preview};
}

std::string HollylandVideoHub::payload() {
    std::lock_guard lock(_tally_lock);
    auto cfg = state->config_view();
    auto [red, green] = current_raw();
    std::int64_t pgm = mapped(red);
    // Green is sent when configured, when a manual green is set, or while a green flash runs (even
    // in its off phase, where it maps to 0).
    bool show_green = config_bool(*cfg, "send_preview", false) || manual_preview != 0 ||
                      flash_preview_override.has_value();
    std::int64_t pvw = show_green ? mapped(green) : 0;
    std::int64_t first = config_int(*cfg, "input_first", 1);
    std::int64_t last = config_int(*cfg, "input_last", 16);
    // The label list grows with the range, so a runaway input_last must not
    // make a dump of gigabytes: the router never offers more than its maximum.
    std::int64_t top = std::max({std::int64_t{0}, last >= first ? std::min(last, MAX_ROUTED_INPUT) : 0,
                                 pgm, pvw});

    std::string out;
    out.reserve(320 + static_cast<std::size_t>(top) * 12);
    out += "PROTOCOL PREAMBLE:\nVersion: 2.3\n\n"
           "VIDEOHUB DEVICE:\nDevice present: true\nModel name: KELVARO Lumivex\n"
           "Video inputs: ";
    // Input 0 (NONE) adds one to the count.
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

void HollylandVideoHub::broadcast() {
    std::lock_guard tally(_tally_lock);
    // The dump is built once under _tally_lock, so every unit in this round gets the same state.
    const std::string dump = payload();
    std::lock_guard clients(_clients_lock);
    std::vector<std::shared_ptr<net::TcpStream>> failed;
    for (auto& c : _clients) {
        try {
            c->send_all(dump);
            StatusUpdate u;
            u.add_hollyland_packets = 1;
            state->update(u);
        } catch (...) {
            // Failed units are only collected here, because erasing them while iterating _clients
            // would invalidate the loop.
            failed.push_back(c);
        }
    }
    for (auto& c : failed) {
        c->shutdown();
        // find cannot return end here: c came from _clients, and the list cannot change while
        // _clients_lock is held.
        _clients.erase(std::find(_clients.begin(), _clients.end(), c));
    }
    StatusUpdate u;
    u.hollyland_clients = static_cast<std::int64_t>(_clients.size());
    state->update(u);
}

// --- Tally half -------------------------------------------------------------

void HollylandVideoHub::_push_status() {
    std::lock_guard lock(_tally_lock);
    auto cfg = state->config_view();
    auto [red, green] = current_raw();
    bool show_green = config_bool(*cfg, "send_preview", false) || manual_preview != 0 ||
                      flash_preview_override.has_value();
    StatusUpdate u;
    u.program = red;
    u.preview = show_green ? green : 0;
    u.manual_mode = manual_mode;
    u.flash_running = flash_override.has_value() || flash_preview_override.has_value();
    state->update(u);
}

// A nullopt leaves that field as it was. Status is always published, but the units get nothing
// while manual mode is on or a red flash is set; in the off phase the red override holds 0, which
// still counts as set.
void HollylandVideoHub::set_atem(std::optional<std::int64_t> program,
                                 std::optional<std::int64_t> preview) {
    std::lock_guard lock(_tally_lock);
    if (program)
        atem_program = *program;
    if (preview)
        atem_preview = *preview;
    _push_status();
    // A red flash owns the units' red; manual mode owns everything.
    if (!manual_mode && !flash_override)
        broadcast();
}

void HollylandVideoHub::set_manual_red(std::int64_t cam) {
    std::lock_guard lock(_tally_lock);
    manual_mode = true;
    manual_program = cam;
    manual_preview = 0;
    state->update_red_stats(cam);
    _push_status();
    broadcast();
}

// Entering manual mode from ATEM copies the ATEM program, so adding a manual green does not change
// what is shown as red.
void HollylandVideoHub::set_manual_green(std::int64_t cam) {
    std::lock_guard lock(_tally_lock);
    if (!manual_mode)
        manual_program = atem_program;
    manual_mode = true;
    manual_preview = cam;
    _push_status();
    broadcast();
}

void HollylandVideoHub::clear_manual_green() {
    std::lock_guard lock(_tally_lock);
    if (!manual_mode)
        manual_program = atem_program;
    manual_mode = true;
    manual_preview = 0;
    _push_status();
    broadcast();
}

// Stays in manual mode with both colours off, so later ATEM changes are not sent to the units
// until auto_() is called.
void HollylandVideoHub::manual_off() {
    std::lock_guard lock(_tally_lock);
    manual_mode = true;
    manual_program = 0;
    manual_preview = 0;
    state->update_red_stats(0);
    _push_status();
    broadcast();
}

// Hands control back to the ATEM values, which were kept up to date while manual mode was on.
void HollylandVideoHub::auto_() {
    std::lock_guard lock(_tally_lock);
    manual_mode = false;
    manual_program = 0;
    manual_preview = 0;
    state->update_red_stats(0);
    _push_status();
    broadcast();
}

void HollylandVideoHub::flash_current_red() {
    _flash_request(false);
}
void HollylandVideoHub::flash_current_green() {
    _flash_request(true);
}

void HollylandVideoHub::_flash_request(bool green) {
    std::lock_guard lock(_tally_lock);
    // Flashes the camera currently shown in that colour. A camera outside the input range (for
    // example 0 when the range starts at 1) is refused.
    std::int64_t cam = green ? (manual_mode ? manual_preview : atem_preview)
                             : (manual_mode ? manual_program : atem_program);
    if (!in_range(cam)) {
        log->log(green ? "Green tally flash not possible: no valid green tally active"
                       : "Red tally flash not possible: no valid red tally active",
                 "warn");
        return;
    }
    // One _flash_active flag covers both colours, so a red and a green flash never run at the same
    // time.
    if (_flash_active) {
        log->log("Flash already running", "warn");
        return;
    }
    _flash_active = true;
    try {
        std::thread([self = shared_from_this(), cam, green] {
            if (green)
                self->_flash_green_thread(cam);
            else
                self->_flash_thread(cam);
        }).detach();
    } catch (const std::system_error& e) {
        // If no thread could be started, the flag is cleared so that a later request can try
        // again.
        _flash_active = false;
        log->log(std::string("Flash could not start: ") + e.what(), "error");
    }
}

void HollylandVideoHub::_flash_thread(std::int64_t cam) {
    _flash_run(cam, false);
}
void HollylandVideoHub::_flash_green_thread(std::int64_t cam) {
    _flash_run(cam, true);
}

// Runs up to five on/off cycles of flash_phase each, which is about 3 s at the default 300 ms. No
// lock is held while sleeping. The loop ends early once _running is false.
void HollylandVideoHub::_flash_run(std::int64_t cam, bool green) {
    const std::string colour = green ? "Green" : "Red";
    const std::string camera = ": camera " + std::to_string(cam);
    auto& override_field = green ? flash_preview_override : flash_override;
    try {
        log->log(colour + " tally flash started" + camera, "udp");
    } catch (...) {
    }
    try {
        for (int cycle = 0; cycle < 5; ++cycle) {
            if (!_running.load())
                break;
            {
                std::lock_guard lock(_tally_lock);
                override_field = cam;
                _push_status();
                broadcast();
            }
            std::this_thread::sleep_for(flash_phase);
            {
                std::lock_guard lock(_tally_lock);
                // 0 rather than reset() keeps the override active, so the other rules of
                // current_raw do not show through between blinks.
                override_field = 0;
                _push_status();
                broadcast();
            }
            std::this_thread::sleep_for(flash_phase);
        }
    } catch (...) {
        // The restore below runs whatever happened, so no override stays set.
    }
    try {
        std::lock_guard lock(_tally_lock);
        // Resetting the optional hands control back to manual or ATEM, and clearing _flash_active
        // allows the next flash.
        override_field.reset();
        _flash_active = false;
        _push_status();
        broadcast();
    } catch (...) {
    }
    try {
        log->log(colour + " tally flash finished" + camera, "udp");
    } catch (...) {
    }
}

} // namespace lumivex
