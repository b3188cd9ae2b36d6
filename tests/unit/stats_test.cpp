#include <gtest/gtest.h>

#include "fake_clock.h"
#include "app/app_state.h"
#include "temp_dir.h"

namespace lumivex {
namespace {

using testing::FakeClock;
using testing::TempDir;

std::vector<std::string> keys(const StatsSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s)
        out.push_back(k);
    return out;
}

struct Stats : ::testing::Test {
    TempDir dir;
    FakeClock clock;
    AppState state{dir.path / "config_v5.json", clock.fn()};

    StatsEntry at(const std::string& cam) {
        auto s = state.stats_snapshot();
        const StatsEntry* e = s.find(cam);
        EXPECT_NE(e, nullptr) << cam;
        return e ? *e : StatsEntry{};
    }
};

TEST_F(Stats, EmptyWithoutRecords) {
    EXPECT_TRUE(state.stats_snapshot().empty());
    state.update_red_stats(0);
    state.update_red_stats(std::nullopt);
    state.update_me_red_stats(1, 0);
    EXPECT_TRUE(state.stats_snapshot().empty());
    EXPECT_EQ(to_json(state.stats_snapshot()).dump(), "{}");
}

TEST_F(Stats, ARepeatedCameraIsNoNewCut) {
    state.update_red_stats(3);
    clock.advance(5);
    state.update_red_stats(3);
    auto e = at("3");
    EXPECT_EQ(e.count, 1);
    EXPECT_DOUBLE_EQ(e.current, 5.0);
    EXPECT_TRUE(e.active);
}

TEST_F(Stats, SwitchingClosesTheOldIntervalAndCountsTheNewCamera) {
    state.update_red_stats(3);
    clock.advance(7.5);
    state.update_red_stats(5);
    auto three = at("3");
    EXPECT_EQ(three.count, 1);
    EXPECT_DOUBLE_EQ(three.total, 7.5);
    EXPECT_DOUBLE_EQ(three.last, 7.5);
    EXPECT_DOUBLE_EQ(three.current, 0.0);
    EXPECT_DOUBLE_EQ(three.total_live, 7.5);
    EXPECT_FALSE(three.active);
    EXPECT_EQ(at("5").count, 1);
    EXPECT_TRUE(at("5").active);
}

TEST_F(Stats, OffClosesAndALaterReturnCountsAgainWhileLastKeepsThePreviousInterval) {
    state.update_red_stats(3);
    clock.advance(4);
    state.update_red_stats(0);
    EXPECT_FALSE(at("3").active);
    clock.advance(100);
    EXPECT_DOUBLE_EQ(at("3").total, 4.0) << "time off air does not count";
    state.update_red_stats(3);
    clock.advance(2);
    auto e = at("3");
    EXPECT_EQ(e.count, 2);
    EXPECT_DOUBLE_EQ(e.last, 4.0);
    EXPECT_DOUBLE_EQ(e.current, 2.0);
    EXPECT_DOUBLE_EQ(e.total_live, 6.0);
}

TEST_F(Stats, ACameraOnTwoMesAndManuallyAddsUp) {
    state.update_me_red_stats(0, 2);
    clock.advance(10);
    state.update_me_red_stats(0, 4); // camera 2: last 10 on M/E 1
    state.update_me_red_stats(1, 2);
    clock.advance(3);
    state.update_me_red_stats(1, 4); // camera 2: last 3 on M/E 2
    state.update_red_stats(4);
    clock.advance(2);
    auto two = at("2");
    EXPECT_EQ(two.count, 2);
    EXPECT_DOUBLE_EQ(two.total, 13.0);
    EXPECT_DOUBLE_EQ(two.last, 10.0) << "the largest, not the latest";
    auto four = at("4");
    EXPECT_EQ(four.count, 3);
    // Running on M/E 1 for 5 s, on M/E 2 for 2 s and manually for 2 s.
    EXPECT_DOUBLE_EQ(four.current, 9.0);
    EXPECT_DOUBLE_EQ(four.total_live, 9.0);
    EXPECT_TRUE(four.active);
}

TEST_F(Stats, SnapshotOrderIsSwitcherMesFirstThenManualOnlyCameras) {
    state.update_red_stats(9);
    state.update_me_red_stats(2, 0); // no change from nothing: M/E 3 gets no entry yet
    state.update_me_red_stats(1, 7);
    state.update_me_red_stats(1, 3);
    state.update_me_red_stats(0, 3);
    state.update_me_red_stats(0, 1);
    state.update_red_stats(1);
    EXPECT_EQ(keys(state.stats_snapshot()), (std::vector<std::string>{"7", "3", "1", "9"}));
    auto json = to_json(state.stats_snapshot());
    EXPECT_EQ(json.begin().key(), "7");
    std::vector<std::string> fields;
    for (auto& [k, v] : json["7"].items())
        fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"count", "total", "last", "current", "total_live",
                                                "active"}));
}

TEST_F(Stats, AClockSetBackCountsNothingNegative) {
    state.update_red_stats(3);
    state.update_me_red_stats(0, 3);
    clock.advance(-50);
    auto e = at("3");
    EXPECT_DOUBLE_EQ(e.current, 0.0);
    EXPECT_TRUE(e.active);
    state.update_red_stats(5);
    EXPECT_DOUBLE_EQ(at("3").total, 0.0);
    EXPECT_DOUBLE_EQ(at("3").last, 0.0);
}

TEST_F(Stats, ResetEmptiesBothStoresAndTheSameProgramIsNotCountedAgain) {
    state.update_me_red_stats(0, 3);
    state.update_red_stats(4);
    state.reset_red_stats();
    EXPECT_TRUE(state.stats_snapshot().empty());
    clock.advance(30);
    EXPECT_TRUE(state.stats_snapshot().empty()) << "nothing runs after a reset";
    // The switcher link passes on only changes, so the next report is another
    // camera; from there counting starts afresh.
    state.update_me_red_stats(0, 5);
    EXPECT_EQ(keys(state.stats_snapshot()), std::vector<std::string>{"5"});
    EXPECT_EQ(at("5").count, 1);
    state.update_red_stats(4);
    EXPECT_EQ(at("4").count, 1);
}

TEST_F(Stats, RunningIntervalsSurviveABridgeStop) {
    state.update({.running = true, .started_at = clock.now->load()});
    state.update_me_red_stats(0, 2);
    clock.advance(5);
    state.update({.running = false, .atem_connected = false, .hollyland_clients = 0});
    clock.advance(60);
    EXPECT_DOUBLE_EQ(at("2").current, 65.0);
}

} // namespace
} // namespace lumivex
