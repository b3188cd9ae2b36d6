// The bridge's lifecycle with real services on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/bridge.h"
#include "outputs/tsl/tsl_packets.h"
#include "outputs/videohub/videohub_output.h"
#include "sim_switcher.h"
#include "sim_unit.h"
#include "vmix_sim.h"
#include "tally_fixture.h"
#include "test_env.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimSwitcher;
using lumivex::sim::SimUnit;

namespace {

struct BridgeTest : TallyFixture {
    std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(config, status, stats, log);
    SimSwitcher sw;

    void SetUp() override {
        TallyFixture::SetUp();
        bridge->restart_pause = 20ms;
    }
    void TearDown() override {
        bridge->stop();
        TallyFixture::TearDown();
    }

    Config loopback(int videohub_port = free_tcp_port()) {
        return loopback_config(videohub_port, sw.port());
    }

    int units_port() const {
        auto output = std::dynamic_pointer_cast<VideohubOutput>(bridge->service("Videohub server"));
        return output ? output->server().listening_port() : 0;
    }

    // The bridge's own lines, in order (services log theirs in between).
    std::vector<std::string> bridge_lines() const {
        static const std::vector<std::string> prefixes = {"Bridge ", "Configuration saved",
                                                          "Applying changes", "ATEM deaktiviert"};
        std::vector<std::string> out;
        for (auto& m : messages())
            for (auto& p : prefixes)
                if (m.starts_with(p))
                    out.push_back(m);
        return out;
    }
};

} // namespace

TEST_F(BridgeTest, StartStopAndRestart) {
    EXPECT_TRUE(bridge->start(loopback()));
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Bridge started"});
    auto s = status->snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.manual_mode);
    // The configuration was written and is held.
    EXPECT_TRUE(std::filesystem::exists(dir / "config_v5.json"));
    EXPECT_EQ(config->record()["atem_port"], sw.port());

    auto first_core = bridge->core();
    ASSERT_TRUE(first_core);
    int port = units_port();
    ASSERT_GT(port, 0);
    SimUnit unit("127.0.0.1", port);
    ASSERT_TRUE(unit.wait_dumps(1, 2s));

    // The switcher link runs: the switcher is greeted and a cut reaches the unit.
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    sw.send_packet(0x8001, 1, SimSwitcher::PrgI(0, 6));
    ASSERT_TRUE(unit.wait_dumps(2, 2s));
    EXPECT_EQ(unit.dumps().back().pgm, 6);
    sw.send_packet(0x8001, 2, SimSwitcher::InPr(6, "Wide", "WIDE"));
    ASSERT_TRUE(wait_status(
        [](const StatusSnapshot& s) { return s.camera_names.size() == 1 && s.units.size() == 1; }));

    // Restart on the same port: the old units are dropped, and the names are
    // the next session's to give.
    Config same = loopback(port);
    EXPECT_TRUE(bridge->start(same));
    EXPECT_TRUE(status->snapshot().camera_names.empty());
    EXPECT_TRUE(unit.wait_closed(2s));
    EXPECT_NE(bridge->core(), first_core);
    EXPECT_EQ(units_port(), port);
    EXPECT_EQ(bridge_lines(),
              (std::vector<std::string>{"Bridge started", "Bridge stopped", "Bridge started"}));
    auto packets = status->snapshot().atem_packets;

    bridge->stop();
    s = status->snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.atem_connected);
    EXPECT_EQ(s.hollyland_clients, 0);
    EXPECT_TRUE(s.units.empty());
    EXPECT_GE(s.atem_packets, packets); // counters survive
    EXPECT_EQ(s.program, 0);            // reset by the restart, and a stop leaves it as it is

    // The stopped core stays reachable and keeps working.
    auto core = bridge->core();
    ASSERT_TRUE(core);
    core->set_manual_red(3);
    EXPECT_EQ(status->snapshot().program, 3);
    EXPECT_TRUE(status->snapshot().manual_mode);
}

TEST_F(BridgeTest, WithoutSwitcherLinkRunsInManualMode) {
    Config cfg = loopback();
    cfg["atem_enabled"] = false;
    EXPECT_TRUE(bridge->start(cfg));
    EXPECT_EQ(bridge_lines(),
              (std::vector<std::string>{"ATEM deaktiviert - Bridge laeuft im manuellen Modus",
                                        "Bridge started"}));
    auto s = status->snapshot();
    EXPECT_TRUE(s.manual_mode);
    EXPECT_EQ(s.program, 0);
    EXPECT_EQ(s.preview, 0);
    EXPECT_FALSE(sw.wait_handshakes(1, 300ms)); // no switcher link was built
}

TEST_F(BridgeTest, BusyPortUndoesTheStart) {
    net::TcpListener busy("127.0.0.1", 0, 8);
    EXPECT_FALSE(bridge->start(loopback(busy.local().port)));
    const std::string& in_use = lumivex::testing::ADDRESS_IN_USE_TEXT;
    EXPECT_EQ(bridge_lines(), (std::vector<std::string>{
                                  "Bridge NOT fully started: Hollyland-VideoHub-Server konnte "
                                  "Port nicht binden (" +
                                      in_use + "). Laeuft eine andere Instanz der App?",
                                  "Bridge stopped"}));
    EXPECT_TRUE(has_line("ERROR VideoHub server: " + in_use +
                         " - laeuft evtl. noch eine andere Instanz der App?"));
    EXPECT_FALSE(status->snapshot().running);
}

// A save while running restarts only the services whose own settings
// changed; the units stay connected unless their server's address or port did.
TEST_F(BridgeTest, SaveAndApplyRestartsOnlyWhatChanged) {
    Config cfg = loopback();
    bridge->save_and_apply(cfg); // stopped: saved only
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Configuration saved"});
    EXPECT_FALSE(status->snapshot().running);

    ASSERT_TRUE(bridge->start());
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    sw.send_packet(0x8001, 1, SimSwitcher::PrgI(0, 3) + SimSwitcher::PrvI(0, 5));
    SimUnit unit("127.0.0.1", units_port());
    ASSERT_TRUE(unit.wait_dumps(1, 2s));
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.program == 3; }));
    const auto core = bridge->core();
    net::UdpSocket tsl_rx("127.0.0.1", 0);

    struct Step {
        const char* name;
        std::function<void(Config&)> change;
        const char* line;
    };
    const Step steps[] = {
        {"keys no service reads", [](Config& c) { c["overlay_font_size"] = 80; },
         "Applying changes: no service restarted"},
        {"the core's own: green passed on", [](Config& c) { c["send_preview"] = true; },
         "Applying changes: no service restarted"},
        {"the command port", [](Config& c) { c["udp_control_port"] = 18766; },
         "Applying changes: restarting UDP control"},
        {"TSL on",
         [&](Config& c) {
             c["tsl_enabled"] = true;
             c["tsl_destinations"] = {{{"ip", "127.0.0.1"}, {"port", tsl_rx.local().port}}};
         },
         "Applying changes: restarting TSL output"},
        {"a TSL address",
         [](Config& c) {
             c["tsl_addresses"] = {{"9", 0}};
         },
         "Applying changes: restarting TSL output"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(cfg);
        bridge->save_and_apply(cfg);
        EXPECT_EQ(bridge_lines().back(), step.line);
    }
    EXPECT_FALSE(unit.wait_closed(300ms)) << "the unit stays connected";
    EXPECT_EQ(bridge->core(), core);
    // The green is passed on at once, without a restart.
    ASSERT_TRUE(unit.wait_until(
        [&] {
            auto d = unit.last_dump();
            return d && d->pvw == 5;
        },
        2s));
    EXPECT_EQ(status->snapshot().preview, 5);
    EXPECT_EQ(config->record()["send_preview"], true);
    // The restarted TSL output shows the tally as it stands.
    const auto tsl_program = tsl::v50_packet({3, true, false, "CAM 3"}, 0);
    bool tsl_seen = false;
    for (int i = 0; i < 200 && !tsl_seen; ++i) {
        auto d = tsl_rx.receive(2048, 2000ms);
        ASSERT_TRUE(d) << "no TSL message";
        tsl_seen = d->data == tsl_program;
    }
    EXPECT_TRUE(tsl_seen);

    // A new port for the units: their server restarts, the tally stays.
    const int port = free_tcp_port();
    cfg["videohub_port"] = port;
    bridge->save_and_apply(cfg);
    EXPECT_EQ(bridge_lines().back(), "Applying changes: restarting Videohub server");
    EXPECT_TRUE(unit.wait_closed(2s));
    EXPECT_EQ(units_port(), port);
    SimUnit again("127.0.0.1", port);
    ASSERT_TRUE(again.wait_dumps(1, 2s));
    EXPECT_EQ(again.dumps().back().pgm, 3);
    EXPECT_EQ(again.dumps().back().pvw, 5);
    EXPECT_TRUE(status->snapshot().running);
}

TEST_F(BridgeTest, StopBeforeAnyStart) {
    bridge->stop();
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Bridge stopped"});
    EXPECT_FALSE(bridge->core());
}

TEST_F(BridgeTest, RapidStartStopLeavesNothingBehind) {
    Config cfg = loopback();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(bridge->start(cfg));
        bridge->stop();
    }
    // Every hub released its port: a new one binds at once.
    ASSERT_TRUE(bridge->start(cfg));
    EXPECT_GT(units_port(), 0);
}

// One source at a time: a save that changes the source stops the one and
// starts the other, and only the sources restart. The source started last is
// the one the core hears, whichever way the choice goes.
TEST_F(BridgeTest, ChoosingTheSourceSwapsOnlyTheSources) {
    sim::VmixSim vmix({});
    Config cfg = loopback();
    cfg["vmix_port"] = vmix.port();
    ASSERT_TRUE(bridge->start(cfg));
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    ASSERT_TRUE(bridge->service("switcher link"));
    EXPECT_FALSE(bridge->service("vMix source"));

    bridge->save_and_apply(Config{{"tally_source", "vmix"}});
    EXPECT_TRUE(has_line("Applying changes: restarting switcher link, vMix source"));
    ASSERT_TRUE(bridge->service("vMix source"));
    EXPECT_FALSE(bridge->service("switcher link"));
    vmix.set_program(4);
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.program == 4; }));

    bridge->save_and_apply(Config{{"tally_source", "atem"}});
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received", 3s, 2));
    sw.send_packet(0x8002, 1, SimSwitcher::PrgI(0, 6));
    EXPECT_TRUE(wait_status([](const StatusSnapshot& s) { return s.program == 6; }));
    EXPECT_FALSE(bridge->service("vMix source"));
}
