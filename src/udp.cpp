/*
 * Listens for show-control text commands on UDP and turns each datagram into one action on the
 * bridge, the hub or the app state. run() reads the config, binds the socket and receives with a
 * one-second timeout, so _running is rechecked. Each datagram goes to _handle, which decodes and
 * trims it, counts it in the status, parses it and either logs it as ignored or executes it.
 * parse() normalises the text, then tries the fixed word lists, then the M/E forms, then the red
 * and green prefixes. execute() wraps _execute so a failing command is logged and the listener
 * keeps going.
 */
#include "udp.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "bridge.h"
#include "config.h"
#include "hollyland.h"
#include "pdf_export.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "webserver.h"

namespace lumivex {

namespace {

using namespace std::string_view_literals;

// Every list holds lower-case words without spaces, because parse compares against text already
// lowered and stripped of spaces; a word with a capital letter or a space here could never match.
constexpr std::array FLASH_WORDS{"flash"sv, "redflash"sv, "rotflash"sv, "flashred"sv, "flashrot"sv};
constexpr std::array FLASHGREEN_WORDS{"flashgreen"sv, "greenflash"sv, "gruenflash"sv,
                                      "grünflash"sv,  "flashgruen"sv, "flashgrün"sv};
constexpr std::array AUTO_WORDS{"auto"sv, "atem"sv};
constexpr std::array OFF_WORDS{"off"sv, "aus"sv, "clear"sv, "reset"sv};
constexpr std::array GREENOFF_WORDS{"greenoff"sv, "gruenoff"sv, "grünoff"sv, "pvwoff"sv,
                                    "green=0"sv,  "gruen=0"sv,  "grün=0"sv,  "pvw=0"sv};
constexpr std::array START_WORDS{"start"sv, "run"sv};
constexpr std::array STOP_WORDS{"stop"sv, "halt"sv};
constexpr std::array RESETSTATS_WORDS{"resetstats"sv, "statsreset"sv, "reset-statistik"sv,
                                      "statistikreset"sv, "resetredstats"sv};
constexpr std::array SAVESTATS_WORDS{
    "savestats"sv, "statssave"sv, "save-statistik"sv, "statistiksichern"sv, "savestatistics"sv,
    "statspdf"sv,  "pdf"sv};

// The separated prefixes are tried before the plain ones. For "red=5", the plain "red" alone would
// leave "=5", which is not all digits.
constexpr std::array RED_SEPARATED{"red="sv, "red:"sv, "rot="sv, "rot:"sv,
                                   "cam="sv, "cam:"sv, "pgm="sv, "pgm:"sv};
constexpr std::array RED_PLAIN{"red"sv, "rot"sv, "cam"sv, "pgm"sv};
constexpr std::array GREEN_SEPARATED{"green="sv, "green:"sv, "gruen="sv, "gruen:"sv,
                                     "grün="sv,  "grün:"sv,  "pvw="sv,   "pvw:"sv};
constexpr std::array GREEN_PLAIN{"green"sv, "gruen"sv, "grün"sv, "pvw"sv};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (word == w)
            return true;
    return false;
}

// The camera number after the first matching prefix, when the rest is all
// digits. A number too large for 64 bits matches nothing.
template <std::size_t N>
std::optional<std::int64_t> number_after(std::string_view word,
                                         const std::array<std::string_view, N>& prefixes) {
    // A prefix whose rest is not all digits does not end the search. Example: "cam12" fails "cam="
    // and "cam:" and then matches "cam" with 12. An empty rest such as "red=" gives no number.
    for (auto prefix : prefixes) {
        if (!word.starts_with(prefix))
            continue;
        std::string_view rest = word.substr(prefix.size());
        if (!text::all_digits(rest))
            continue;
        return text::parse_decimal_int(rest);
    }
    return std::nullopt;
}

std::string sender(const net::Endpoint& from) {
    return from.ip + ":" + std::to_string(from.port);
}

} // namespace

UDPControl::UDPControl(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l,
                       BridgeGetter getter)
    : state(std::move(s)), log(std::move(l)), bridge_getter(std::move(getter)) {}

Command UDPControl::parse(std::string_view raw) {
    // Trimming and lowering come before spaces are removed, so "RED = 5" becomes "red=5".
    std::string word = text::to_lower(text::trim(raw));
    std::erase(word, ' ');
    const std::string_view w = word;

    // The fixed words are checked first, so "green=0" and "pvw=0" become greenoff before the green
    // prefixes are tried.
    if (is_one_of(w, FLASH_WORDS))
        return {CommandKind::flash};
    if (is_one_of(w, FLASHGREEN_WORDS))
        return {CommandKind::flashgreen};
    if (is_one_of(w, AUTO_WORDS))
        return {CommandKind::auto_};
    if (is_one_of(w, OFF_WORDS))
        return {CommandKind::off};
    if (is_one_of(w, GREENOFF_WORDS))
        return {CommandKind::greenoff};
    if (is_one_of(w, START_WORDS))
        return {CommandKind::start};
    if (is_one_of(w, STOP_WORDS))
        return {CommandKind::stop};
    if (is_one_of(w, RESETSTATS_WORDS))
        return {CommandKind::resetstats};
    if (is_one_of(w, SAVESTATS_WORDS))
        return {CommandKind::savestats};

    // M/E forms: the first that matches gives N; only 1..4 make a command.
    std::optional<std::int64_t> me;
    // Only a bare digit from 1 to 4 selects an M/E; "5" falls through every check and gives no
    // command.
    if (w == "1" || w == "2" || w == "3" || w == "4") {
        me = w[0] - '0';
    } else if (w.starts_with("me=") || w.starts_with("me:")) {
        // This form accepts a sign: "me=+2" gives 2, and "me=-1" gives -1, which is out of range
        // and leads to no command.
        me = text::parse_decimal_int(w.substr(3));
        if (!me)
            return {}; // not an integer (or too large): no command at all
    } else if (w.starts_with("me") && text::all_digits(w.substr(2))) {
        me = text::parse_decimal_int(w.substr(2));
    } else if (w.starts_with("m/e") && text::all_digits(w.substr(3))) {
        me = text::parse_decimal_int(w.substr(3));
    }
    // The value is stored zero-based: "me=3" gives 2.
    if (me && *me >= 1 && *me <= 4)
        return {CommandKind::me, *me - 1};

    if (auto cam = number_after(w, RED_SEPARATED))
        return {CommandKind::red, *cam};
    if (auto cam = number_after(w, RED_PLAIN))
        return {CommandKind::red, *cam};
    if (auto cam = number_after(w, GREEN_SEPARATED))
        return {CommandKind::green, *cam};
    if (auto cam = number_after(w, GREEN_PLAIN))
        return {CommandKind::green, *cam};
    return {};
}

void UDPControl::stop() noexcept {
    // _stopped is set before the lock is taken, so a run() that has not yet published its socket
    // sees it under the same mutex and closes its socket itself.
    _stopped = true;
    _running = false;
    try {
        std::lock_guard lock(_sock_mutex);
        if (_sock)
            _sock->close();
    } catch (...) {
        // Closing is best effort; the loop also watches _running.
    }
}

void UDPControl::run() {
    try {
        // The settings are read once, when run() begins.
        Config cfg = state->get_config();
        bool enabled = false;
        // Only a JSON boolean true enables the port; a missing or non-boolean value leaves it
        // disabled.
        if (auto it = cfg.find("udp_control_enabled"); it != cfg.end() && it->is_boolean())
            enabled = it->get<bool>();
        if (!enabled) {
            log->log("UDP control disabled", "info");
            return;
        }
        std::string host = "127.0.0.1";
        bool host_is_text = true;
        if (auto it = cfg.find("udp_control_bind_ip"); it != cfg.end()) {
            host_is_text = it->is_string();
            // A non-string address is kept as its JSON text only so the error below can name it.
            host = host_is_text ? it->get<std::string>() : it->dump(-1, ' ', false);
        }
        std::int64_t port = 8766;
        if (auto it = cfg.find("udp_control_port"); it != cfg.end())
            port = coerce_int(*it).value_or(8766);

        if (_stopped)
            return; // stopped before we began: never listen
        std::shared_ptr<net::UdpSocket> sock;
        try {
            if (!host_is_text)
                throw std::invalid_argument("invalid address " + host);
            // Example: port 70000 is logged as out of range, and run() returns without listening.
            if (port < 0 || port > 65535)
                throw std::out_of_range("port out of range: " + std::to_string(port));
            sock = std::make_shared<net::UdpSocket>(host, static_cast<int>(port));
        } catch (const std::exception& e) {
            log->log(std::string("ERROR UDP control: ") + e.what(), "error");
            return;
        }
        {
            // Checking and publishing under _sock_mutex pairs with stop(): either stop() finds
            // _sock and closes it, or this block finds _stopped.
            std::lock_guard lock(_sock_mutex);
            if (_stopped) {
                sock->close();
                return;
            }
            _sock = sock;
            _running = true;
        }

        log->log("UDP control listening on " + host + ":" + std::to_string(port), "success");
        log->log("UDP commands: me=1\u2026"
                 "4 \u00b7 flash \u00b7 red=5 \u00b7 green=5 \u00b7 off \u00b7 auto",
                 "info");

        while (_running) {
            std::optional<net::Datagram> datagram;
            try {
                // The one-second timeout makes the loop look at _running at least once a second.
                datagram = sock->receive(MAX_DATAGRAM, std::chrono::seconds(1));
            } catch (const std::exception&) {
                break; // closed by stop(), or a real failure: the listener ends quietly
            }
            // An empty result is a timeout, not an error.
            if (!datagram)
                continue;
            _handle(*datagram);
        }
        sock->close();
    } catch (...) {
        // Nothing escapes the listener's thread.
    }
}

void UDPControl::_handle(const net::Datagram& datagram) {
    std::string_view bytes = datagram.data;
    // Bytes beyond MAX_DATAGRAM are dropped before decoding, so a multi-byte character cut at the
    // end becomes U+FFFD.
    if (bytes.size() > MAX_DATAGRAM)
        bytes = bytes.substr(0, MAX_DATAGRAM);
    std::string text = std::string(text::trim(text::decode_utf8_lossy(bytes)));
    Command command = parse(text);

    // Every datagram is counted and its text recorded as last_udp, including ones that parse to no
    // command.
    StatusUpdate counted;
    counted.add_udp_packets = 1;
    counted.last_udp = text;
    state->update(counted);

    if (command.kind == CommandKind::none) {
        log->log("UDP ignored from " + sender(datagram.from) + ": " + text, "warn");
        return;
    }
    log->log("UDP from " + sender(datagram.from) + ": " + text, "udp");
    execute(command);
}

void UDPControl::execute(const Command& command) {
    try {
        _execute(command);
    } catch (const std::exception& e) {
        log->log(std::string("UDP command failed: ") + e.what(), "error");
    } catch (...) {
        log->log("UDP command failed", "error");
    }
}

void UDPControl::_execute(const Command& command) {
    // One bridge and one hub reference per command, safe against a concurrent restart.
    std::shared_ptr<Bridge> bridge = bridge_getter ? bridge_getter() : nullptr;
    // Without a bridge there is no hub, and most commands then do nothing without any log line.
    // Only the state commands (me, resetstats, savestats) still act.
    std::shared_ptr<HollylandVideoHub> hub = bridge ? bridge->hub() : nullptr;
    const std::string cam = std::to_string(command.value);

    switch (command.kind) {
    case CommandKind::none:
        return;
    case CommandKind::me: {
        // old is read before set_me so the log can name the previous M/E. A missing or non-integer
        // me_index counts as 0.
        std::int64_t old = 0;
        Config cfg = state->get_config();
        if (auto it = cfg.find("me_index"); it != cfg.end())
            old = coerce_int(*it).value_or(0);
        state->set_me(command.value, true);
        if (hub) {
            hub->auto_();
            // The switcher fields only; the units keep the dump that auto_ sent.
            std::lock_guard lock(hub->_tally_lock);
            // These are written under the hub's _tally_lock, as the header's lock note says, and
            // only after auto_ has returned.
            hub->atem_program = 0;
            hub->atem_preview = 0;
        }
        // The log shows one-based numbers: old 0 and value 2 give "M/E 1 → M/E 3".
        log->log("M/E " + std::to_string(old + 1) + " \u2192 M/E " +
                     std::to_string(command.value + 1) + ", ATEM mode",
                 "udp");
        return;
    }
    case CommandKind::flash:
        if (hub)
            hub->flash_current_red();
        return;
    case CommandKind::flashgreen:
        if (hub)
            hub->flash_current_green();
        return;
    case CommandKind::red:
        if (!hub)
            return;
        hub->set_manual_red(command.value);
        log->log("Manual red \u2192 camera " + cam, "udp");
        return;
    case CommandKind::green:
        if (!hub)
            return;
        // Value 0 can still arrive from forms outside GREENOFF_WORDS, such as "green0" or
        // "pvw:00", and then clears the manual green.
        if (command.value == 0) {
            hub->clear_manual_green();
            log->log("Manual green OFF", "udp");
        } else {
            hub->set_manual_green(command.value);
            log->log("Manual green \u2192 camera " + cam, "udp");
        }
        return;
    case CommandKind::greenoff:
        if (!hub)
            return;
        hub->clear_manual_green();
        log->log("Manual green OFF", "udp");
        return;
    case CommandKind::off:
        if (!hub)
            return;
        hub->manual_off();
        log->log("Manual OFF", "udp");
        return;
    case CommandKind::auto_:
        if (!hub)
            return;
        hub->auto_();
        log->log("Back to ATEM mode", "udp");
        return;
    case CommandKind::start:
        if (bridge)
            bridge->start(std::nullopt);
        return;
    case CommandKind::stop:
        if (bridge)
            bridge->stop();
        return;
    case CommandKind::resetstats:
        state->reset_red_stats();
        log->log("Red tally statistics reset", "udp");
        return;
    case CommandKind::savestats:
        try {
            // Errors from the PDF export are logged here; anything that is not a std::exception
            // still reaches execute's handlers.
            auto path = pdf::save_stats_pdf(to_json(state->stats_snapshot()), VERSION);
            log->log("Produktionsstatistik gespeichert: " + path.string(), "udp");
        } catch (const std::exception& e) {
            log->log(std::string("Statistik-PDF konnte nicht gespeichert werden: ") + e.what(),
                     "error");
        }
        return;
    }
}

} // namespace lumivex
