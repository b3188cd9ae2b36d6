// The status: its fields, the values derived from them, the JSON the pages
// read, and the revision that wakes the pages' streams.
#include "app/status.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace lumivex {
namespace {

using testing::FakeClock;

// Status reads time through clock.fn(); clock is declared first so it exists when status is built.
struct StatusFixture : ::testing::Test {
    FakeClock clock;
    Status status{clock.fn()};
};

// The exact JSON text pins both the key order and the defaults: unset change stamps are null, and
// active_me starts at 1.
TEST_F(StatusFixture, FreshSnapshotAsThePagesReadIt) {
    EXPECT_EQ(to_json(status.snapshot()).dump(),
              R"({"running":false,"atem_connected":false,"hollyland_connected":false,)"
              R"("hollyland_clients":0,"program":0,"preview":0,"manual_mode":false,)"
              R"("flash_running":false,"active_me":1,"uptime":"00:00:00","atem_packets":0,)"
              R"("udp_packets":0,"last_udp":"","hollyland_packets":0,"atem_session":"",)"
              R"("flash_colour":"","config_revision":0,"atem_changed_at":null,)"
              R"("running_changed_at":null,"camera_names":{},"units":[],"flash_camera":0,)"
              R"("on_air":[],"on_preview":[],"phones":{}})");
}

// Uptime is the clock minus started_at, cut to whole seconds. With 3725.9 s elapsed that is 1 h 2
// min 5 s, shown as 01:02:05.
TEST_F(StatusFixture, UptimeCountsFromTheLastStartAndGoesOnAfterAStop) {
    status.update([](StatusFields& s) {
        s.running = true;
        s.started_at = 1000.0;
    });
    clock.set(1000.0 + 3725.9);
    EXPECT_EQ(status.snapshot().uptime, "01:02:05");
    // After a stop, started_at stays and uptime keeps growing: 100 hours later it reads 101:02:05.
    status.update([](StatusFields& s) { s.running = false; });
    clock.advance(100 * 3600.0);
    auto s = status.snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.uptime, "101:02:05");
    // A new start with started_at set to now brings uptime back to zero.
    status.update([&](StatusFields& f) {
        f.running = true;
        f.started_at = clock.now->load();
    });
    EXPECT_EQ(status.snapshot().uptime, "00:00:00");
}

// Fractions are cut off (59.999 shows 00:00:59), hours grow past 24 and past two digits, and any
// negative time shows zero.
TEST(FormatUptime, HoursDoNotWrapAndNegativeTimesShowZero) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (auto c : {Case{0, "00:00:00"}, Case{59.999, "00:00:59"}, Case{3725.9, "01:02:05"},
                   Case{30 * 3600, "30:00:00"}, Case{100 * 3600, "100:00:00"}, Case{-5, "00:00:00"},
                   Case{-0.5, "00:00:00"}})
        EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

TEST_F(StatusFixture, DerivedFields) {
    // hollyland_connected is not stored: it follows from hollyland_clients being above zero.
    status.update([](StatusFields& s) { s.hollyland_clients = 2; });
    EXPECT_TRUE(status.snapshot().hollyland_connected);
    status.update([](StatusFields& s) { s.hollyland_clients = 0; });
    EXPECT_FALSE(status.snapshot().hollyland_connected);
    // The flash's colour and camera show only while it runs.
    status.update([](StatusFields& s) {
        s.flash_running = true;
        s.flash_colour = "green";
        s.flash_camera = 4;
    });
    EXPECT_EQ(to_json(status.snapshot())["flash_colour"], "green");
    EXPECT_EQ(to_json(status.snapshot())["flash_camera"], 4);
    // The fields still hold green and 4, but the JSON empties them while the flash is not running.
    status.update([](StatusFields& s) { s.flash_running = false; });
    EXPECT_EQ(to_json(status.snapshot())["flash_colour"], "");
    EXPECT_EQ(to_json(status.snapshot())["flash_camera"], 0);
}

TEST_F(StatusFixture, EveryChangeRaisesTheRevisionAndWakesWaiters) {
    using namespace std::chrono_literals;
    auto start = status.revision();
    // wait returns at once when the revision passed differs from the current one, and it returns
    // the current revision.
    EXPECT_EQ(status.wait(start + 100, 10s), start) << "a revision already past returns at once";
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        status.wait(start, 10s);
        woke = true;
    });
    // The update raises the revision, which lets the waiter's wait(start) return well before its
    // 10 s limit.
    status.update([](StatusFields& s) { s.program = 4; });
    waiter.join();
    EXPECT_TRUE(woke);
    auto after_update = status.revision();
    EXPECT_GT(after_update, start);
    // touch raises the revision without changing any field, so streams still wake for news that
    // lives outside the status.
    status.touch(); // the log has grown
    EXPECT_GT(status.revision(), after_update);
    // With no change, wait gives up after 20 ms and returns the revision it was given.
    EXPECT_EQ(status.wait(status.revision(), 20ms), status.revision()) << "nothing new: times out";
}

TEST_F(StatusFixture, CountersLoseNoIncreasesAcrossThreads) {
    // 8 threads each make 5000 read-modify-write updates. Every increment survives only if update
    // runs each change alone, so the expected totals are 40000, 40000 and 80000.
    constexpr int threads = 8, per_thread = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                status.update([](StatusFields& s) {
                    s.atem_packets += 1;
                    s.udp_packets += 1;
                    s.hollyland_packets += 2;
                });
        });
    for (auto& w : workers)
        w.join();
    auto s = status.snapshot();
    EXPECT_EQ(s.atem_packets, std::uint64_t(threads * per_thread));
    EXPECT_EQ(s.udp_packets, std::uint64_t(threads * per_thread));
    EXPECT_EQ(s.hollyland_packets, std::uint64_t(2 * threads * per_thread));
}

TEST_F(StatusFixture, AGroupOfChangesIsSeenWholeOrNotAtAll) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i)
            status.update([i](StatusFields& s) {
                s.program = i;
                s.preview = i;
                s.manual_mode = i % 2 == 0;
            });
        done = true;
    });
    // Every update sets program, preview and manual_mode together, so a snapshot taken mid-update
    // would break these checks. The program != 0 guard lets the initial state, program 0 with
    // manual off, pass.
    while (!done) {
        auto s = status.snapshot();
        ASSERT_EQ(s.program, s.preview);
        ASSERT_EQ(s.manual_mode, s.program != 0 && s.program % 2 == 0);
    }
    writer.join();
}

// The pages tell "lost since when" from these stamps, so only a real change
// of the value moves them, whatever the writers repeat; a change that brings
// its own stamp (the last datagram of a lost switcher) keeps it.
TEST_F(StatusFixture, ChangeTimesMoveOnlyWhenTheirValueChanges) {
    struct Step {
        const char* name;
        double at;
        std::function<void(StatusFields&)> change;
        std::optional<double> atem_at, running_at;
    };
    // Each step sets the clock to at, applies the change and expects these stamps. Repeating true
    // at 1003 leaves the 1002 stamp. The lost link keeps its own 1003.5 rather than 1009. The stop
    // at 1010 moves only running's stamp, because atem_connected was already false. The second
    // stop moves nothing.
    const Step steps[] = {
        {"start", 1001, [](StatusFields& s) { s.running = true; }, std::nullopt, 1001},
        {"first packet", 1002, [](StatusFields& s) { s.atem_connected = true; }, 1002, 1001},
        {"more packets", 1003, [](StatusFields& s) { s.atem_connected = true; }, 1002, 1001},
        {"other fields", 1004, [](StatusFields& s) { s.program = 3; }, 1002, 1001},
        {"link lost, last data at 1003.5", 1009,
         [](StatusFields& s) {
             s.atem_connected = false;
             s.atem_changed_at = 1003.5;
         },
         1003.5, 1001},
        {"stop", 1010,
         [](StatusFields& s) {
             s.running = false;
             s.atem_connected = false;
         },
         1003.5, 1010},
        {"stop again", 1011, [](StatusFields& s) { s.running = false; }, 1003.5, 1010},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock.set(s.at);
        status.update(s.change);
        auto snap = status.snapshot();
        EXPECT_EQ(snap.atem_changed_at, s.atem_at);
        EXPECT_EQ(snap.running_changed_at, s.running_at);
    }
    auto j = to_json(status.snapshot());
    // Stamps come out as JSON numbers once set, in place of the null of a fresh status.
    EXPECT_EQ(j["atem_changed_at"], 1003.5);
    EXPECT_EQ(j["running_changed_at"], 1010.0);
}

TEST_F(StatusFixture, CameraNamesAndUnitsAsThePagesReadThem) {
    status.update([](StatusFields& s) {
        // Camera 12 is inserted before camera 3, yet the JSON lists 3 first, which shows the names
        // are ordered by camera number.
        s.camera_names = CameraNames{{12, {"Wide \"A\"", ""}}, {3, {"Kamera ü", "K3"}}};
        s.units = {{"127.0.0.1:5001", 1000.5, 1010.25}, {"127.0.0.1:5002", 1002.0, std::nullopt}};
    });
    auto j = to_json(status.snapshot());
    // Passing false for ensure_ascii keeps the ü as UTF-8 in the dump, while the quotes inside the
    // name are still escaped.
    EXPECT_EQ(j["camera_names"].dump(-1, ' ', false),
              R"({"3":{"long":"Kamera ü","short":"K3"},"12":{"long":"Wide \"A\"","short":""}})");
    // A unit with no ping yet shows last_ping as null.
    EXPECT_EQ(j["units"].dump(),
              R"([{"address":"127.0.0.1:5001","connected_since":1000.5,"last_ping":1010.25},)"
              R"({"address":"127.0.0.1:5002","connected_since":1002.0,"last_ping":null}])");
    // The original fifteen keys come first, in their order; new ones after.
    std::vector<std::string> keys;
    for (auto& [key, value] : j.items())
        keys.push_back(key);
    // The JSON has 25 keys, and these indexes pin where the later keys sit among them.
    ASSERT_EQ(keys.size(), 25u);
    EXPECT_EQ(keys[14], "atem_session");
    EXPECT_EQ(keys[15], "flash_colour");
    EXPECT_EQ(keys[21], "flash_camera");
    EXPECT_EQ(keys[22], "on_air");
    EXPECT_EQ(keys[23], "on_preview");
}

} // namespace
} // namespace lumivex
