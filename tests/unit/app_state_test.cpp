/*
 * Tests AppState, the record of live status and saved configuration that the rest of the program
 * shares. Each StateFixture test points a state at a config file under a data directory that does
 * not exist yet, with a fake clock that drives uptime and change stamps. Callers change the record
 * through update, set_config and set_me, and read it back through snapshot, to_json, get_config
 * and settings. The tests check what reaches the file, how posted values are normalised, what a
 * failed save leaves behind, and that other threads never see a half-applied update.
 */
#include "app/app_state.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "temp_dir.h"
#include "test_env.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FakeClock;
using testing::FileSizeLimit;
using testing::TempDir;

// Reads in binary mode so the whole file compares byte for byte, for example a save checked
// against the file as it was before a failed write.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes every file write beyond a few bytes fail, as a full disk would; the
// tests run as root, so permissions cannot stand in for it.
class WritesFail : public FileSizeLimit {
public:
    // The limit is far below the size of any saved config, so every save fails. The test holds it
    // inside a block so the limit covers only the calls that are meant to fail.
    WritesFail() : FileSizeLimit(16) {}
};

struct StateFixture : ::testing::Test {
    TempDir dir;
    // The data subdirectory is not created here, so the first save has to make it. A later test
    // puts a plain file named data in its place to make that step fail.
    fs::path file = dir.path / "data" / "config_v5.json";
    FakeClock clock;
    // Members are built in the order they are declared, so the clock already exists when its
    // function is handed to the state.
    AppState state{file, clock.fn()};
};

// The JSON is ordered, so this dump also fixes the key order. active_me is shown counting from 1,
// so the default me_index 0 appears as 1.
TEST_F(StateFixture, FreshStateSnapshot) {
    EXPECT_EQ(to_json(state.snapshot()).dump(),
              R"({"running":false,"atem_connected":false,"hollyland_connected":false,)"
              R"("hollyland_clients":0,"program":0,"preview":0,"manual_mode":false,)"
              R"("flash_running":false,"active_me":1,"uptime":"00:00:00","atem_packets":0,)"
              R"("udp_packets":0,"last_udp":"","hollyland_packets":0,"atem_session":"",)"
              R"("flash_colour":"","config_revision":0,"atem_changed_at":null,)"
              R"("running_changed_at":null,"camera_names":{},"units":[]})");
    EXPECT_EQ(state.get_config(), DEFAULT_CONFIG);
    EXPECT_FALSE(fs::exists(file)) << "loading never writes";
}

// Trace: a start at 1000 read at 4725.9 gives 3725.9 s, which is 1 h 2 min 5.9 s and shows as
// 01:02:05. A stop does not freeze uptime: 100 more hours show 101:02:05. A new start stamped now
// resets it to zero.
TEST_F(StateFixture, UptimeCountsFromTheLastStartAndGoesOnAfterAStop) {
    state.update({.running = true, .started_at = 1000.0});
    clock.set(1000.0 + 3725.9);
    EXPECT_EQ(state.snapshot().uptime, "01:02:05");
    state.update({.running = false, .atem_connected = false, .hollyland_clients = 0});
    clock.advance(100 * 3600.0);
    auto s = state.snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.uptime, "101:02:05");
    state.update({.running = true, .started_at = clock.now->load()});
    EXPECT_EQ(state.snapshot().uptime, "00:00:00");
}

// Fractions are dropped rather than rounded (59.999 shows 00:00:59), negative times show zero, and
// hours keep growing past two digits.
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

// hollyland_connected is worked out from a client count above zero. The preview value is stored
// either way but is shown only once send_preview is on.
TEST_F(StateFixture, DerivedSnapshotFields) {
    state.update({.hollyland_clients = 2, .preview = 5});
    EXPECT_TRUE(state.snapshot().hollyland_connected);
    EXPECT_EQ(state.snapshot().preview, 0) << "green tally hidden without send_preview";
    state.set_config(json{{"send_preview", true}}, false);
    EXPECT_EQ(state.snapshot().preview, 5);
    state.update({.hollyland_clients = 0});
    EXPECT_FALSE(state.snapshot().hollyland_connected);
}

// Indexes are clamped to 0..3 and shown one higher, so 7 becomes 3 and shows as 4. persist is on
// by default. Because the last call turns it off, the file still holds the 0 that set_me(-1)
// wrote.
TEST_F(StateFixture, SetMeClampsAndPersists) {
    EXPECT_EQ(state.set_me(7), 3);
    EXPECT_EQ(state.snapshot().active_me, 4);
    EXPECT_EQ(json::parse(read(file))["me_index"], 3);
    EXPECT_EQ(state.set_me(-1), 0);
    EXPECT_EQ(state.snapshot().active_me, 1);
    EXPECT_EQ(state.set_me(2, false), 2);
    EXPECT_EQ(json::parse(read(file))["me_index"], 0) << "without persist the file stays";
}

// Changes made to the returned JSON never reach the held record. A settings view taken earlier
// keeps its old values after a later set_config.
TEST_F(StateFixture, GetConfigHandsOutCopies) {
    json copy = state.get_config();
    copy["me_index"] = 3;
    copy["foo"] = "bar";
    EXPECT_EQ(state.get_config(), DEFAULT_CONFIG);
    auto view = state.settings();
    state.set_config(json{{"me_index", 2}}, true);
    EXPECT_EQ(view->me_index, 0) << "earlier settings stay as they were";
    EXPECT_EQ(state.settings()->me_index, 2);
}

// Posted values are coerced: the number 42 becomes the address text "42", an empty bind address
// sets the flag, " 9911 " is trimmed to 9911, "yes" becomes true, and an input_last below
// input_first is raised to match it. set_me without persist still changes the settings in force.
TEST_F(StateFixture, SettingsAreTheHeldRecordTyped) {
    EXPECT_EQ(*state.settings(), Settings{}) << "the defaults of both agree";
    json posted = {{"atem_ip", 42},         {"udp_control_bind_ip", ""}, {"atem_port", " 9911 "},
                   {"send_preview", "yes"}, {"input_first", 3},          {"input_last", 2},
                   {"foo", "kept"}};
    state.set_config(posted, false);
    auto s = state.settings();
    EXPECT_EQ(s->atem_ip, (AddressSetting{"42", false}));
    EXPECT_EQ(s->udp_control_bind_ip, (AddressSetting{"", true}));
    EXPECT_EQ(s->atem_port, 9911);
    EXPECT_TRUE(s->send_preview);
    EXPECT_EQ(s->input_first, 3);
    EXPECT_EQ(s->input_last, 3);
    EXPECT_EQ(state.get_config()["foo"], "kept"); // extra keys live on in the record
    state.set_me(7, false);
    EXPECT_EQ(state.settings()->me_index, 3);
}

// wait returns the revision current when it ends. It returns at once when the given revision
// differs from the current one, blocks while they match, and returns unchanged when the timeout
// runs out.
TEST_F(StateFixture, EveryChangeRaisesTheRevisionAndWakesWaiters) {
    using namespace std::chrono_literals;
    auto start = state.revision();
    EXPECT_EQ(state.wait(start + 100, 10s), start) << "a revision already past returns at once";
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        state.wait(start, 10s);
        woke = true;
    });
    StatusUpdate u;
    u.program = 4;
    state.update(u);
    waiter.join();
    EXPECT_TRUE(woke);
    auto after_update = state.revision();
    EXPECT_GT(after_update, start);
    state.set_me(1, false);
    EXPECT_GT(state.revision(), after_update);
    EXPECT_EQ(state.wait(state.revision(), 20ms), state.revision()) << "nothing new: times out";
}

// The string "9" is read as a number and clamped to 3. The unknown key survives, and the returned
// record matches both the held record and the file.
TEST_F(StateFixture, SetConfigWithPersistNormalisesAndWrites) {
    json result = state.set_config(json{{"me_index", "9"}, {"extra", 1}});
    EXPECT_EQ(result["me_index"], 3);
    EXPECT_EQ(state.get_config(), result);
    EXPECT_EQ(json::parse(read(file)), result);
    // Without persist the record is taken as given.
    json raw = DEFAULT_CONFIG;
    raw["input_first"] = 4;
    raw["input_last"] = 6;
    state.set_config(raw, false);
    EXPECT_EQ(state.settings()->input_first, 4);
    EXPECT_EQ(state.settings()->input_last, 6);
}

// The first save writes the baseline file. A failed set_config is undone in full, but a failed
// set_me keeps its new index in force. Neither failed call changes the file.
TEST_F(StateFixture, FailedSavesReachTheCallerWithTheStatedHeldRecord) {
    state.set_config(json{{"me_index", 1}});
    std::string on_disk = read(file);
    if (!FileSizeLimit::supported())
        GTEST_SKIP() << "no way to make writes fail on this system";
    {
        WritesFail fail;
        EXPECT_THROW(state.set_config(json{{"me_index", 2}, {"input_offset", 5}}),
                     std::system_error);
        EXPECT_EQ(state.get_config()["me_index"], 1) << "a failed set_config changes nothing";
        EXPECT_EQ(state.get_config()["input_offset"], 0);
        EXPECT_THROW(state.set_me(3), std::system_error);
        EXPECT_EQ(state.get_config()["me_index"], 3) << "set_me keeps the new index";
    }
    EXPECT_EQ(read(file), on_disk);
}

// A plain file at the data path stops the directory from being created, so the save throws and the
// defaults stay.
TEST_F(StateFixture, SetConfigFailsWhenTheDataDirectoryCannotBeMade) {
    std::ofstream(dir.path / "data") << "a file in the way";
    EXPECT_THROW(state.set_config(json{{"me_index", 2}}), std::exception);
    EXPECT_EQ(state.get_config(), DEFAULT_CONFIG);
}

// Each add_ field is an increment, so 8 threads × 5000 updates must give exactly 40000 per
// counter, and 80000 where each update adds 2.
TEST_F(StateFixture, CountersLoseNoIncreasesAcrossThreads) {
    constexpr int threads = 8, per_thread = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                state.update(
                    {.add_atem_packets = 1, .add_udp_packets = 1, .add_hollyland_packets = 2});
        });
    for (auto& w : workers)
        w.join();
    auto s = state.snapshot();
    EXPECT_EQ(s.atem_packets, std::uint64_t(threads * per_thread));
    EXPECT_EQ(s.udp_packets, std::uint64_t(threads * per_thread));
    EXPECT_EQ(s.hollyland_packets, std::uint64_t(2 * threads * per_thread));
}

// The writer always sets program and preview to the same value and manual_mode to whether it is
// even. A torn read would break one of these checks. The starting state (program 0, manual off)
// also passes them.
TEST_F(StateFixture, AGroupOfChangesIsSeenWholeOrNotAtAll) {
    state.set_config(json{{"send_preview", true}}, false);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i)
            state.update({.program = i, .preview = i, .manual_mode = i % 2 == 0});
        done = true;
    });
    while (!done) {
        auto s = state.snapshot();
        ASSERT_EQ(s.program, s.preview);
        ASSERT_EQ(s.manual_mode, s.program != 0 && s.program % 2 == 0);
    }
    writer.join();
}

// running() and atem_session() read single fields without a full snapshot.
TEST_F(StateFixture, SingleFieldsAndTexts) {
    state.update({.last_udp = std::string("red 3"), .atem_session = std::string("0x1a2b")});
    EXPECT_EQ(state.atem_session(), "0x1a2b");
    EXPECT_FALSE(state.running());
    state.update({.running = true});
    EXPECT_TRUE(state.running());
    EXPECT_EQ(state.snapshot().last_udp, "red 3");
}

// The pages tell "lost since when" from these stamps, so only a real change
// of the value moves them, whatever the writers repeat.
TEST_F(StateFixture, ChangeTimesMoveOnlyWhenTheirValueChanges) {
    // Each step gives the clock time, the update, and the stamps expected afterwards. For example,
    // at "start" running moves from false to true and is stamped 1001, while atem_connected
    // repeats false and stays unstamped.
    struct Step {
        const char* name;
        double at;
        StatusUpdate update;
        std::optional<double> atem_at, running_at;
    };
    const Step steps[] = {
        {"start", 1001, {.running = true, .atem_connected = false}, std::nullopt, 1001},
        {"first packet", 1002, {.atem_connected = true, .add_atem_packets = 1}, 1002, 1001},
        {"more packets", 1003, {.atem_connected = true, .add_atem_packets = 1}, 1002, 1001},
        {"other fields", 1004, {.program = 3}, 1002, 1001},
        {"link lost", 1005, {.atem_connected = false}, 1005, 1001},
        {"stop", 1006, {.running = false, .atem_connected = false}, 1005, 1006},
        {"stop again", 1007, {.running = false}, 1005, 1006},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock.set(s.at);
        state.update(s.update);
        auto snap = state.snapshot();
        EXPECT_EQ(snap.atem_changed_at, s.atem_at);
        EXPECT_EQ(snap.running_changed_at, s.running_at);
    }
    // In JSON the stamps appear as plain numbers.
    auto j = to_json(state.snapshot());
    EXPECT_EQ(j["atem_changed_at"], 1005.0);
    EXPECT_EQ(j["running_changed_at"], 1006.0);
}

// config_revision counts set_config calls, with or without persist, and set_me calls. Status
// updates do not count. A file in place of the parent directory makes saves fail: a failed
// set_config adds nothing, while a failed set_me still counts because its index takes effect.
TEST_F(StateFixture, ConfigRevisionCountsEverySaveAndNothingElse) {
    state.update({.program = 2});
    EXPECT_EQ(state.snapshot().config_revision, 0u);
    state.set_config(json{{"me_index", 1}});
    state.set_config(DEFAULT_CONFIG, false);
    state.set_me(2);
    EXPECT_EQ(state.snapshot().config_revision, 3u);
    std::ofstream(dir.path / "blocked") << "a file in the way";
    AppState blocked(dir.path / "blocked" / "config_v5.json", clock.fn());
    EXPECT_THROW(blocked.set_config(json{{"me_index", 2}}), std::exception);
    EXPECT_EQ(blocked.snapshot().config_revision, 0u) << "a failed save changed nothing";
    EXPECT_THROW(blocked.set_me(3), std::exception);
    EXPECT_EQ(blocked.snapshot().config_revision, 1u) << "the new M/E is in force all the same";
}

// The colour stays stored, but to_json shows an empty string once the flash ends.
TEST_F(StateFixture, FlashColourShowsOnlyWhileAFlashRuns) {
    state.update({.flash_running = true, .flash_colour = std::string("green")});
    EXPECT_EQ(to_json(state.snapshot())["flash_colour"], "green");
    state.update({.flash_running = false});
    EXPECT_EQ(to_json(state.snapshot())["flash_colour"], "");
}

// Camera names are keyed by number, so input 3 comes before 12. The dump is called with ASCII
// escaping off so that ü appears unescaped. The record has 21 keys in all.
TEST_F(StateFixture, CameraNamesAndUnitsAsThePagesReadThem) {
    state.update({.camera_names = CameraNames{{12, {"Wide \"A\"", ""}}, {3, {"Kamera ü", "K3"}}},
                  .units = std::vector<UnitStatus>{{"127.0.0.1:5001", 1000.5, 1010.25},
                                                   {"127.0.0.1:5002", 1002.0, std::nullopt}}});
    auto j = to_json(state.snapshot());
    EXPECT_EQ(j["camera_names"].dump(-1, ' ', false),
              R"({"3":{"long":"Kamera ü","short":"K3"},"12":{"long":"Wide \"A\"","short":""}})");
    EXPECT_EQ(j["units"].dump(),
              R"([{"address":"127.0.0.1:5001","connected_since":1000.5,"last_ping":1010.25},)"
              R"({"address":"127.0.0.1:5002","connected_since":1002.0,"last_ping":null}])");
    // The original fifteen keys come first, in their order.
    std::vector<std::string> keys;
    for (auto& [key, value] : j.items())
        keys.push_back(key);
    ASSERT_EQ(keys.size(), 21u);
    EXPECT_EQ(keys[14], "atem_session");
    EXPECT_EQ(keys[15], "flash_colour");
    state.update({.camera_names = CameraNames{}, .units = std::vector<UnitStatus>{}});
    EXPECT_EQ(to_json(state.snapshot())["camera_names"].dump(), "{}");
}

// The file is read when the object is built: me_index 9 is clamped to 3, the out-of-range
// atem_port falls back to 9910, and the unknown key is kept.
TEST(AppStateLoad, TakesTheNormalisedFileAtConstruction) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    std::ofstream(file) << R"({"me_index": 9, "foo": "bar", "atem_port": 1e400})";
    AppState state(file, FakeClock{}.fn());
    EXPECT_EQ(state.get_config()["me_index"], 3);
    EXPECT_EQ(state.get_config()["atem_port"], 9910);
    EXPECT_EQ(state.get_config()["foo"], "bar");
    EXPECT_EQ(state.snapshot().active_me, 4);
}

} // namespace
} // namespace lumivex
