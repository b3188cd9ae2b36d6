/*
 * Tests AirtimeStats against a FakeClock. Each test puts cameras on air through manual red or an
 * M/E's program, advances the clock, then reads a snapshot keyed by camera number as a string.
 * Each entry holds count, total, last, current, total_live and active. total_live is total plus
 * current; for example, 4 closed plus 2 running gives 6. Because at() takes a fresh snapshot on
 * every call, each value read reflects the clock at that moment.
 */
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "tally/airtime_stats.h"

namespace lumivex {
namespace {

using testing::FakeClock;

// Collects keys in the snapshot's own iteration order, so tests can check order as well as
// membership.
std::vector<std::string> keys(const StatsSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s)
        out.push_back(k);
    return out;
}

struct Stats : ::testing::Test {
    FakeClock clock;
    // stats reads time through clock.fn(). clock is declared first, so it is already constructed
    // when stats is initialised.
    AirtimeStats stats{clock.fn()};

    StatsEntry at(const std::string& cam) {
        auto s = stats.snapshot();
        const StatsEntry* e = s.find(cam);
        // EXPECT rather than ASSERT, so a missing camera is reported and the test goes on with a
        // default entry.
        EXPECT_NE(e, nullptr) << cam;
        return e ? *e : StatsEntry{};
    }
};

TEST_F(Stats, EmptyWithoutRecords) {
    EXPECT_TRUE(stats.snapshot().empty());
    // Camera 0 and nullopt mean nothing on air, and M/E 2 reporting 0 starts no interval, so no
    // call here creates an entry.
    stats.set_manual_red(0);
    stats.set_manual_red(std::nullopt);
    stats.set_source_program(1, 0);
    EXPECT_TRUE(stats.snapshot().empty());
    EXPECT_EQ(to_json(stats.snapshot()).dump(), "{}");
}

TEST_F(Stats, ARepeatedCameraIsNoNewCut) {
    stats.set_manual_red(3);
    clock.advance(5);
    // Naming the camera already on air opens no new interval: count stays 1 and current runs from
    // the first call, 5 s.
    stats.set_manual_red(3);
    auto e = at("3");
    EXPECT_EQ(e.count, 1);
    EXPECT_DOUBLE_EQ(e.current, 5.0);
    EXPECT_TRUE(e.active);
}

TEST_F(Stats, SwitchingClosesTheOldIntervalAndCountsTheNewCamera) {
    stats.set_manual_red(3);
    clock.advance(7.5);
    // Camera 3 ran from 0 to 7.5 s, so total and last are 7.5, current drops to 0 and total_live
    // is 7.5 + 0.
    stats.set_manual_red(5);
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
    stats.set_manual_red(3);
    clock.advance(4);
    // Camera 0 closes camera 3's interval at 4 s; the 100 s that follow count towards nothing.
    stats.set_manual_red(0);
    EXPECT_FALSE(at("3").active);
    clock.advance(100);
    EXPECT_DOUBLE_EQ(at("3").total, 4.0) << "time off air does not count";
    stats.set_manual_red(3);
    clock.advance(2);
    auto e = at("3");
    EXPECT_EQ(e.count, 2);
    // last still holds the closed 4 s interval while the new one has run 2 s, so total_live is 4 +
    // 2 = 6.
    EXPECT_DOUBLE_EQ(e.last, 4.0);
    EXPECT_DOUBLE_EQ(e.current, 2.0);
    EXPECT_DOUBLE_EQ(e.total_live, 6.0);
}

TEST_F(Stats, ACameraOnTwoMesAndManuallyAddsUp) {
    stats.set_source_program(0, 2);
    clock.advance(10);
    stats.set_source_program(0, 4); // camera 2: last 10 on M/E 1
    stats.set_source_program(1, 2);
    clock.advance(3);
    stats.set_source_program(1, 4); // camera 2: last 3 on M/E 2
    stats.set_manual_red(4);
    clock.advance(2);
    auto two = at("2");
    EXPECT_EQ(two.count, 2);
    EXPECT_DOUBLE_EQ(two.total, 13.0);
    // Camera 2's two closed intervals add up to 10 + 3 = 13, and last keeps the longer one.
    EXPECT_DOUBLE_EQ(two.last, 10.0) << "the largest, not the latest";
    auto four = at("4");
    // Each of M/E 1, M/E 2 and the manual red opened its own interval for camera 4, giving a count
    // of 3.
    EXPECT_EQ(four.count, 3);
    // Running on M/E 1 for 5 s, on M/E 2 for 2 s and manually for 2 s.
    EXPECT_DOUBLE_EQ(four.current, 9.0);
    EXPECT_DOUBLE_EQ(four.total_live, 9.0);
    EXPECT_TRUE(four.active);
}

// Camera 9 was set first yet lists last because it was only ever manual. Camera 1, also set
// manually, lists with the cameras reported by M/Es. The JSON keeps both the camera order and the
// field order.
TEST_F(Stats, SnapshotOrderIsSwitcherMesFirstThenManualOnlyCameras) {
    stats.set_manual_red(9);
    stats.set_source_program(2, 0); // no change from nothing: M/E 3 gets no entry yet
    stats.set_source_program(1, 7);
    stats.set_source_program(1, 3);
    stats.set_source_program(0, 3);
    stats.set_source_program(0, 1);
    stats.set_manual_red(1);
    EXPECT_EQ(keys(stats.snapshot()), (std::vector<std::string>{"7", "3", "1", "9"}));
    auto json = to_json(stats.snapshot());
    EXPECT_EQ(json.begin().key(), "7");
    std::vector<std::string> fields;
    for (auto& [k, v] : json["7"].items())
        fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"count", "total", "last", "current", "total_live",
                                                "active"}));
}

// The clock goes 50 s back while camera 3 is on air: current is clamped to 0 rather than going
// negative, and closing the interval adds 0 to total and last.
TEST_F(Stats, AClockSetBackCountsNothingNegative) {
    stats.set_manual_red(3);
    stats.set_source_program(0, 3);
    clock.advance(-50);
    auto e = at("3");
    EXPECT_DOUBLE_EQ(e.current, 0.0);
    EXPECT_TRUE(e.active);
    stats.set_manual_red(5);
    EXPECT_DOUBLE_EQ(at("3").total, 0.0);
    EXPECT_DOUBLE_EQ(at("3").last, 0.0);
}

TEST_F(Stats, ResetEmptiesBothStoresAndTheSameProgramIsNotCountedAgain) {
    stats.set_source_program(0, 3);
    stats.set_manual_red(4);
    stats.reset();
    EXPECT_TRUE(stats.snapshot().empty());
    clock.advance(30);
    EXPECT_TRUE(stats.snapshot().empty()) << "nothing runs after a reset";
    // The switcher link passes on only changes, so the next report is another
    // camera; from there counting starts afresh.
    stats.set_source_program(0, 5);
    EXPECT_EQ(keys(stats.snapshot()), std::vector<std::string>{"5"});
    EXPECT_EQ(at("5").count, 1);
    // Reset also emptied the manual store, so camera 4 counts as a fresh cut with count 1.
    stats.set_manual_red(4);
    EXPECT_EQ(at("4").count, 1);
}

// Nothing is on air while the bridge is stopped, and a lost source stopped
// showing anything with its last data.
TEST_F(Stats, StopEndsEveryIntervalAndALostSourceEndsItsOwnAtItsLastData) {
    stats.set_source_program(0, 2);
    stats.set_manual_red(6);
    clock.advance(5);
    // end_all closes every interval, both M/E and manual, at 5 s; the 60 s after it are not
    // counted.
    stats.end_all();
    clock.advance(60);
    EXPECT_DOUBLE_EQ(at("2").total, 5.0);
    EXPECT_DOUBLE_EQ(at("2").current, 0.0);
    EXPECT_FALSE(at("2").active);
    EXPECT_DOUBLE_EQ(at("6").total_live, 5.0);

    stats.set_source_program(0, 3); // on air again after a start
    stats.set_manual_red(6);
    // The source's last data lies 4 s after camera 3 went on air at 65 s, so the stamp is 69.
    const double last_data = clock.now->load() + 4;
    clock.advance(9); // the loss is noticed 5 s after the last data
    // end_source closes only the source's interval, and at the stamp rather than at 74 s, so
    // camera 3 gets 4 s. The manual red on camera 6 keeps running from 65 to 104 s, giving 39.
    stats.end_source(last_data);
    clock.advance(30);
    EXPECT_DOUBLE_EQ(at("3").total, 4.0);
    EXPECT_FALSE(at("3").active);
    EXPECT_EQ(at("2").count, 1);
    EXPECT_TRUE(at("6").active) << "the operator's red is not the source's";
    EXPECT_DOUBLE_EQ(at("6").current, 39.0);

    // Once the link returns, reporting the same camera counts as a new cut: count 2 and total_live
    // 4 + 2 = 6.
    stats.set_source_program(0, 3); // the dump after the link returns
    clock.advance(2);
    EXPECT_EQ(at("3").count, 2);
    EXPECT_DOUBLE_EQ(at("3").total_live, 6.0);
}

} // namespace
} // namespace lumivex
