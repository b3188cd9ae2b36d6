// vMix as the tally source of the real program: lumivex-vmix-sim's options,
// the walk-through (simulator, bridge, a unit, typed cuts and preview, names),
// a vMix that restarts, and a vMix that sends garbage or a line of 100 MB.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "tool_process.h"
#include "vmix_sim.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;

// The program's peak resident memory, from /proc, in kB.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// A bridge whose source is the vMix on `port`, with one unit connected.
struct VmixRig {
    explicit VmixRig(int vmix_port)
        : rig([vmix_port](json& cfg) {
              cfg["tally_source"] = "vmix";
              cfg["atem_enabled"] = false; // Rig waits for no switcher
              cfg["vmix_ip"] = "127.0.0.1";
              cfg["vmix_port"] = vmix_port;
          }) {}

    bool shows(int program, int preview, std::chrono::milliseconds timeout = 10s) {
        return wait_for(
            [&] {
                auto d = unit->dumps();
                return !d.empty() && d.back().pgm == program && d.back().pvw == preview;
            },
            timeout);
    }
    bool connected(bool yes) {
        return wait_for([&] { return rig.status()["atem_connected"] == yes; }, 10s);
    }

    Rig rig;
    std::unique_ptr<sim::SimUnit> unit;
};

TEST(VmixTool, HelpAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"--help"}, 0, "SUBSCRIBE TALLY"},
        {{"--version"}, 0, "lumivex-vmix-sim (Lumivex) "},
        {{"--port", "70000"}, 2, "--port wants a whole number from 1 to 65535"},
        {{"--inputs", "0"}, 2, "--inputs wants a whole number from 1 to 1000"},
        {{"--auto", "0"}, 2, "--auto wants between 0.001 and 86400 seconds"},
        {{"--bogus"}, 2, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        Tool sim("lumivex-vmix-sim", c.args);
        EXPECT_EQ(sim.wait_exit(), c.status) << c.args[0];
        EXPECT_NE(sim.output().find(c.output), std::string::npos) << sim.output();
    }
    net::TcpListener taken("127.0.0.1", 0, 1);
    Tool busy("lumivex-vmix-sim", {"--port", std::to_string(taken.local().port)});
    EXPECT_EQ(busy.wait_exit(), 1);
    EXPECT_NE(busy.output().find("cannot listen on 127.0.0.1:"), std::string::npos)
        << busy.output();
}

// The README's walk-through with vMix, then vMix closing and coming back.
TEST(VmixSource, TypedCutsReachTheUnitAndARestartedVmixIsFollowedAgain) {
    const int port = free_port(SOCK_STREAM);
    auto sim = std::make_unique<Tool>("lumivex-vmix-sim",
                                      std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(sim->wait_for("listening on 127.0.0.1:" + std::to_string(port))) << sim->output();
    VmixRig v(port);
    v.rig.start();
    v.unit = v.rig.unit();
    // The state as vMix has it, without waiting for a change.
    ASSERT_TRUE(v.shows(1, 2)) << sim->output();
    EXPECT_TRUE(sim->wait_for("← SUBSCRIBE TALLY")) << sim->output();

    sim->type("name 4 Pulpit");
    sim->type("pvw 4");
    EXPECT_TRUE(v.shows(1, 4));
    sim->type("cut");
    EXPECT_TRUE(v.shows(4, 1));
    sim->type("pgm 7");
    EXPECT_TRUE(v.shows(7, 1));
    sim->type("inputs 9"); // a new input: the names are asked for again
    EXPECT_TRUE(
        wait_for([&] { return v.rig.status()["camera_names"]["4"]["long"] == "Pulpit"; }, 10s));
    auto status = v.rig.status();
    EXPECT_EQ(status["program"], 7);
    EXPECT_EQ(status["atem_connected"], true);
    EXPECT_EQ(status["atem_session"], "vMix 27.0.0.49");

    // vMix closes: stale until it is back, then read afresh.
    auto seq = v.rig.log_seq();
    sim->type("quit");
    EXPECT_EQ(sim->wait_exit(), 0);
    ASSERT_TRUE(v.connected(false));
    EXPECT_TRUE(v.rig.wait_log_since(seq, "vMix connection lost - reconnecting", 5s));
    std::this_thread::sleep_for(1500ms); // a few refused reconnections
    EXPECT_EQ(v.rig.count_since(seq, "vMix connect failed: "), 1u);
    sim = std::make_unique<Tool>("lumivex-vmix-sim",
                                 std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(sim->wait_for("listening on 127.0.0.1:" + std::to_string(port))) << sim->output();
    EXPECT_TRUE(v.connected(true));
    EXPECT_TRUE(v.shows(1, 2));
    EXPECT_EQ(v.rig.status()["camera_names"]["4"]["long"], "Camera 4");
}

TEST(VmixSource, GarbageAndAHundredMegabyteLineAreBoundedAndLoggedOnce) {
    sim::VmixSim vmix({});
    VmixRig v(vmix.port());
    v.rig.start();
    v.unit = v.rig.unit();
    ASSERT_TRUE(v.shows(1, 2));
    const long rss_before = peak_rss_kb(v.rig.process.pid());
    auto seq = v.rig.log_seq();

    // Garbage: binary junk, lies about tally, one text many times.
    std::string junk;
    for (int i = 0; i < 300; ++i)
        junk += "TALLY OK 12x" + std::to_string(i) + "\r\n\x01\xff\xfe garbage " +
                std::to_string(i) + "\r\nTALLY ER\r\nXML -5\r\n";
    vmix.send_raw(junk);
    // An endless line of 100 MB, sent in pieces, then its end.
    const std::string piece(1 << 20, 'A');
    const auto sending = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        vmix.send_raw(piece);
    vmix.send_raw("\r\n");
    std::printf(
        "[vmix] 100 MB line sent in %.0f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sending)
            .count());
    vmix.set_preview(6);
    vmix.cut();
    EXPECT_TRUE(v.shows(6, 1, 20s));

    EXPECT_EQ(v.rig.count_since(seq, "vMix sent a line over 65536 bytes: dropped"), 1u);
    EXPECT_EQ(v.rig.count_since(seq, "vMix connection lost"), 0u); // read through, not cut off
    // The junk is logged within the log's bounds, not line by line.
    const auto quoted = v.rig.count_since(seq, "vMix sent: ");
    EXPECT_GT(quoted, 0u);
    EXPECT_LT(quoted, 20u);
    EXPECT_TRUE(v.rig.process.running());
    const long rss_after = peak_rss_kb(v.rig.process.pid());
    if (!SANITIZED && rss_before > 0) {
        EXPECT_LT(rss_after - rss_before, 32 * 1024) << "kB more at peak: the line was held";
    }
    EXPECT_EQ(v.rig.status()["atem_connected"], true);
}

} // namespace
} // namespace lumivex::testing
