// lumivex-vmix-sim: vMix's TCP API on 127.0.0.1 for trying Lumivex without
// vMix. It answers TALLY, SUBSCRIBE TALLY, XML and the functions that cut and
// set preview as vMix does, sends every subscribed client the new tally on
// each change, and takes cuts typed on standard input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "version.h"
#include "vmix_sim.h"

using namespace lumivex;
using lumivex::tools::print;
using lumivex::tools::to_long;
using namespace std::chrono_literals;

namespace {

constexpr const char* USAGE = R"(Usage: lumivex-vmix-sim [options]

A simulated vMix on 127.0.0.1 for trying Lumivex without vMix. It speaks
vMix's TCP API: every client gets "VERSION OK" on connecting and may ask for
TALLY (one digit per input: 0 off, 1 program, 2 preview), SUBSCRIBE TALLY
(then every change), XML (the inputs and their titles) and the functions Cut,
CutDirect, ActiveInput and PreviewInput (Input=number or title). It prints
what it receives and sends.

Options:
  --port N        TCP port to listen on (default 8099)
  --inputs N      inputs, named "Camera 1" and on (1-1000, default 8)
  --auto N        cut automatically every N seconds (decimals allowed)
  --quiet         print only the changes, not every request
  --help          show this text
  --version       show the version of Lumivex it belongs to

Commands on standard input, one per line:
  pgm 3           input 3 to program (red), as CutDirect
  pvw 5           input 5 to preview (green), as PreviewInput
  cut             swap program and preview, as Cut
  name 3 Pulpit   rename input 3 (clients see it in the next XML)
  inputs 12       add or remove inputs at the end
  status          show program, preview, inputs and clients
  quit            end (so does Ctrl+C)

In Lumivex choose the source vMix, and set the vMix address (vmix_ip) to
127.0.0.1 and the vMix port (vmix_port) to this port.
)";

// Exits with status 2 after an option error, apart from the status 1 for a port that cannot be
// opened.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "lumivex-vmix-sim: " << message << "\n(see lumivex-vmix-sim --help)\n";
    std::exit(2);
}

// Defaults: port 8099, eight inputs, no automatic cutting (auto_seconds 0) and every trace line
// printed.
struct Settings {
    int port = 8099;
    int inputs = 8;
    double auto_seconds = 0;
    bool quiet = false;
};

Settings parse(int argc, char** argv) {
    Settings s;
    tools::OptionReader options(argc, argv, fail, "lumivex-vmix-sim", USAGE);
    while (options.next()) {
        const std::string& arg = options.name();
        if (arg == "--port") {
            s.port = static_cast<int>(options.number(1, 65535));
        } else if (arg == "--inputs") {
            // The same 1 to 1000 range applies to the inputs console command.
            s.inputs = static_cast<int>(options.number(1, 1000));
        } else if (arg == "--auto") {
            std::string text = options.value();
            // The lower bound 0.001 keeps 0 out of --auto, so auto_seconds above zero means only
            // that --auto was given.
            auto seconds = tools::to_seconds(text, 0.001, 86400);
            if (!seconds)
                fail("--auto wants between 0.001 and 86400 seconds, not \"" + text + "\"");
            s.auto_seconds = *seconds;
        } else if (arg == "--quiet" || arg == "-q") {
            s.quiet = true;
        } else {
            options.unknown();
        }
    }
    return s;
}

void show_status(const sim::VmixSim& vmix) {
    print("program " + std::to_string(vmix.program()) + ", preview " +
          std::to_string(vmix.preview()) + ", " + std::to_string(vmix.inputs()) + " inputs, " +
          std::to_string(vmix.clients()) + " clients (" + std::to_string(vmix.subscribers()) +
          " subscribed to tally)");
}

// One line of input; false to quit.
bool command(sim::VmixSim& vmix, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::transform(verb.begin(), verb.end(), verb.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string argument;
    // The verb is lowercased and the argument is the rest of the line with leading spaces skipped,
    // so "PGM 3" works like "pgm 3".
    std::getline(in >> std::ws, argument);
    if (verb.empty())
        return true;
    if (verb == "quit" || verb == "exit")
        return false;
    // status and cut below are taken only with nothing after them, so "cut 3" falls through to the
    // unknown-command message.
    if (verb == "help") {
        std::cout << USAGE;
    } else if (verb == "status" && argument.empty()) {
        show_status(vmix);
    } else if (verb == "cut" && argument.empty()) {
        vmix.cut();
        show_status(vmix);
    } else if ((verb == "pgm" || verb == "pvw") && to_long(argument)) {
        const int input = static_cast<int>(*to_long(argument));
        // to_long has accepted the argument, but its range is left to set_program and set_preview.
        // A false result prints the valid range, such as "inputs 1 to 8".
        if (!(verb == "pgm" ? vmix.set_program(input) : vmix.set_preview(input)))
            print("? there is no input " + argument + " (inputs 1 to " +
                  std::to_string(vmix.inputs()) + ")");
        else
            show_status(vmix);
    } else if (verb == "name") {
        std::istringstream words(argument);
        std::string number, title;
        words >> number;
        std::getline(words >> std::ws, title);
        // The number is the first word and the title is the rest, spaces kept: "name 3 Pulpit"
        // gives input 3 and title "Pulpit". A bad number, a missing title and a false result from
        // rename all print the same hint.
        auto input = to_long(number);
        if (!input || title.empty() || !vmix.rename(static_cast<int>(*input), title))
            print("? name wants an input and a title, such as: name 3 Pulpit");
        else
            print("input " + number + " is now \"" + title + "\"");
    } else if (verb == "inputs" && to_long(argument) && *to_long(argument) >= 1 &&
               *to_long(argument) <= 1000) {
        // Reached only for whole numbers from 1 to 1000. Any other argument gets the
        // unknown-command message.
        vmix.set_inputs(static_cast<int>(*to_long(argument)));
        show_status(vmix);
    } else {
        print("? unknown command \"" + line + "\" (try: pgm 3, pvw 5, cut, name 3 Pulpit, help)");
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);
    sim::VmixSim::Options options;
    options.port = settings.port;
    options.inputs = settings.inputs;
    options.trace = [quiet = settings.quiet](const std::string& line) {
        // Quiet keeps connections and the tally it sends, not every request.
        if (!quiet || line.find(" ← ") == std::string::npos)
            print(line);
    };
    std::unique_ptr<sim::VmixSim> vmix;
    try {
        vmix = std::make_unique<sim::VmixSim>(options);
    } catch (const std::exception& e) {
        std::cerr << "lumivex-vmix-sim: cannot listen on 127.0.0.1:" << settings.port << ": "
                  << e.what()
                  << (settings.port == 8099 ? " (is vMix or another simulator running? try --port)"
                                            : "")
                  << "\n";
        return 1;
    }
    print("simulated vMix listening on 127.0.0.1:" + std::to_string(vmix->port()));
    show_status(*vmix);

    if (settings.auto_seconds > 0) {
        // vmix is captured by reference and settings by copy. The thread is detached and its loop
        // never exits.
        std::thread([&vmix, settings] {
            auto period = std::chrono::duration<double>(settings.auto_seconds);
            auto next = std::chrono::steady_clock::now() + period;
            for (;;) {
                std::this_thread::sleep_until(next);
                // The next deadline is advanced from the previous one rather than from now, so
                // cuts stay on a fixed grid: with --auto 2 they fall 2, 4 and 6 s after start.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                // Walk the inputs: preview goes on air, the next one is cued.
                vmix->cut();
                // program % inputs + 1 cues the input after the one on air and wraps: with 8
                // inputs, program 3 cues 4 and program 8 cues 1.
                vmix->set_preview(vmix->program() % vmix->inputs() + 1);
            }
        }).detach();
        // std::to_string prints a double with six decimals, so --auto 2 shows as "2.000000 s".
        print("cutting every " + std::to_string(settings.auto_seconds) + " s");
    }

    tools::run_console([&](const std::string& line) { return command(*vmix, line); });
}
