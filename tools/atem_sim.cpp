// lumivex-atem-sim: a switcher on 127.0.0.1 for trying Lumivex without one.
// It serves every client that greets it with a session of its own: the state
// dump, a heartbeat every 500 ms, and the cuts typed on standard input, made
// automatically or asked for by a client. Optionally it loses, duplicates and
// reorders its datagrams, as a poor network would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "live_switcher.h"
#include "version.h"

using namespace lumivex;
using lumivex::tools::print;
using lumivex::tools::to_long;
using namespace std::chrono_literals;

namespace {

constexpr const char* USAGE = R"(Usage: lumivex-atem-sim [options]

A simulated ATEM switcher on 127.0.0.1 for trying Lumivex without hardware.
Every client that greets it (Lumivex, or any other ATEM client) gets a session
of its own: the switcher's current state, a packet about every 500 ms while
idle, and every program/preview change. It resends packets a client does not
acknowledge, takes program, preview and cut commands from clients, and prints
what it sends and receives.

Options:
  --port N        UDP port to listen on (default 9910)
  --replay FILE   start from this recorded state dump instead of our own (one
                  line of hexadecimal command blocks per packet)
  --auto N        cut automatically every N seconds (decimals allowed)
  --cams A-B      cameras for automatic cuts and our own dump (default 1-8)
  --me N          M/E (1-4) for automatic cuts (default 1)
  --mes N         M/Es in our own dump (1-4, default 1)
  --first-id N    number each session's packets from N (0-32767, default 1);
                  32700 reaches the wrap from 32767 to 0 within seconds
  --loss P        lose P percent of the datagrams sent (decimals allowed)
  --dup P         send P percent of them twice
  --reorder P     hold P percent back until the next one has overtaken them
  --seed N        seed for --loss, --dup and --reorder (default: a new one,
                  printed at start, so that a run can be repeated)
  --quiet         leave heartbeats and acknowledgements out of the output
  --help          show this text
  --version       show the version of Lumivex it belongs to

Commands on standard input, one per line (M/E numbers count from 1):
  pgm 3           camera 3 to program (red) on the current M/E
  pvw 5           camera 5 to preview (green)
  cut             swap program and preview
  me 2            make M/E 2 the current M/E
  me 2 pgm 4      camera 4 to program on M/E 2 (also: me 2 pvw 4, me 2 cut)
  key 1 on 5      upstream keyer 1 on air with camera 5 as its fill (a pattern
                  key); key 1 luma 5 6: a luma key, fill 5, cut 6; key 1 off
  dsk 1 on 7 8    downstream keyer 1 on air, fill 7, cut 8; dsk 1 off
  box 1 on 3      SuperSource box 1 shows camera 3; box 1 off (put the
                  SuperSource on air with pgm 6000)
  mix 50          a mix held at 50 %; dip 50 9: a dip through source 9;
                  sting 50 1: media player 1's stinger; mix 0 ends it
  (key, mix, dip and sting take an M/E too: me 2 key 1 on 5)
  status          show every M/E's program and preview, and the clients
  quit            end (so does Ctrl+C)

In Lumivex set the switcher address (atem_ip) and the local address
(atem_local_ip) to 127.0.0.1 and the switcher port to this port.
)";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "lumivex-atem-sim: " << message << "\n(see lumivex-atem-sim --help)\n";
    std::exit(2);
}

struct Settings {
    int port = 9910;
    std::string replay;
    double auto_seconds = 0;
    int cam_first = 1;
    int cam_last = 8;
    int me = 0;
    int mes = 1;
    bool mes_given = false;
    int first_id = 1;
    sim::FaultRates faults;
    bool seed_given = false;
    bool quiet = false;
};

double percent(tools::OptionReader& options) {
    std::string text = options.value();
    auto value = tools::to_real(text, 0, 100);
    if (!value)
        options.fail(options.name() + " wants a percentage from 0 to 100, not \"" + text + "\"");
    return *value;
}

Settings parse(int argc, char** argv) {
    Settings s;
    tools::OptionReader options(argc, argv, fail, "lumivex-atem-sim", USAGE);
    while (options.next()) {
        const std::string& arg = options.name();
        if (arg == "--port") {
            s.port = static_cast<int>(options.number(1, 65535));
        } else if (arg == "--replay") {
            s.replay = options.value();
        } else if (arg == "--auto") {
            std::string text = options.value();
            auto seconds = tools::to_seconds(text, 0.001, 86400);
            if (!seconds)
                fail("--auto wants between 0.001 and 86400 seconds, not \"" + text + "\"");
            s.auto_seconds = *seconds;
        } else if (arg == "--cams") {
            std::string text = options.value();
            auto dash = text.find('-');
            auto a = to_long(text.substr(0, dash));
            auto b = dash == std::string::npos ? a : to_long(text.substr(dash + 1));
            if (!a || !b || *a < 1 || *b < *a || *b > 99)
                fail("--cams wants a range such as 1-8 (cameras 1 to 99), not \"" + text + "\"");
            s.cam_first = static_cast<int>(*a);
            s.cam_last = static_cast<int>(*b);
        } else if (arg == "--me") {
            s.me = static_cast<int>(options.number(1, 4)) - 1;
        } else if (arg == "--mes") {
            s.mes = static_cast<int>(options.number(1, 4));
            s.mes_given = true;
        } else if (arg == "--first-id") {
            s.first_id = static_cast<int>(options.number(0, 32767));
        } else if (arg == "--loss") {
            s.faults.loss = percent(options);
        } else if (arg == "--dup") {
            s.faults.dup = percent(options);
        } else if (arg == "--reorder") {
            s.faults.reorder = percent(options);
        } else if (arg == "--seed") {
            s.faults.seed = static_cast<std::uint32_t>(options.number(0, 2147483647));
            s.seed_given = true;
        } else if (arg == "--quiet" || arg == "-q") {
            s.quiet = true;
        } else {
            options.unknown();
        }
    }
    return s;
}

void show_status(const sim::LiveSwitcher& sw) {
    for (int me = 0; me < sw.mes(); ++me) {
        auto [pgm, pvw] = sw.buses(me);
        print("M/E " + std::to_string(me + 1) + ": program " + std::to_string(pgm) + ", preview " +
              std::to_string(pvw));
    }
    auto clients = sw.client_list();
    if (clients.empty())
        print("no client connected yet");
    for (const auto& c : clients) {
        char session[8];
        std::snprintf(session, sizeof session, "%04x", static_cast<unsigned>(c.session));
        print("client " + c.endpoint.ip + ":" + std::to_string(c.endpoint.port) + ", session 0x" +
              session + (c.open ? "" : " (handshake not yet acknowledged)") + ": " +
              std::to_string(c.packets) + " packets, " + std::to_string(c.resends) + " resent, " +
              std::to_string(c.unacknowledged) + " unacknowledged");
    }
}

// key, dsk, box, mix, dip and sting, as `words[at]` names them.
enum class Effect { none, malformed, sent, kept };

// Whether the command was one of them and what came of it; `malformed` too
// for an element the switcher lacks.
Effect effect_command(sim::LiveSwitcher& sw, int me, const std::vector<std::string>& words,
                      std::size_t at) {
    const std::string& verb = words[at];
    static const std::map<std::string, int> styles{{"mix", 0}, {"dip", 1}, {"sting", 4}};
    if (verb != "key" && verb != "dsk" && verb != "box" && !styles.contains(verb))
        return Effect::none;
    const std::size_t n = words.size() - at;
    auto number = [&](std::size_t i, long first, long last) -> std::optional<int> {
        if (at + i >= words.size())
            return std::nullopt;
        auto v = to_long(words[at + i]);
        if (!v || *v < first || *v > last)
            return std::nullopt;
        return static_cast<int>(*v);
    };
    std::optional<bool> sent;
    try {
        if (styles.contains(verb)) {
            auto percent = number(1, 0, 99);
            auto source = verb == "mix" ? std::optional<int>(0) : number(2, 0, 65535);
            if (percent && source && n == (verb == "mix" ? 2u : 3u))
                sent = sw.transition(me, styles.at(verb), *percent * 100, *source);
            return !sent ? Effect::malformed : *sent ? Effect::sent : Effect::kept;
        }
        auto id = number(1, 1, 4);
        const std::string state = n > 2 ? words[at + 2] : "";
        if (!id)
            return Effect::malformed;
        const int index = *id - 1;
        if (state == "off" && n == 3) {
            sent = verb == "key"   ? sw.keyer(me, index, false)
                   : verb == "dsk" ? sw.dsk(index, false)
                                   : sw.super_source_box(index, false);
        } else if (verb == "key" && state == "luma" && n == 5 && number(3, 0, 65535) &&
                   number(4, 0, 65535)) {
            sent = sw.keyer(me, index, true, sim::SwitcherState::KeyType::luma,
                            *number(3, 0, 65535), *number(4, 0, 65535));
        } else if (verb == "key" && state == "on" && n == 4 && number(3, 0, 65535)) {
            sent = sw.keyer(me, index, true, sim::SwitcherState::KeyType::pattern,
                            *number(3, 0, 65535));
        } else if (verb == "dsk" && state == "on" && n == 5 && number(3, 0, 65535) &&
                   number(4, 0, 65535)) {
            sent = sw.dsk(index, true, *number(3, 0, 65535), *number(4, 0, 65535));
        } else if (verb == "box" && state == "on" && n == 4 && number(3, 0, 65535)) {
            sent = sw.super_source_box(index, true, *number(3, 0, 65535));
        }
    } catch (const std::out_of_range&) {
        return Effect::malformed;
    }
    return !sent ? Effect::malformed : *sent ? Effect::sent : Effect::kept;
}

// One line of input; false to quit.
bool command(sim::LiveSwitcher& sw, int& current_me, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        words.push_back(w);
    }
    if (words.empty())
        return true;
    if (words[0] == "quit" || words[0] == "exit")
        return false;
    if (words[0] == "help") {
        std::cout << USAGE;
        return true;
    }
    if (words[0] == "status") {
        show_status(sw);
        return true;
    }
    int me = current_me;
    std::size_t at = 0;
    if (words[0] == "me") {
        auto n = words.size() > 1 ? to_long(words[1]) : std::nullopt;
        if (!n || *n < 1 || *n > 4) {
            print("? M/E numbers run from 1 to 4: \"" + line + "\"");
            return true;
        }
        me = static_cast<int>(*n) - 1;
        if (me >= sw.mes()) {
            print("? this switcher has " + std::to_string(sw.mes()) +
                  (sw.mes() == 1 ? " M/E" : " M/Es") + ", so there is no M/E " +
                  std::to_string(me + 1) + ": \"" + line + "\"");
            return true;
        }
        if (words.size() == 2) {
            current_me = me;
            print("current M/E is now " + std::to_string(me + 1));
            return true;
        }
        at = 2;
    }
    const std::string& verb = words[at];
    bool sent = false;
    if (verb == "cut" && words.size() == at + 1) {
        sent = sw.cut(me);
    } else if ((verb == "pgm" || verb == "pvw") && words.size() == at + 2) {
        auto src = to_long(words[at + 1]);
        if (!src || *src < 0 || *src > 65535) {
            print("? a source is a number from 0 to 65535: \"" + line + "\"");
            return true;
        }
        sent = verb == "pgm" ? sw.set_program(me, static_cast<int>(*src))
                             : sw.set_preview(me, static_cast<int>(*src));
    } else if (auto effect = effect_command(sw, me, words, at); effect != Effect::none) {
        if (effect == Effect::malformed) {
            print("? \"" + line + "\": see help for key, dsk, box, mix, dip and sting");
            return true;
        }
        sent = effect == Effect::sent;
    } else {
        print("? unknown command \"" + line + "\" (try: pgm 3, pvw 5, cut, me 2 pgm 4, help)");
        return true;
    }
    if (!sent)
        print("(no client connected yet: the change is kept and sent with the state dump)");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);

    sim::LiveSwitcher::Options options;
    options.port = settings.port;
    options.cameras = settings.cam_last;
    options.mes = std::max(settings.mes, settings.me + 1);
    options.first_id = static_cast<std::uint16_t>(settings.first_id);
    options.faults = settings.faults;
    if (options.faults.any() && !settings.seed_given)
        options.faults.seed = std::random_device{}();
    options.trace = print;
    options.trace_quiet = settings.quiet;
    if (!settings.replay.empty()) {
        try {
            options.dump = sim::SimSwitcher::load_dump(settings.replay);
        } catch (const std::exception& e) {
            fail(std::string("--replay: ") + e.what());
        }
        if (options.dump.empty())
            fail("--replay: " + settings.replay + " holds no packets");
        if (settings.mes_given)
            fail("--mes: a recorded dump brings its own M/Es");
        const int mes = sim::SwitcherState(options.dump).mes();
        if (settings.me >= mes)
            fail("--me " + std::to_string(settings.me + 1) + ": " + settings.replay + " has " +
                 std::to_string(mes) + (mes == 1 ? " M/E" : " M/Es"));
    }

    std::unique_ptr<sim::LiveSwitcher> sw;
    try {
        sw = std::make_unique<sim::LiveSwitcher>(options);
    } catch (const std::exception& e) {
        std::cerr << "lumivex-atem-sim: cannot listen on 127.0.0.1:" << settings.port << ": "
                  << e.what()
                  << (settings.port == 9910 ? " (is another simulator running? try --port)" : "")
                  << "\n";
        return 1;
    }
    print("simulated switcher listening on 127.0.0.1:" + std::to_string(sw->port()) +
          (settings.replay.empty() ? "" : ", replaying " + settings.replay));
    if (options.faults.any()) {
        auto pct = [](double p) {
            char text[16];
            std::snprintf(text, sizeof text, "%g %%", p);
            return std::string(text);
        };
        print("faults: " + pct(options.faults.loss) + " lost, " + pct(options.faults.dup) +
              " sent twice, " + pct(options.faults.reorder) + " reordered (--seed " +
              std::to_string(options.faults.seed) + ")");
    }
    show_status(*sw);

    if (settings.auto_seconds > 0) {
        std::thread([&sw, settings] {
            int cam = settings.cam_first;
            auto period = std::chrono::duration<double>(settings.auto_seconds);
            auto next = std::chrono::steady_clock::now() + period;
            for (;;) {
                std::this_thread::sleep_until(next);
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                // Walk the cameras: the next one goes on air, the one after is cued.
                cam = cam >= settings.cam_last ? settings.cam_first : cam + 1;
                int cued = cam >= settings.cam_last ? settings.cam_first : cam + 1;
                if (sw->set_program(settings.me, cam))
                    sw->set_preview(settings.me, cued);
            }
        }).detach();
        print("cutting every " + std::to_string(settings.auto_seconds) + " s over cameras " +
              std::to_string(settings.cam_first) + "-" + std::to_string(settings.cam_last) +
              " on M/E " + std::to_string(settings.me + 1));
    }

    int current_me = settings.me;
    tools::run_console([&](const std::string& line) { return command(*sw, current_me, line); });
}
