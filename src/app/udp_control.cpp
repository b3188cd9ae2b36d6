/*
 * Listens for UDP commands in plain text and passes them to TallyCommands with the udp origin.
 * start hands run to a service thread. run checks the settings, opens the socket through _life,
 * then receives one datagram per pass with a one-second timeout. Each datagram is counted in the
 * status and parsed into a Command. It is then either added to the _ignored log, or logged and
 * executed. execute turns a command's exception into a log line so that the loop goes on.
 */
#include "app/udp_control.h"

#include "util/background.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "text/strings.h"
#include "text/utf8.h"

namespace lumivex {

namespace {

using namespace std::string_view_literals;

// Whole words, compared after parse has lowercased the text and removed its spaces, so "Red Flash"
// matches "redflash".
constexpr std::array FLASH_WORDS{"flash"sv, "redflash"sv, "rotflash"sv, "flashred"sv, "flashrot"sv};
constexpr std::array FLASHGREEN_WORDS{"flashgreen"sv, "greenflash"sv, "gruenflash"sv,
                                      "grünflash"sv,  "flashgruen"sv, "flashgrün"sv};
constexpr std::array AUTO_WORDS{"auto"sv, "atem"sv};
constexpr std::array OFF_WORDS{"off"sv, "aus"sv, "clear"sv, "reset"sv};
// These "=0" forms are whole words, checked before the camera prefixes, so "green=0" becomes
// greenoff rather than green with camera 0.
constexpr std::array GREENOFF_WORDS{"greenoff"sv, "gruenoff"sv, "grünoff"sv, "pvwoff"sv,
                                    "green=0"sv,  "gruen=0"sv,  "grün=0"sv,  "pvw=0"sv};
constexpr std::array START_WORDS{"start"sv, "run"sv};
constexpr std::array STOP_WORDS{"stop"sv, "halt"sv};
constexpr std::array RESETSTATS_WORDS{"resetstats"sv, "statsreset"sv, "reset-statistik"sv,
                                      "statistikreset"sv, "resetredstats"sv};
constexpr std::array SAVESTATS_WORDS{
    "savestats"sv, "statssave"sv, "save-statistik"sv, "statistiksichern"sv, "savestatistics"sv,
    "statspdf"sv,  "pdf"sv};

// Prefixes that are followed by a camera number: the separated forms cover "red=5", and RED_PLAIN
// covers "red5".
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
    for (auto prefix : prefixes) {
        if (!word.starts_with(prefix))
            continue;
        // A prefix whose remainder is not all digits is skipped, so "red=x" tries the next prefix
        // and in the end yields nothing.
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

UDPControl::UDPControl(Settings settings_, std::shared_ptr<Status> status_,
                       std::shared_ptr<EventLog> log_, std::shared_ptr<TallyCommands> commands_)
    : settings(std::move(settings_)), status(std::move(status_)), log(std::move(log_)),
      commands(std::move(commands_)) {}

bool UDPControl::settings_differ(const Settings& a, const Settings& b) noexcept {
    return a.udp_control_enabled != b.udp_control_enabled ||
           a.udp_control_bind_ip != b.udp_control_bind_ip ||
           a.udp_control_port != b.udp_control_port;
}

void UDPControl::start() {
    // The lambda holds shared_from_this, which keeps this object alive while run executes on its
    // thread.
    launch_service_thread(log, "UDP control thread", [self = shared_from_this()] { self->run(); });
}

Command UDPControl::parse(std::string_view raw) {
    // Example: "  ME = 2 " becomes "me=2", which yields {me, 1}.
    std::string word = text::to_lower(text::trim(raw));
    std::erase(word, ' ');
    const std::string_view w = word;

    // The whole-word tables come first, so a word in them never reaches the numeric forms below.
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
    // A bare digit from 1 to 4 selects an M/E. Any other bare number matches none of the later
    // forms and gives no command.
    if (w == "1" || w == "2" || w == "3" || w == "4") {
        me = w[0] - '0';
    } else if (w.starts_with("me=") || w.starts_with("me:")) {
        me = text::parse_decimal_int(w.substr(3));
        if (!me)
            return {}; // not an integer (or too large): no command at all
    } else if (w.starts_with("me") && text::all_digits(w.substr(2))) {
        me = text::parse_decimal_int(w.substr(2));
    } else if (w.starts_with("m/e") && text::all_digits(w.substr(3))) {
        me = text::parse_decimal_int(w.substr(3));
    }
    // A number in range becomes the 0-based index: "me=3" gives 2. "me=7" falls through to the
    // camera forms, which match nothing for it.
    if (me && *me >= 1 && *me <= 4)
        return {CommandKind::me, *me - 1};

    // Separated red forms are tried before plain ones, and red before green. "cam=5" and "pgm5"
    // are red as well.
    if (auto cam = number_after(w, RED_SEPARATED))
        return {CommandKind::red, *cam};
    if (auto cam = number_after(w, RED_PLAIN))
        return {CommandKind::red, *cam};
    if (auto cam = number_after(w, GREEN_SEPARATED))
        return {CommandKind::green, *cam};
    if (auto cam = number_after(w, GREEN_PLAIN))
        return {CommandKind::green, *cam};
    // Anything else is CommandKind::none, which _handle logs as ignored.
    return {};
}

void UDPControl::stop() noexcept {
    _life.stop();
}

void UDPControl::run() {
    // When disabled, the thread writes one info line and ends without touching _life or a socket.
    if (!settings.udp_control_enabled) {
        log->log("UDP control disabled", "info");
        return;
    }
    const AddressSetting& host = settings.udp_control_bind_ip;
    const std::int64_t port = settings.udp_control_port;

    if (!_life.begin())
        return; // stopped before we began: never listen
    std::shared_ptr<net::UdpSocket> sock;
    try {
        // An address setting without is_text is refused. The failure is logged, _life.fail is
        // called and the thread ends.
        if (!host.is_text)
            throw std::invalid_argument("invalid address " + host.text);
        // Checked before the cast to int, so 70000 is refused rather than cut down.
        if (port < 0 || port > 65535)
            throw std::out_of_range("port out of range: " + std::to_string(port));
        sock = std::make_shared<net::UdpSocket>(host.text, static_cast<int>(port));
    } catch (const std::exception& e) {
        log->log(std::string("ERROR UDP control: ") + e.what(), "error");
        _life.fail();
        return;
    }
    // If _life does not take the socket, the thread ends before it logs anything or listens.
    if (!_life.adopt(sock))
        return;

    log->log("UDP control listening on " + host.text + ":" + std::to_string(port), "success");
    log->log("UDP commands: me=1\u2026"
             "4 \u00b7 flash \u00b7 red=5 \u00b7 green=5 \u00b7 off \u00b7 auto",
             "info");

    while (_life.running()) {
        std::optional<net::Datagram> datagram;
        try {
            // The one-second timeout lets the loop check _life.running again about once a second.
            datagram = sock->receive(MAX_DATAGRAM, std::chrono::seconds(1));
        } catch (const std::system_error& e) {
            if (!_life.stopped()) // stop() closes the socket: that is no failure
                log->log(std::string("ERROR UDP control: ") + e.what(), "error");
            break;
        }
        if (!datagram) {
            _ignored.flush(); // a second of quiet ends a run of repeats
            continue;
        }
        _handle(*datagram);
    }
    // Pending ignored lines are written before _life.close ends the run.
    _ignored.flush();
    _life.close();
}

void UDPControl::_handle(const net::Datagram& datagram) {
    std::string_view bytes = datagram.data;
    // A datagram that is too long is cut to MAX_DATAGRAM bytes before it is decoded.
    if (bytes.size() > MAX_DATAGRAM)
        bytes = bytes.substr(0, MAX_DATAGRAM);
    std::string text = std::string(text::trim(text::decode_utf8_lossy(bytes)));
    Command command = parse(text);

    // Every datagram counts, recognised or not, and the update raises the status revision so the
    // pages see it.
    status->update([&](StatusFields& s) {
        s.udp_packets += 1;
        s.last_udp = quote_peer_text(text); // shown in every event: bounded too
    });

    if (command.kind == CommandKind::none) {
        _ignored.log("UDP ignored from " + sender(datagram.from) + ": " + quote_peer_text(text));
        return;
    }
    // Pending ignored lines are flushed first, so the log keeps the order in which datagrams
    // arrived.
    _ignored.flush();
    log->log("UDP from " + sender(datagram.from) + ": " + quote_peer_text(text), "udp");
    execute(command);
}

void UDPControl::execute(const Command& command) {
    // A command that fails (the configuration file cannot be written, say) is
    // one line, and the listener goes on with the next datagram.
    try {
        _execute(command);
    } catch (const std::exception& e) {
        log->log(std::string("UDP command failed: ") + e.what(), "error");
    }
}

void UDPControl::_execute(const Command& command) {
    constexpr Origin udp = Origin::udp;
    switch (command.kind) {
    case CommandKind::none:
        return;
    case CommandKind::me:
        // parse has already limited the index to 0..3; select_me clamps it as well.
        commands->select_me(udp, command.value);
        return;
    case CommandKind::flash:
        return commands->flash(udp, TallyColour::red);
    case CommandKind::flashgreen:
        return commands->flash(udp, TallyColour::green);
    case CommandKind::red:
        return commands->manual_red(udp, command.value);
    case CommandKind::green:
        return commands->manual_green(udp, command.value);
    case CommandKind::greenoff:
        return commands->green_off(udp);
    case CommandKind::off:
        return commands->all_off(udp);
    case CommandKind::auto_:
        return commands->automatic(udp);
    case CommandKind::start:
        // Nothing is laid over the configuration. With the udp origin a refused start returns
        // false, and that result is not used.
        commands->start(udp, std::nullopt);
        return;
    case CommandKind::stop:
        return commands->stop(udp);
    case CommandKind::resetstats:
        return commands->reset_statistics(udp);
    case CommandKind::savestats:
        // The outcome is dropped: save_statistics has already logged the file or the failure.
        commands->save_statistics(udp);
        return;
    }
}

} // namespace lumivex
