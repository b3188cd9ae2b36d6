// lumivex-unit-monitor: connects to the bridge's Videohub port as a Hollyland
// unit would and prints the red and green camera of every dump it receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "sim_unit.h"
#include "version.h"

using namespace lumivex;
using lumivex::tools::print;
using namespace std::chrono_literals;

namespace {

// Acts as a Hollyland unit against the bridge's Videohub port and prints each status dump it is
// sent. main reads the options, then loops forever. Each pass builds a sim::SimUnit, and a throw
// from its constructor counts as a failed connection. It then pings on a fixed schedule until the
// unit is closed and starts over. The on_dump callback times each dump against last_dump, which
// lives outside the loop, and formats it with camera and elapsed.
constexpr const char* USAGE = R"(Usage: lumivex-unit-monitor [options]

Connects to Lumivex's Videohub port as a Hollyland unit would, pings it every
few seconds, and prints the red (program) and green (preview) camera of every
status dump it receives, with the time since the previous dump. It connects
again whenever the connection ends.

Options:
  --host ADDRESS  the bridge's Videohub address (default 127.0.0.1)
  --port N        the bridge's Videohub port (default 9990)
  --ping N        seconds between pings (default 3; 0: never)
  --quiet         leave the ping answers out of the output
  --help          show this text
  --version       show the version of Lumivex it belongs to

In Lumivex set the Hollyland bind address (hollyland_bind_ip) to 127.0.0.1;
the port is its Videohub port (videohub_port).
)";

// Exits with status 2 after an option error. It is passed to OptionReader.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "lumivex-unit-monitor: " << message << "\n(see lumivex-unit-monitor --help)\n";
    std::exit(2);
}

// Zero or negative camera numbers print as "off": 0 gives "off", and 3 gives "CAM 3".
std::string camera(std::int64_t cam) {
    return cam <= 0 ? "off" : "CAM " + std::to_string(cam);
}

// Gaps under one second are shown in milliseconds: 0.0425 gives "42.5 ms", and 2.5 gives "2.50 s".
std::string elapsed(double seconds) {
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 9990;
    double ping_seconds = 3;
    bool quiet = false;

    tools::OptionReader options(argc, argv, fail, "lumivex-unit-monitor", USAGE);
    while (options.next()) {
        const std::string& arg = options.name();
        if (arg == "--host") {
            host = options.value();
            if (host.empty())
                fail("--host needs an address");
        } else if (arg == "--port") {
            port = static_cast<int>(options.number(1, 65535));
        } else if (arg == "--ping") {
            std::string text = options.value();
            // 0 is accepted and turns pinging off, because the loop pings only while ping_seconds
            // is above zero.
            auto seconds = tools::to_seconds(text, 0, 3600);
            if (!seconds)
                fail("--ping wants a number of seconds from 0 to 3600, not \"" + text + "\"");
            ping_seconds = *seconds;
        } else if (arg == "--quiet" || arg == "-q") {
            quiet = true;
        } else {
            options.unknown();
        }
    }

    const std::string where = host + ":" + std::to_string(port);
    // Declared outside the reconnect loop, so the first dump on a new connection is timed against
    // the last dump of the previous one. Only the very first dump of the run is reported as "the
    // first".
    std::optional<std::chrono::steady_clock::time_point> last_dump;
    // Holds the last connection error printed. It is cleared after a successful connect, so the
    // same error after a later drop is printed again.
    std::string last_error;
    for (;;) {
        std::unique_ptr<sim::SimUnit> unit;
        sim::SimUnit::Options options;
        options.keep_dumps = false;
        options.on_dump = [&last_dump](const sim::Dump& d) {
            std::string since =
                last_dump
                    ? ", " + elapsed(std::chrono::duration<double>(d.at - *last_dump).count()) +
                          " since the last"
                    : ", the first";
            last_dump = d.at;
            print("dump: red " + camera(d.pgm) + ", green " + camera(d.pvw) + "  (" +
                  std::to_string(d.inputs) + " inputs" + since + ")");
        };
        // With --quiet, on_ack is left unset and answered pings print nothing.
        if (!quiet)
            options.on_ack = [] { print("ping answered (ACK)"); };
        try {
            unit = std::make_unique<sim::SimUnit>(host, port, options);
            last_error.clear();
        } catch (const std::exception& e) {
            // Say it once, then keep trying quietly: the bridge may start later.
            if (last_error != e.what()) {
                last_error = e.what();
                print("cannot connect to " + where + ": " + last_error +
                      " (is the bridge started with hollyland_bind_ip " + host +
                      "? retrying every 2 s)");
            }
            std::this_thread::sleep_for(2s);
            continue;
        }
        print("connected to " + where + " as " + unit->local().ip + ":" +
              std::to_string(unit->local().port));
        // Starting the schedule at now sends the first ping straight away.
        auto next_ping = std::chrono::steady_clock::now();
        while (!unit->closed()) {
            if (ping_seconds > 0 && std::chrono::steady_clock::now() >= next_ping) {
                try {
                    unit->ping();
                } catch (const std::exception& e) {
                    print(std::string("ping failed: ") + e.what());
                    break;
                }
                // Adding the period to the previous deadline, not to now, keeps pings on a fixed
                // grid: with 3 s they fall at 0, 3 and 6 s after connecting. If the loop falls
                // behind by several periods, it sends one ping per pass until the grid catches up.
                next_ping += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(ping_seconds));
            }
            // The 100 ms wait sets how late a ping deadline can be noticed.
            unit->wait_closed(100ms);
        }
        // Only the count of unexpected bytes is printed, not their content.
        std::string junk = unit->unexpected();
        if (!junk.empty())
            print("unexpected bytes from the bridge: " + std::to_string(junk.size()));
        print("connection to " + where + " ended; connecting again");
        // The unit is destroyed before the one-second pause, and a new one is built on the next
        // pass.
        unit.reset();
        std::this_thread::sleep_for(1s);
    }
}
