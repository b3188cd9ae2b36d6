// The user tools against the real program: the simulated switcher feeds a
// bridge started over "/api/start", the unit monitor connects to its Videohub
// port, and a cut typed into the simulator shows up on the monitor.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/socket.h"
#include "process.h"
#include "tool_process.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel pick an unused port on 127.0.0.1. A UDP socket serves the
// switcher side and a TCP listener the Videohub side. The probe lives only inside this function,
// so the number is handed on after the probe is gone.
int free_port(bool udp) {
    if (udp) {
        net::UdpSocket probe("127.0.0.1", 0);
        return probe.local().port;
    }
    net::TcpListener probe("127.0.0.1", 0, 1);
    return probe.local().port;
}

// Each case starts the tool and waits up to the default 10 s for it to exit. It then checks the
// exit status and that the combined stdout/stderr holds the expected fragment. Help and version
// exit 0, and every rejected option exits 2.
TEST(Tools, HelpAndBadOptions) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"lumivex-atem-sim", {"--help"}, 0, "--replay FILE"},
        {"lumivex-atem-sim", {"--version"}, 0, "lumivex-atem-sim (Lumivex) 8.10.9\n"},
        {"lumivex-atem-sim", {"--port", "70000"}, 2, "--port wants a whole number from 1 to 65535"},
        {"lumivex-atem-sim",
         {"--port=0"},
         2,
         "--port wants a whole number from 1 to 65535, not \"0\""},
        {"lumivex-atem-sim", {"--cams", "5-2"}, 2, "--cams wants a range"},
        {"lumivex-atem-sim", {"--auto", "0"}, 2, "--auto wants between 0.001 and 86400 seconds"},
        {"lumivex-atem-sim", {"--replay", "/nonexistent/dump.hex"}, 2, "cannot read"},
        {"lumivex-atem-sim", {"--bogus"}, 2, "unknown option \"--bogus\""},
        {"lumivex-atem-sim", {"--loss", "101"}, 2, "--loss wants a percentage from 0 to 100"},
        {"lumivex-atem-sim", {"--reorder=x"}, 2, "--reorder wants a percentage"},
        {"lumivex-atem-sim", {"--first-id", "32768"}, 2, "--first-id wants a whole number from 0"},
        {"lumivex-atem-sim",
         {"--replay", std::string(LUMIVEX_FIXTURES_DIR) + "/2me-v8.1.hex", "--me", "3"},
         2,
         "2me-v8.1.hex has 2 M/Es"},
        {"lumivex-unit-monitor", {"--help"}, 0, "--ping N"},
        {"lumivex-unit-monitor", {"--version"}, 0, "lumivex-unit-monitor (Lumivex) 8.10.9\n"},
        {"lumivex-unit-monitor", {"--port"}, 2, "--port needs a value"},
        {"lumivex-unit-monitor", {"--ping", "soon"}, 2, "--ping wants a number of seconds"},
    };
    for (const auto& c : cases) {
        Tool t(c.name, c.args);
        // wait_exit gives nullopt while the tool is still running, and nullopt compares unequal to
        // every status, so a tool that hangs fails here. c.args[0] names the case in the message;
        // every case has at least one argument.
        EXPECT_EQ(t.wait_exit(), c.status) << c.name << " " << c.args[0];
        // This is a substring match, so the message need only contain the fragment. The version
        // cases keep the trailing newline, so they also pin the end of the line.
        EXPECT_NE(t.output().find(c.output), std::string::npos) << t.output();
    }
}

// The test holds the UDP port itself, so the simulator cannot bind it. Exit status 1 here is kept
// apart from the usage errors above, which exit 2.
TEST(Tools, BusySwitcherPortIsAClearError) {
    net::UdpSocket taken("127.0.0.1", 0);
    Tool sim("lumivex-atem-sim", {"--port", std::to_string(taken.local().port)});
    EXPECT_EQ(sim.wait_exit(), 1);
    EXPECT_NE(sim.output().find("cannot listen on 127.0.0.1:"), std::string::npos) << sim.output();
}

// The walk-through of the README: simulator, bridge, monitor, a typed cut.
TEST(Tools, TypedCutReachesTheMonitorThroughTheBridge) {
    const int switcher_port = free_port(true);
    const int hub_port = free_port(false);
    Tool sim("lumivex-atem-sim", {"--port", std::to_string(switcher_port), "--replay",
                                  std::string(LUMIVEX_FIXTURES_DIR) + "/2me-v8.1.hex"});
    // The simulator must report that it is listening before the monitor and the program start, so
    // the bridge finds a switcher that is already up.
    ASSERT_TRUE(sim.wait_for("listening on 127.0.0.1:" + std::to_string(switcher_port)))
        << sim.output();
    // The monitor starts before the program exists, so at first nothing is listening on hub_port.
    Tool monitor("lumivex-unit-monitor", {"--port", std::to_string(hub_port), "--ping", "0.5"});

    // wait_for_port gives the web port the program chose. The posted config then points the
    // switcher address, the local bind and the Videohub bind at loopback, using the two ports
    // picked above.
    LumivexProcess program;
    const int web_port = program.wait_for_port();
    Config cfg = DEFAULT_CONFIG;
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["atem_port"] = switcher_port;
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    cfg["videohub_port"] = hub_port;
    auto started = http_request(web_port, "POST", "/api/start", cfg.dump(),
                                {{"Content-Type", "application/json"}});
    // The body is compared exactly, so any error from /api/start stops the test here rather than
    // leaving the later waits to time out.
    ASSERT_EQ(started.body, R"({"ok":true})");

    // The recorded dump puts camera 1 on air on M/E 1; the monitor, retrying
    // every 2 s, connects and shows it.
    EXPECT_TRUE(sim.wait_for("session 0x")) << sim.output();
    // wait_for polls the monitor's output file every 20 ms for up to 10 s.
    EXPECT_TRUE(monitor.wait_for("dump: red CAM 1")) << monitor.output();
    EXPECT_TRUE(monitor.wait_for("ping answered (ACK)")) << monitor.output();

    // Each line goes to the simulator's stdin, followed by a newline.
    sim.type("pgm 3");
    EXPECT_TRUE(monitor.wait_for("dump: red CAM 3, green off")) << monitor.output();
    EXPECT_TRUE(sim.wait_for("M/E 1 program 3")) << sim.output();
    sim.type("me 2 pgm 5"); // another M/E: no change for the units
    sim.type("pvw 4");
    sim.type("cut");
    EXPECT_TRUE(monitor.wait_for("dump: red CAM 4")) << monitor.output();
    // This runs only after CAM 4 has arrived. By then any update for M/E 2's program 5 would
    // already be in the output, so its absence shows the units follow M/E 1 only.
    EXPECT_EQ(monitor.output().find("red CAM 5"), std::string::npos) << monitor.output();
    // The simulator saw its packets acknowledged and sends heartbeats.
    EXPECT_TRUE(sim.wait_for("← ack #")) << sim.output();
    EXPECT_TRUE(sim.wait_for("heartbeat")) << sim.output();

    // The program's own status must agree with what the monitor saw: program 4, and a connected
    // switcher.
    auto status = nlohmann::json::parse(http_get(web_port, "/api/status").body);
    EXPECT_EQ(status["program"], 4);
    EXPECT_TRUE(status["atem_connected"].get<bool>());

    // A typed quit ends the simulator with status 0. Once _status is set, the Tool destructor no
    // longer kills it.
    sim.type("quit");
    EXPECT_EQ(sim.wait_exit(), 0);
}

} // namespace
} // namespace lumivex::testing
