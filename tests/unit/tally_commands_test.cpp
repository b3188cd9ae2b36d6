// The operator's commands as both front ends reach them: each command's one
// line at its origin's level, and the few places where the origins differ.
#include <fstream>

#include <gtest/gtest.h>

#include "app/bridge.h"
#include "app/tally_commands.h"
#include "tally/tally_core.h"
#include "sim_unit.h"
#include "tally_fixture.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimUnit;

namespace {

struct CommandsTest : TallyFixture {
    std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(config, status, stats, log);

    void TearDown() override {
        bridge->stop();
        TallyFixture::TearDown();
    }

    // A running bridge without a switcher link, its threads' own lines logged.
    std::shared_ptr<TestHub> start_bridge() {
        const int port = free_tcp_port();
        Config cfg = loopback_config(port);
        cfg["atem_enabled"] = false;
        EXPECT_TRUE(bridge->start(cfg));
        EXPECT_TRUE(wait_line("UDP control disabled"));
        EXPECT_TRUE(wait_line("VideoHub server running on 127.0.0.1:" + std::to_string(port)));
        return hub_of(*bridge);
    }

    static const char* level_of(Origin origin) {
        return origin == Origin::pages ? "success" : "udp";
    }
};

} // namespace

TEST_F(CommandsTest, EachCommandLogsOneLineAtItsOriginsLevel) {
    auto hub = start_bridge();
    ASSERT_TRUE(hub);
    auto commands = bridge->commands();
    using C = TallyCommands;
    struct Case {
        const char* line;
        std::function<void(C&, Origin)> run;
        std::int64_t program;
        bool manual;
    };
    const Case cases[] = {
        {"Back to ATEM mode", [](C& c, Origin o) { c.automatic(o); }, 4, false},
        {"Manual green → camera 3", [](C& c, Origin o) { c.manual_green(o, 3); }, 4, true},
        {"Manual red → camera 5", [](C& c, Origin o) { c.manual_red(o, 5); }, 5, true},
        {"Manual green OFF", [](C& c, Origin o) { c.manual_green(o, 0); }, 5, true},
        {"Manual green OFF", [](C& c, Origin o) { c.green_off(o); }, 5, true},
        {"Manual OFF", [](C& c, Origin o) { c.all_off(o); }, 0, true},
        {"Back to ATEM mode", [](C& c, Origin o) { c.automatic(o); }, 4, false},
        {"Red tally statistics reset", [](C& c, Origin o) { c.reset_statistics(o); }, 4, false},
    };
    for (Origin origin : {Origin::pages, Origin::udp}) {
        SCOPED_TRACE(level_of(origin));
        hub->set_atem(4, 6);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            auto before = log->snapshot().seq;
            c.run(*commands, origin);
            auto snap = log->snapshot();
            ASSERT_EQ(snap.seq, before + 1) << "one line per command";
            EXPECT_EQ(snap.entries.back().message, c.line);
            EXPECT_EQ(snap.entries.back().level, level_of(origin));
            EXPECT_EQ(status->snapshot().program, c.program);
            EXPECT_EQ(status->snapshot().manual_mode, c.manual);
        }
    }
}

TEST_F(CommandsTest, WithoutABridgeOnlyTheStateCommandsAct) {
    TallyCommands commands(config, status, stats, log, std::weak_ptr<Bridge>());
    for (Origin origin : {Origin::pages, Origin::udp}) {
        commands.manual_red(origin, 3);
        commands.manual_green(origin, 4);
        commands.green_off(origin);
        commands.all_off(origin);
        commands.automatic(origin);
        commands.stop(origin);
        EXPECT_FALSE(commands.start(origin, std::nullopt));
        commands.flash(origin, TallyColour::green);
    }
    // Only the pages warn about a flash without a hub.
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Green tally flash not possible: bridge not running"});
    EXPECT_EQ(lines_at("warn").size(), 1u);

    EXPECT_EQ(commands.select_me(Origin::udp, 2), 2);
    EXPECT_EQ(commands.select_me(Origin::pages, std::nullopt), 2);
    EXPECT_EQ(messages().back(), "M/E 3 → M/E 3 via dropdown");
    EXPECT_EQ(commands.select_me(Origin::pages, 9), 3);
    EXPECT_EQ(commands.select_me(Origin::pages, -1), 0);
    EXPECT_EQ(lines_at("udp"), std::vector<std::string>{"M/E 1 → M/E 3, ATEM mode"});
    EXPECT_EQ(lines_at("success"),
              (std::vector<std::string>{"M/E 3 → M/E 3 via dropdown", "M/E 3 → M/E 4 via dropdown",
                                        "M/E 4 → M/E 1 via dropdown"}));
    EXPECT_EQ(load_config(dir / "config_v5.json")["me_index"], 0);
}

// Both front ends change the M/E alike: without a switcher link the new M/E
// has no tally yet, and the units are told so at once, after the command's line.
TEST_F(CommandsTest, MeChangeWithoutALinkShowsNoTallyAtOnce) {
    auto hub = start_bridge();
    SimUnit unit("127.0.0.1", hub->listening_port());
    ASSERT_TRUE(unit.wait_dumps(1, 2s));
    auto commands = bridge->commands();
    auto shows = [&](std::int64_t pgm) {
        return unit.wait_until([&] { return unit.last_dump() && unit.last_dump()->pgm == pgm; },
                               2s);
    };
    struct Case {
        Origin origin;
        std::int64_t me;
        const char* line;
    };
    for (const Case& c : {Case{Origin::udp, 1, "M/E 1 → M/E 2, ATEM mode"},
                          Case{Origin::pages, 0, "M/E 2 → M/E 1 via dropdown"}}) {
        hub->set_manual_red(7);
        ASSERT_TRUE(shows(7));
        const auto dumps = unit.dumps().size();
        const auto seq = log->snapshot(0).seq;
        commands->select_me(c.origin, c.me);
        auto entries = log->snapshot().entries;
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[entries.size() - 2].message, c.line);
        EXPECT_EQ(entries.back().message,
                  "M/E " + std::to_string(c.me + 1) + ": Red → OFF | Green → OFF");
        EXPECT_EQ(entries.back().level, "info");
        EXPECT_EQ(log->snapshot(0).seq, seq + 2);
        auto shown = status->snapshot();
        EXPECT_EQ(shown.program, 0);
        EXPECT_EQ(shown.preview, 0);
        EXPECT_FALSE(shown.manual_mode);
        ASSERT_TRUE(shows(0));
        hub->broadcast(); // a marker: one dump came before it
        ASSERT_TRUE(unit.wait_dumps(dumps + 2, 2s));
        EXPECT_EQ(unit.dumps().size(), dumps + 2);
    }
}

// A held record that no service could use (a file written by hand) refuses
// the start: the bridge names the field and claims nothing; the pages get the
// refusal to answer, the UDP port only the outcome.
TEST_F(CommandsTest, AnUnusableHeldSettingRefusesTheStart) {
    Config cfg = loopback_config();
    cfg["atem_ip"] = "switcher.local";
    config->save(cfg, false);
    auto commands = bridge->commands();
    EXPECT_FALSE(commands->start(Origin::udp, std::nullopt));
    EXPECT_THROW(commands->start(Origin::pages, Config::object()), SettingRejected);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_EQ(
            line.rfind("Bridge not started: atem_ip: \"switcher.local\" is not an IPv4 address", 0),
            0u)
            << line;
    EXPECT_EQ(lines_at("error").size(), 2u);
    EXPECT_FALSE(status->snapshot().running);
}

TEST_F(CommandsTest, AFailedMeSaveThrowsLogsNothingAndHoldsAsDocumented) {
    std::ofstream(dir / "blocker") << "x";
    auto blocked = std::make_shared<ConfigStore>(dir / "blocker" / "config_v5.json");
    TallyCommands commands(blocked, status, stats, log, std::weak_ptr<Bridge>());
    // The pages save before they hold: the old M/E stays. The UDP port holds
    // the new index first, and it stays held.
    EXPECT_ANY_THROW(commands.select_me(Origin::pages, 2));
    EXPECT_EQ(blocked->settings()->me_index, 0);
    EXPECT_ANY_THROW(commands.select_me(Origin::udp, 2));
    EXPECT_EQ(blocked->settings()->me_index, 2);
    EXPECT_TRUE(messages().empty());
}
