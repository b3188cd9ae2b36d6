// The core's tally operations end to end: what a unit and the status see, and
// flashes. The rules themselves are tested without sockets in tally_model_test.
#include <thread>

#include <gtest/gtest.h>

#include "tally/tally_core.h"
#include "sim_unit.h"
#include "tally_fixture.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimUnit;

namespace {

struct TallyTest : TallyFixture {
    std::shared_ptr<TestHub> hub;
    std::unique_ptr<SimUnit> unit;

    void start_with_unit() {
        // The source's own statistics store counts nothing here: the manual
        // one is watched alone.
        configure([](Config& cfg) {
            cfg["atem_stat_input_first"] = 1000;
            cfg["atem_stat_input_last"] = 1000;
        });
        hub = make_hub();
        hub->flash_phase = 20ms;
        std::thread([h = hub] { h->start(); }).detach();
        ASSERT_TRUE(hub->bound.wait_for(2s));
        unit = std::make_unique<SimUnit>("127.0.0.1", hub->listening_port());
        ASSERT_TRUE(unit->wait_dumps(1, 2s));
    }

    void TearDown() override {
        if (hub)
            hub->stop();
        TallyFixture::TearDown();
    }

    // Waits until the unit's newest dump is the hub's current one.
    bool unit_shows_current(std::chrono::milliseconds timeout = 2s) {
        const std::string current = hub->payload();
        return unit->wait_until(
            [&] {
                auto last = unit->last_dump();
                return last && last->text == current;
            },
            timeout);
    }

    // Waits until the unit's newest dump routes pgm and pvw so.
    bool unit_shows(std::int64_t pgm, std::int64_t pvw, std::chrono::milliseconds timeout = 2s) {
        return unit->wait_until(
            [&] {
                auto last = unit->last_dump();
                return last && last->pgm == pgm && last->pvw == pvw;
            },
            timeout);
    }

    // The camera that the manual statistics store has running, 0 for none.
    std::string active_camera() const {
        for (auto& [cam, entry] : stats->snapshot())
            if (entry.active)
                return cam;
        return "0";
    }
};

} // namespace

TEST_F(TallyTest, OperationsReachTheUnitTheStatusAndTheStatistics) {
    start_with_unit();
    using H = TestHub;
    struct Step {
        const char* name;
        std::function<void(H&)> op;
        std::int64_t pgm, pvw;         // routed, as the unit sees them
        std::int64_t program, preview; // raw, in the status
        bool manual;
        const char* stats; // the running camera of the manual statistics
    };
    const Step steps[] = {
        {"switcher red 2 green 4", [](H& h) { h.set_atem(2, 4); }, 2, 0, 2, 0, false, "0"},
        // The snapshot hides green while send_preview is off; the units still get it.
        {"manual green 5", [](H& h) { h.set_manual_green(5); }, 2, 5, 2, 0, true, "0"},
        {"manual red 3 clears green", [](H& h) { h.set_manual_red(3); }, 3, 0, 3, 0, true, "3"},
        {"switcher cut in manual mode", [](H& h) { h.set_atem(7, 8); }, 3, 0, 3, 0, true, "3"},
        {"auto brings the switcher back", [](H& h) { h.auto_(); }, 7, 0, 7, 0, false, "0"},
        {"green off in auto holds red", [](H& h) { h.clear_manual_green(); }, 7, 0, 7, 0, true,
         "0"},
        {"cut after green off", [](H& h) { h.set_atem(9, std::nullopt); }, 7, 0, 7, 0, true, "0"},
        {"all off", [](H& h) { h.manual_off(); }, 0, 0, 0, 0, true, "0"},
        {"auto again", [](H& h) { h.auto_(); }, 9, 0, 9, 0, false, "0"},
        {"preview only keeps program", [](H& h) { h.set_atem(std::nullopt, 6); }, 9, 0, 9, 0, false,
         "0"},
        {"manual red out of range", [](H& h) { h.set_manual_red(50); }, 0, 0, 50, 0, true, "50"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.op(*hub);
        ASSERT_TRUE(unit_shows_current());
        EXPECT_EQ(unit->last_dump()->pgm, s.pgm);
        EXPECT_EQ(unit->last_dump()->pvw, s.pvw);
        auto shown = status->snapshot();
        EXPECT_EQ(shown.program, s.program);
        EXPECT_EQ(shown.preview, s.preview);
        EXPECT_EQ(shown.manual_mode, s.manual);
        EXPECT_EQ(active_camera(), s.stats);
    }
    // Every dump the unit got after its first is counted, and nothing else.
    EXPECT_TRUE(wait_status([&](const StatusSnapshot& status) {
        return status.hollyland_packets + 1 == unit->dump_count();
    })) << status->snapshot().hollyland_packets
        << " counted, " << unit->dump_count() << " received";
    EXPECT_EQ(unit->unexpected(), "");
    for (const auto& m : messages())
        EXPECT_TRUE(m.starts_with("Hollyland connected") || m.starts_with("M/E 1: ") ||
                    m.starts_with("VideoHub server running"))
            << m;
}

TEST_F(TallyTest, RedFlashBlinksFiveTimesAndRestoresTheNewCut) {
    start_with_unit();
    hub->flash_phase = 80ms; // each phase's dump is written long before the next
    hub->set_atem(3, 0);
    ASSERT_TRUE(unit->wait_dumps(2, 2s));
    hub->flash_current_red();
    hub->flash_current_red();   // refused: one flash at a time
    hub->flash_current_green(); // no green camera: the range test comes first
    ASSERT_TRUE(unit->wait_dumps(3, 2s));
    EXPECT_TRUE(status->snapshot().flash_running);
    EXPECT_EQ(status->snapshot().flash_colour, "red");
    hub->set_atem(4, std::nullopt); // stored and pushed, not broadcast during a red flash
    EXPECT_EQ(status->snapshot().program, 3);

    ASSERT_TRUE(wait_line("Red tally flash finished: camera 3", 3s));
    ASSERT_TRUE(unit->wait_dumps(2 + 11, 2s));
    auto all = unit->dumps();
    ASSERT_EQ(all.size(), 13u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(all[2 + i].pgm, i % 2 == 0 ? 3 : 0) << "phase " << i;
    EXPECT_EQ(all.back().pgm, 4);
    EXPECT_FALSE(status->snapshot().flash_running);
    EXPECT_EQ(status->snapshot().flash_colour, "");
    EXPECT_EQ(status->snapshot().program, 4);
    EXPECT_EQ(count_line("Flash already running"), 1u);
    EXPECT_EQ(count_line("Green tally flash not possible: no valid green tally active"), 1u);
    EXPECT_EQ(lines_at("udp"), (std::vector<std::string>{"Red tally flash started: camera 3",
                                                         "Red tally flash finished: camera 3"}));

    // The next flash may start now.
    hub->flash_current_red();
    EXPECT_TRUE(wait_line("Red tally flash finished: camera 4", 3s));
}

TEST_F(TallyTest, GreenFlashRoutesGreenEvenWithoutPreview) {
    start_with_unit();
    hub->flash_phase = 80ms;
    hub->set_manual_red(2);
    hub->set_manual_green(5);
    ASSERT_TRUE(unit_shows(2, 5));
    hub->clear_manual_green();
    ASSERT_TRUE(unit_shows(2, 0));
    hub->flash_current_green(); // no green now
    EXPECT_TRUE(has_line("Green tally flash not possible: no valid green tally active"));

    hub->set_atem(1, 6);
    hub->auto_();
    ASSERT_TRUE(unit_shows(1, 0)); // send_preview off
    const auto before = unit->dump_count();
    hub->flash_current_green();
    EXPECT_TRUE(wait_status([](const StatusSnapshot& s) { return s.flash_colour == "green"; }));
    ASSERT_TRUE(wait_line("Green tally flash finished: camera 6", 3s));
    EXPECT_EQ(status->snapshot().flash_colour, "");
    ASSERT_TRUE(unit->wait_dumps(before + 11, 2s));
    auto all = unit->dumps();
    ASSERT_EQ(all.size(), before + 11);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all[before + i].pgm, 1);
        EXPECT_EQ(all[before + i].pvw, i % 2 == 0 ? 6 : 0) << "phase " << i;
    }
    EXPECT_EQ(all.back().pvw, 0);
    EXPECT_EQ(all.back().pgm, 1);
}

TEST_F(TallyTest, FlashRefusedWithoutValidRed) {
    hub = make_hub();
    hub->flash_current_red();
    hub->set_manual_red(40); // outside cameras 1 to 16
    hub->flash_current_red();
    EXPECT_EQ(count_line("Red tally flash not possible: no valid red tally active"), 2u);
    EXPECT_FALSE(status->snapshot().flash_running);
}

TEST_F(TallyTest, FlashOnStoppedHubRunsNoCycle) {
    start_with_unit();
    hub->set_atem(2, 0);
    hub->stop();
    ASSERT_TRUE(unit->wait_closed(2s));
    hub->flash_current_red();
    ASSERT_TRUE(wait_line("Red tally flash finished: camera 2", 3s));
    EXPECT_EQ(lines_at("udp"), (std::vector<std::string>{"Red tally flash started: camera 2",
                                                         "Red tally flash finished: camera 2"}));
    EXPECT_FALSE(status->snapshot().flash_running);
    EXPECT_EQ(status->snapshot().program, 2);
}

TEST_F(TallyTest, ConcurrentChangesReachTheUnitWholeAndEndOnTheLastOne) {
    start_with_unit();
    constexpr int per_thread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                if (t == 0)
                    hub->set_atem(1 + i % 16, std::nullopt);
                if (t == 1)
                    hub->set_manual_red(1 + i % 16);
                if (t == 2)
                    hub->auto_();
            }
        });
    for (auto& th : threads)
        th.join();
    hub->broadcast();
    // Dumps a busy writer had not sent yet were replaced by newer ones; the
    // last one always arrives, and each that arrives is whole.
    ASSERT_TRUE(unit_shows_current(5s));
    EXPECT_TRUE(wait_status([&](const StatusSnapshot& status) {
        return status.hollyland_packets + 1 == unit->dump_count();
    }));
    EXPECT_EQ(unit->unexpected(), "");
    for (auto& d : unit->dumps())
        EXPECT_EQ(d.inputs, 17);
}
