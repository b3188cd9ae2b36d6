// The bridge's lifecycle with real services on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/bridge.h"
#include "sim_switcher.h"
#include "sim_unit.h"
#include "tally_fixture.h"
#include "test_env.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimSwitcher;
using lumivex::sim::SimUnit;

namespace {

struct BridgeTest : TallyFixture {
    std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(state, log);
    SimSwitcher sw;

    void SetUp() override {
        TallyFixture::SetUp();
        bridge->restart_pause = 20ms;
    }
    void TearDown() override {
        bridge->stop();
        TallyFixture::TearDown();
    }

    Config config(int videohub_port = free_tcp_port()) {
        Config cfg = loopback_config(videohub_port, sw.port());
        return cfg;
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
    EXPECT_TRUE(bridge->start(config()));
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Bridge started"});
    auto s = state->snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.manual_mode);
    // The configuration was written and is held.
    EXPECT_TRUE(std::filesystem::exists(dir / "config_v5.json"));
    EXPECT_EQ(state->get_config()["atem_port"], sw.port());

    auto first_hub = bridge->hub();
    ASSERT_TRUE(first_hub);
    int port = first_hub->listening_port();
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
    Config same = config(port);
    EXPECT_TRUE(bridge->start(same));
    EXPECT_TRUE(state->snapshot().camera_names.empty());
    EXPECT_TRUE(unit.wait_closed(2s));
    EXPECT_NE(bridge->hub(), first_hub);
    EXPECT_EQ(bridge->hub()->listening_port(), port);
    EXPECT_EQ(bridge_lines(),
              (std::vector<std::string>{"Bridge started", "Bridge stopped", "Bridge started"}));
    auto packets = state->snapshot().atem_packets;

    bridge->stop();
    s = state->snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.atem_connected);
    EXPECT_EQ(s.hollyland_clients, 0);
    EXPECT_TRUE(s.units.empty());
    EXPECT_GE(s.atem_packets, packets); // counters survive
    EXPECT_EQ(s.program, 0);            // reset by the restart, and a stop leaves it as it is

    // The stopped hub stays reachable and keeps working.
    auto hub = bridge->hub();
    ASSERT_TRUE(hub);
    hub->set_manual_red(3);
    EXPECT_EQ(state->snapshot().program, 3);
    EXPECT_TRUE(state->snapshot().manual_mode);
}

TEST_F(BridgeTest, WithoutSwitcherLinkRunsInManualMode) {
    Config cfg = config();
    cfg["atem_enabled"] = false;
    EXPECT_TRUE(bridge->start(cfg));
    EXPECT_EQ(bridge_lines(),
              (std::vector<std::string>{"ATEM deaktiviert - Bridge laeuft im manuellen Modus",
                                        "Bridge started"}));
    auto s = state->snapshot();
    EXPECT_TRUE(s.manual_mode);
    EXPECT_EQ(s.program, 0);
    EXPECT_EQ(s.preview, 0);
    EXPECT_FALSE(sw.wait_handshakes(1, 300ms)); // no switcher link was built
}

TEST_F(BridgeTest, BusyPortUndoesTheStart) {
    net::TcpListener busy("127.0.0.1", 0, 8);
    EXPECT_FALSE(bridge->start(config(busy.local().port)));
    const std::string& in_use = lumivex::testing::ADDRESS_IN_USE_TEXT;
    EXPECT_EQ(bridge_lines(), (std::vector<std::string>{
                                  "Bridge NOT fully started: Hollyland-VideoHub-Server konnte "
                                  "Port nicht binden (" +
                                      in_use + "). Laeuft eine andere Instanz der App?",
                                  "Bridge stopped"}));
    EXPECT_TRUE(has_line("ERROR VideoHub server: " + in_use +
                         " - laeuft evtl. noch eine andere Instanz der App?"));
    EXPECT_FALSE(state->snapshot().running);
}

TEST_F(BridgeTest, SaveAndApply) {
    Config cfg = config();
    bridge->save_and_apply(cfg); // stopped: saved only
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Configuration saved"});
    EXPECT_FALSE(state->snapshot().running);

    ASSERT_TRUE(bridge->start());
    cfg["send_preview"] = true;
    bridge->save_and_apply(cfg);
    EXPECT_EQ(bridge_lines(), (std::vector<std::string>{"Configuration saved", "Bridge started",
                                                        "Configuration saved",
                                                        "Applying changes: restarting bridge",
                                                        "Bridge stopped", "Bridge started"}));
    EXPECT_TRUE(state->snapshot().running);
    EXPECT_EQ(state->get_config()["send_preview"], true);
}

TEST_F(BridgeTest, StopBeforeAnyStart) {
    bridge->stop();
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"Bridge stopped"});
    EXPECT_FALSE(bridge->hub());
}

TEST_F(BridgeTest, RapidStartStopLeavesNothingBehind) {
    Config cfg = config();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(bridge->start(cfg));
        bridge->stop();
    }
    // Every hub released its port: a new one binds at once.
    ASSERT_TRUE(bridge->start(cfg));
    EXPECT_GT(bridge->hub()->listening_port(), 0);
}
