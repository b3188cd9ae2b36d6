// lumivex-obs-sim: OBS Studio's WebSocket server (obs-websocket 5) on
// 127.0.0.1 for trying Lumivex without OBS. It serves a small show (cameras,
// a nested scene, a group, a hidden item), answers the requests tally tools
// use, sends their events, and takes scene changes typed on standard input.
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "console.h"
#include "obs_sim.h"
#include "version.h"

using namespace lumivex;
using lumivex::tools::print;
using lumivex::tools::to_long;
using namespace std::chrono_literals;

namespace {

constexpr const char* USAGE = R"(Usage: lumivex-obs-sim [options]

A simulated OBS Studio on 127.0.0.1 for trying Lumivex without OBS. It speaks
obs-websocket 5 (built into OBS 28 and later): Hello and Identify, with the
password's challenge when --password is given; the requests for studio mode,
scenes, scene items and groups; and their events. Its show:

  Wide                Camera 1, Logo
  Close-up            Camera 2, Camera 4 (hidden)
  Two-shot            Camera 2, Camera 3
  Picture in picture  the scene Wide, the group Guests
  Guests (a group)    Camera 4, Camera 3 (hidden)
  Slides              Slides

Options:
  --port N          TCP port to listen on (default 4455)
  --password TEXT   ask clients for this password (default: none)
  --no-studio       start with studio mode off (no preview scene)
  --quiet           print only connections and changes, not every request
  --help            show this text
  --version         show the version of Lumivex it belongs to

Commands on standard input, one per line (a scene by its number or name):
  pgm 3             scene 3 to program (red), as a click in OBS
  pvw Close-up      a scene to preview (green; studio mode only)
  studio on|off     studio mode on or off
  toggle 2 Camera 4 show or hide a source in a scene (its eye in OBS)
  cut               studio mode's Transition: preview and program swap
  scenes            list the scenes and what each holds
  status            show program, preview, studio mode and clients
  quit              end (so does Ctrl+C)

In Lumivex choose the source OBS Studio, set the OBS address to 127.0.0.1 and
the port to this port, and name Camera 1 to Camera 4 in its camera table.
)";

// Exits with status 2 after an option error, apart from the status 1 that main returns when the
// port cannot be opened. It is passed to OptionReader.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "lumivex-obs-sim: " << message << "\n(see lumivex-obs-sim --help)\n";
    std::exit(2);
}

// Defaults that stand when an option is absent: port 4455, no password, studio mode on, and every
// trace line printed.
struct Settings {
    int port = 4455;
    std::string password;
    bool studio = true;
    bool quiet = false;
};

// options.number keeps --port within 1 to 65535. -q is the short form of --quiet, and any other
// option goes to options.unknown.
Settings parse(int argc, char** argv) {
    Settings s;
    tools::OptionReader options(argc, argv, fail, "lumivex-obs-sim", USAGE);
    while (options.next()) {
        const std::string& arg = options.name();
        if (arg == "--port") {
            s.port = static_cast<int>(options.number(1, 65535));
        } else if (arg == "--password") {
            s.password = options.value();
        } else if (arg == "--no-studio") {
            s.studio = false;
        } else if (arg == "--quiet" || arg == "-q") {
            s.quiet = true;
        } else {
            options.unknown();
        }
    }
    return s;
}

void show_status(const sim::ObsSim& obs) {
    print("program \"" + obs.program() + "\", " +
          (obs.studio_mode() ? "preview \"" + obs.preview() + "\"" : "studio mode off") + ", " +
          std::to_string(obs.identified()) + " clients identified");
}

// A scene by its number in the list or its name.
std::string scene_of(const sim::ObsSim& obs, const std::string& word) {
    // A word counts as a number only when to_long parses it and it lies within 1 to the count of
    // scenes. "4" picks the fourth entry, while "0", "99" or "Wide" come back unchanged to be
    // looked up as names, so a scene literally named "2" cannot be picked by name while two or
    // more scenes exist.
    auto scenes = obs.scenes();
    if (auto n = to_long(word); n && *n >= 1 && *n <= static_cast<long>(scenes.size())) {
        std::string name = scenes[static_cast<std::size_t>(*n - 1)];
        // List entries can end in " (group)", and that suffix is cut off, so an entry "Guests
        // (group)" returns "Guests".
        const std::string group = " (group)";
        if (name.ends_with(group))
            name.resize(name.size() - group.size());
        return name;
    }
    return word;
}

// Returns false only for quit or exit. Blank lines and errors return true, and errors are printed
// with a leading "?".
bool command(sim::ObsSim& obs, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string argument;
    // The argument is the rest of the line with leading spaces skipped and case kept, so scene and
    // source names are passed on as typed while only the verb is lowercased.
    std::getline(in >> std::ws, argument);
    if (verb.empty())
        return true;
    if (verb == "quit" || verb == "exit")
        return false;
    if (verb == "help") {
        std::cout << USAGE;
    } else if (verb == "status") {
        show_status(obs);
    } else if (verb == "scenes") {
        int n = 1;
        for (const auto& scene : obs.scenes()) {
            // find's npos makes substr take the whole entry, so the cut happens only when "
            // (group)" is present.
            std::string name = scene.substr(0, scene.find(" (group)"));
            std::string items;
            for (const auto& item : obs.items(name))
                items += (items.empty() ? "" : ", ") + item;
            print(std::to_string(n++) + "  " + scene + ": " + items);
        }
    } else if ((verb == "pgm" || verb == "pvw") && !argument.empty()) {
        const std::string scene = scene_of(obs, argument);
        // A false result is explained as studio mode being off only for pvw while studio mode is
        // off. Every other failure is reported as an unknown scene, quoting the argument as typed
        // rather than the name scene_of produced.
        if (!(verb == "pgm" ? obs.set_program(scene) : obs.set_preview(scene)))
            print(verb == "pvw" && !obs.studio_mode()
                      ? "? studio mode is off: there is no preview (studio on)"
                      : "? there is no scene \"" + argument + "\" (see: scenes)");
        else
            show_status(obs);
    } else if (verb == "studio" && (argument == "on" || argument == "off")) {
        // Only lowercase "on" or "off" get here; "On" or a bare "studio" falls through to the
        // unknown-command message.
        obs.set_studio_mode(argument == "on");
        show_status(obs);
    } else if (verb == "cut" || verb == "transition") {
        if (!obs.transition())
            print("? studio mode is off: pgm changes the scene directly");
        else
            show_status(obs);
    } else if (verb == "toggle") {
        std::istringstream words(argument);
        std::string scene, source;
        // The scene is one word, so "toggle 2 Camera 4" gives scene "2" and source "Camera 4". A
        // scene whose name has spaces, such as Picture in picture, must therefore be given by its
        // number.
        words >> scene;
        std::getline(words >> std::ws, source);
        if (source.empty() || !obs.toggle(scene_of(obs, scene), source))
            print("? toggle wants a scene and one of its sources, such as: toggle 2 Camera 4");
        else
            print("now in " + scene_of(obs, scene) + ": " + [&] {
                std::string items;
                for (const auto& item : obs.items(scene_of(obs, scene)))
                    items += (items.empty() ? "" : ", ") + item;
                return items;
            }());
    } else {
        print("? unknown command \"" + line +
              "\" (try: pgm 2, pvw 3, studio off, toggle 2 "
              "Camera 4, cut, scenes, help)");
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);
    sim::ObsSim::Options options;
    options.port = settings.port;
    options.password = settings.password;
    options.studio_mode = settings.studio;
    // With --quiet, every trace line containing " → " is dropped and the rest are printed. Without
    // it, all lines print.
    options.trace = [quiet = settings.quiet](const std::string& line) {
        if (!quiet || line.find(" → ") == std::string::npos)
            print(line);
    };
    std::unique_ptr<sim::ObsSim> obs;
    try {
        // Any exception here ends the program with status 1. The hint about another program
        // holding the port is added only for the default port 4455.
        obs = std::make_unique<sim::ObsSim>(options);
    } catch (const std::exception& e) {
        std::cerr << "lumivex-obs-sim: cannot listen on 127.0.0.1:" << settings.port << ": "
                  << e.what()
                  << (settings.port == 4455 ? " (is OBS, another simulator or another tally tool "
                                              "using this port? try --port)"
                                            : "")
                  << "\n";
        return 1;
    }
    print("simulated OBS (obs-websocket 5) listening on 127.0.0.1:" + std::to_string(obs->port()) +
          (settings.password.empty() ? ", no password" : ", password required"));
    show_status(*obs);
    // Every typed line goes to command against this one ObsSim.
    tools::run_console([&](const std::string& line) { return command(*obs, line); });
}
