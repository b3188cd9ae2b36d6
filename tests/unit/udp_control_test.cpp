/*
 * Tests the UDP control listener: setup that is disabled or fails, stops before and during a run,
 * how datagrams are counted, logged and ignored, and commands run with and without a bridge,
 * including stop and start sent to the listener itself. UdpFixture points the home directory at a
 * fresh temporary directory, keeps the configuration file there and picks free loopback ports for
 * each test. A listener runs on a detached thread and sets listener_done when run returns. Tests
 * wait on the event log's sequence number instead of sleeping, then count lines by exact message
 * and level.
 */
#include "app/udp_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "app/bridge.h"
#include "app/tally_commands.h"
#include "config/config.h"
#include "tally/tally_core.h"
#include "util/one_shot_event.h"
#include "platform/socket.h"
#include "tally_fixture.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace lumivex;
using namespace std::chrono_literals;
using lumivex::testing::eventually;
using lumivex::testing::ScopedHome;

namespace {

// Named from one random_device draw under the system temp directory; removal passes an error_code,
// so teardown does not throw when files are still held.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("lumivex_udp_" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Port 0 lets the system pick a free port; the probe is closed on return, which leaves the port
// unbound for the listener to take.
int free_udp_port() {
    net::UdpSocket probe("127.0.0.1", 0);
    return probe.local().port;
}

// Same as free_udp_port for TCP, used for the VideoHub server port, with a backlog of 1.
int free_tcp_port() {
    net::TcpListener probe("127.0.0.1", 0, 1);
    return probe.local().port;
}

// True once nobody holds the port any more.
bool udp_port_free(int port) {
    // The probe binds and closes again at once; a bind that fails, for example because the port is
    // in use, throws.
    try {
        net::UdpSocket probe("127.0.0.1", port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Matches whole messages only; an empty level matches entries of any level.
std::size_t count_lines(const EventLog& log, const std::string& message,
                        const std::string& level = "") {
    std::size_t n = 0;
    for (const auto& e : log.snapshot().entries)
        if (e.message == message && (level.empty() || e.level == level))
            ++n;
    return n;
}

// Blocks on the log until a line starts with `prefix`; returns that line.
std::optional<LogEntry> await_prefix(const EventLog& log, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto snap = log.snapshot();
    while (true) {
        for (const auto& e : snap.entries)
            if (e.message.starts_with(prefix))
                return e;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // The 200 ms bound on each wait lets the deadline be checked even when nothing new is
        // logged.
        snap = log.wait(snap.seq, 200ms);
    }
}

// Blocks on the log until `message` has been logged `times` times (generous bound).
bool await_line(const EventLog& log, const std::string& message, const std::string& level = "",
                std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto snap = log.snapshot();
    while (true) {
        // Counts across the whole log on every round, so matching lines logged before the call
        // count towards `times`.
        if (count_lines(log, message, level) >= times)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        snap = log.wait(snap.seq, 200ms);
    }
}

std::string dump_log(const EventLog& log) {
    std::string out;
    for (const auto& e : log.snapshot().entries)
        out += "[" + e.level + "] " + e.message + "\n";
    return out;
}

// Members are built in declaration order, so dir exists before SetUp uses it and is removed after
// everything else.
class UdpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Reports written below the home directory, such as the PDF in Downloads, land inside the
        // temporary directory.
        _home.emplace(dir.path);
        config = std::make_shared<ConfigStore>(dir.path / "data" / "config_v5.json");
        log = std::make_shared<EventLog>();
    }
    void TearDown() override {
        // The listener stops before the bridge, and the home variable is restored last, after both
        // have finished.
        if (listener)
            listener->stop();
        if (bridge)
            bridge->stop();
        _home.reset();
    }

    // A configuration that touches loopback only, on free ports.
    Config test_config(bool udp_enabled) {
        Config cfg = DEFAULT_CONFIG;
        cfg["atem_enabled"] = false;
        cfg["atem_ip"] = "127.0.0.1";
        cfg["atem_local_ip"] = "127.0.0.1";
        cfg["hollyland_bind_ip"] = "127.0.0.1";
        // The chained assignment also keeps the port in the fixture, for the log lines and sends
        // that need it later.
        cfg["videohub_port"] = videohub_port = free_tcp_port();
        cfg["udp_control_enabled"] = udp_enabled;
        cfg["udp_control_bind_ip"] = "127.0.0.1";
        cfg["udp_control_port"] = udp_port = free_udp_port();
        cfg["send_preview"] = true;
        return cfg;
    }

    // Must come before start_listener or a UDPControl is built, because both read settings() only
    // when they are constructed.
    void use_config(const Config& cfg) { config->save(cfg, false); }
    Settings settings() const { return *config->settings(); }
    std::shared_ptr<Bridge> make_bridge() {
        return std::make_shared<Bridge>(config, status, stats, log);
    }

    // The command service of a bridge, or one that has none.
    std::shared_ptr<TallyCommands> commands_of(const std::shared_ptr<Bridge>& b) {
        // Without a bridge, a TallyCommands with an empty weak_ptr stands in, so hub and bridge
        // commands leave only their receive line.
        return b ? b->commands()
                 : std::make_shared<TallyCommands>(config, status, stats, log,
                                                   std::weak_ptr<Bridge>());
    }

    // Runs a listener on a thread of its own, as the bridge does.
    void start_listener(const std::shared_ptr<Bridge>& b = nullptr) {
        listener = std::make_shared<UDPControl>(settings(), status, log, commands_of(b));
        // The thread holds its own copies of the listener and the event, so it stays valid even
        // when the fixture is torn down first.
        auto done = listener_done;
        // Detached, so tests learn that run returned from listener_done instead of joining.
        std::thread([l = listener, done] {
            l->run();
            done->set();
        }).detach();
    }

    // Must match the listener's info line character for character, including the ellipsis and
    // middle dots.
    static constexpr const char* COMMANDS_LINE =
        "UDP commands: me=1\u2026"
        "4 \u00b7 flash \u00b7 red=5 \u00b7 green=5 \u00b7 off \u00b7 auto";

    // Both lines of a listener that has bound its socket, in order.
    bool await_listening(std::size_t times = 1) {
        // With times = 2 this waits for a second listener, as after a bridge restart.
        return await_line(*log, listening_line(), "success", times) &&
               await_line(*log, COMMANDS_LINE, "info", times);
    }

    // The hub and the disabled listener log from threads of their own: tests
    // that count the log's lines start after both lines.
    bool await_bridge_without_udp() {
        // Waiting for both lines keeps lines logged later on those threads from landing inside a
        // count.
        return await_line(*log,
                          "VideoHub server running on 127.0.0.1:" + std::to_string(videohub_port),
                          "success") &&
               await_line(*log, "UDP control disabled", "info");
    }

    std::string listening_line() const {
        return "UDP control listening on 127.0.0.1:" + std::to_string(udp_port);
    }

    void send(std::string_view bytes) {
        client.send_to(bytes, {"127.0.0.1", std::uint16_t(udp_port)});
    }
    // The sender address as the listener logs it: the client socket's own loopback port.
    std::string from() const { return "127.0.0.1:" + std::to_string(client.local().port); }

    TempDir dir;
    std::optional<ScopedHome> _home;
    std::shared_ptr<ConfigStore> config;
    std::shared_ptr<Status> status = std::make_shared<Status>();
    std::shared_ptr<AirtimeStats> stats = std::make_shared<AirtimeStats>();
    std::shared_ptr<EventLog> log;
    std::shared_ptr<UDPControl> listener;
    std::shared_ptr<OneShotEvent> listener_done = std::make_shared<OneShotEvent>();
    std::shared_ptr<Bridge> bridge;
    int udp_port = 0;
    int videohub_port = 0;
    // Bound at construction to a system-chosen port, so from() is known before anything is sent.
    net::UdpSocket client{"127.0.0.1", 0};
};

} // namespace

TEST_F(UdpFixture, DisabledLogsOnceAndOpensNothing) {
    use_config(test_config(false));
    UDPControl control(settings(), status, log, commands_of(nullptr));
    control.run();
    EXPECT_EQ(count_lines(*log, "UDP control disabled", "info"), 1u);
    // A sequence number of 1 means the disabled line is the only line logged.
    EXPECT_EQ(log->snapshot().seq, 1u);
    EXPECT_TRUE(udp_port_free(udp_port));
}

TEST_F(UdpFixture, SetUpFailuresAreOneErrorLine) {
    Config cfg = test_config(true);
    // Holding the port makes the first case fail with the system's address-in-use text.
    net::UdpSocket occupant("127.0.0.1", udp_port);
    struct Case {
        const char* key;
        nlohmann::ordered_json value;
        std::string expected_start;
    } cases[] = {
        {"udp_control_port", udp_port,
         "ERROR UDP control: " + lumivex::testing::ADDRESS_IN_USE_TEXT},
        {"udp_control_port", 70000, "ERROR UDP control: "},
        {"udp_control_bind_ip", 42, "ERROR UDP control: "},
        {"udp_control_bind_ip", "no-such-host.invalid", "ERROR UDP control: "},
    };
    for (const Case& c : cases) {
        Config one = cfg;
        one[c.key] = c.value;
        use_config(one);
        auto before = log->snapshot().seq;
        UDPControl control(settings(), status, log, commands_of(nullptr));
        control.run(); // returns at once: nothing to listen on
        auto snap = log->snapshot();
        // Each failure adds exactly one line, checked against the sequence number taken just
        // before.
        ASSERT_EQ(snap.seq, before + 1) << c.key << " " << c.value.dump();
        EXPECT_EQ(snap.entries.back().level, "error");
        // rfind with position 0 matches only at the start, so this checks a prefix.
        EXPECT_EQ(snap.entries.back().message.rfind(c.expected_start, 0), 0u)
            << snap.entries.back().message;
    }
}

TEST_F(UdpFixture, StopBeforeRunNeverListens) {
    use_config(test_config(true));
    UDPControl control(settings(), status, log, commands_of(nullptr));
    control.stop();
    // run has to notice the earlier stop and return without binding, which is why the port stays
    // free.
    control.run();
    EXPECT_EQ(count_lines(*log, listening_line()), 0u) << dump_log(*log);
    EXPECT_TRUE(udp_port_free(udp_port));
}

TEST_F(UdpFixture, DatagramsAreCountedLoggedAndHandledInOrder) {
    use_config(test_config(true));
    start_listener();
    ASSERT_TRUE(await_listening()) << dump_log(*log);
    auto entries = log->snapshot().entries;
    // Only the listening line and the commands line come before any datagram.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, listening_line());

    // Without a bridge the hub commands do nothing but the receive line.
    send("  RED 5 \n");
    ASSERT_TRUE(await_line(*log, "UDP from " + from() + ": RED 5", "udp")) << dump_log(*log);
    EXPECT_EQ(status->snapshot().last_udp, "RED 5");

    // An empty datagram is ignored but still replaces last_udp, here with an empty string.
    send("");
    ASSERT_TRUE(await_line(*log, "UDP ignored from " + from() + ": ", "warn")) << dump_log(*log);
    EXPECT_EQ(status->snapshot().last_udp, "");

    send("red\t5");
    send("red=99999999999999999999");
    // Split into two literals so the hex escape does not swallow the "f"; the 0xFF byte is logged
    // as U+FFFD.
    send("\xFF"
         "flash");
    ASSERT_TRUE(await_line(*log, "UDP ignored from " + from() + ": \uFFFDflash", "warn"))
        << dump_log(*log);
    EXPECT_EQ(count_lines(*log, "UDP ignored from " + from() + ": red\t5", "warn"), 1u);
    EXPECT_EQ(count_lines(*log, "UDP ignored from " + from() + ": red=99999999999999999999"), 1u);

    // A long datagram is read up to 2048 bytes and quoted up to 200 characters.
    send(std::string(3000, 'a'));
    // 200 characters and an ellipsis are kept of the 3000 sent.
    ASSERT_TRUE(await_line(*log, "UDP ignored from " + from() + ": " + std::string(200, 'a') + "…"))
        << dump_log(*log);
    EXPECT_EQ(status->snapshot().last_udp, std::string(200, 'a') + "…");

    // Hub and bridge commands without a bridge: the receive line and nothing else.
    send("flash");
    send("stop");
    send("Reset Stats");
    // Datagrams are handled in order, so the reset line, from the last datagram, means every
    // earlier one was handled.
    ASSERT_TRUE(await_line(*log, "Red tally statistics reset", "udp"));
    // Nine datagrams were sent, the ignored ones included: RED 5, empty, tab, overflow, 0xFF,
    // long, flash, stop, Reset Stats.
    EXPECT_EQ(status->snapshot().udp_packets, 9u);
    EXPECT_EQ(count_lines(*log, "UDP from " + from() + ": stop", "udp"), 1u);
    for (const auto& e : log->snapshot().entries) {
        EXPECT_EQ(e.message.find("Manual"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("Bridge"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("tally flash"), std::string::npos) << e.message;
    }
}

TEST_F(UdpFixture, StopFromAnotherThreadEndsTheListenerAndFreesThePort) {
    use_config(test_config(true));
    start_listener();
    ASSERT_TRUE(await_listening()) << dump_log(*log);
    listener->stop();
    // run has to return once stop is called from this thread, and the port must then be free.
    EXPECT_TRUE(listener_done->wait_for(10s));
    EXPECT_TRUE(udp_port_free(udp_port));
    for (const auto& e : log->snapshot().entries)
        EXPECT_NE(e.level, "error") << "a stop is no failure: " << e.message;
}

TEST_F(UdpFixture, AReceiveFailureEndsTheListenerWithOneErrorLine) {
    use_config(test_config(true));
    start_listener();
    ASSERT_TRUE(await_listening()) << dump_log(*log);
    auto socket = listener->socket();
    ASSERT_TRUE(socket);
    // Closing the socket under the running listener makes its next receive fail.
    socket->close(); // fails the next receive, as a broken socket would
    ASSERT_TRUE(listener_done->wait_for(10s));
    std::vector<std::string> errors;
    for (const auto& e : log->snapshot().entries)
        if (e.level == "error")
            errors.push_back(e.message);
    ASSERT_EQ(errors.size(), 1u) << dump_log(*log);
    EXPECT_EQ(errors[0].rfind("ERROR UDP control: ", 0), 0u) << errors[0];
    // The error line carries a reason after the prefix, not just the prefix.
    EXPECT_GT(errors[0].size(), std::string("ERROR UDP control: ").size());
    EXPECT_TRUE(udp_port_free(udp_port));
}

TEST_F(UdpFixture, MeAndStatisticsCommandsWithoutBridge) {
    use_config(test_config(true));
    start_listener();
    ASSERT_TRUE(await_listening()) << dump_log(*log);

    send("me=3");
    ASSERT_TRUE(await_line(*log, "M/E 1 \u2192 M/E 3, ATEM mode", "udp")) << dump_log(*log);
    // me=3 is stored as index 2, in memory and in the file on disk alike.
    EXPECT_EQ(config->record()["me_index"], 2);
    EXPECT_EQ(load_config(dir.path / "data" / "config_v5.json")["me_index"], 2);
    // The "M/E N" spelling is accepted as well and sets the active M/E shown in the status.
    send("M/E 2");
    ASSERT_TRUE(await_line(*log, "M/E 3 \u2192 M/E 2, ATEM mode", "udp")) << dump_log(*log);
    EXPECT_EQ(status->snapshot().active_me, 2);

    send("pdf");
    auto saved_line = await_prefix(*log, "Produktionsstatistik gespeichert: ");
    ASSERT_TRUE(saved_line) << dump_log(*log);
    EXPECT_EQ(saved_line->level, "udp");
    const std::string line = saved_line->message;
    // The saved path is whatever follows the prefix of the log line.
    fs::path saved = line.substr(std::string("Produktionsstatistik gespeichert: ").size());
    EXPECT_EQ(saved.parent_path(), dir.path / "Downloads");
    EXPECT_TRUE(fs::exists(saved));

    // A report that cannot be written: its own error line, and the listener goes on.
    fs::remove_all(dir.path / "Downloads");
    // A plain file named Downloads makes the report impossible to write.
    std::ofstream(dir.path / "Downloads") << "in the way";
    send("savestats");
    send("resetstats");
    // resetstats is sent after savestats, so its line shows the failed save has been handled and
    // the listener went on.
    ASSERT_TRUE(await_line(*log, "Red tally statistics reset", "udp")) << dump_log(*log);
    bool failed_line = false;
    // Keeps the level of the last matching line, which must be error.
    for (const auto& e : log->snapshot().entries)
        if (e.message.rfind("Statistik-PDF konnte nicht gespeichert werden: ", 0) == 0) {
            failed_line = e.level == "error";
        }
    EXPECT_TRUE(failed_line) << dump_log(*log);
}

TEST_F(UdpFixture, AFailingCommandIsOneErrorLineAndTheListenerGoesOn) {
    // The configuration file cannot be written: its directory's parent is a file.
    std::ofstream(dir.path / "blocker") << "x";
    // The file's directory would sit inside the regular file "blocker", so writing the
    // configuration fails.
    config = std::make_shared<ConfigStore>(dir.path / "blocker" / "data" / "config_v5.json");
    use_config(test_config(true));
    start_listener();
    ASSERT_TRUE(await_listening()) << dump_log(*log);

    auto before = log->snapshot().seq;
    // "me2" with no "=" is still read as an M/E command; its save then fails.
    send("me2");
    send("resetstats");
    ASSERT_TRUE(await_line(*log, "Red tally statistics reset", "udp")) << dump_log(*log);
    auto snap = log->snapshot();
    // Four lines: received me2, its failure, received resetstats, reset.
    ASSERT_EQ(snap.seq, before + 4) << dump_log(*log); // received, failed, received, reset
    // The failure is third from the end, between the two receive lines.
    const auto& failure = snap.entries[snap.entries.size() - 3];
    EXPECT_EQ(failure.level, "error");
    EXPECT_EQ(failure.message.rfind("UDP command failed: ", 0), 0u) << failure.message;
    EXPECT_EQ(count_lines(*log, "M/E 1 \u2192 M/E 2, ATEM mode"), 0u);
}

namespace {

// The expected log line and the status shown after one execute call.
struct ExecuteCase {
    Command command;
    std::string line; // the command's own log line; empty: none
    std::int64_t program;
    std::int64_t preview;
    bool manual_mode;
};

} // namespace

TEST_F(UdpFixture, ExecuteDrivesTheHubOfTheBridge) {
    bridge = make_bridge();
    // The bridge starts with UDP off, so execute is called directly on the test thread with no
    // listener running.
    ASSERT_TRUE(bridge->start(test_config(false))) << dump_log(*log);
    ASSERT_TRUE(await_bridge_without_udp()) << dump_log(*log);
    auto hub = lumivex::testing::hub_of(*bridge);
    ASSERT_TRUE(hub);
    UDPControl control(settings(), status, log, bridge->commands());
    // ATEM program 4 and preview 6; returning to ATEM mode brings these two back.
    hub->set_atem(4, 6);

    using K = CommandKind;
    // Manual green keeps the red that is shown (4, or the manual 5) and manual red clears green,
    // e.g. red 5 gives program 5, preview 0.
    const ExecuteCase cases[] = {
        {{K::auto_}, "Back to ATEM mode", 4, 6, false},
        {{K::green, 3}, "Manual green \u2192 camera 3", 4, 3, true},
        {{K::red, 5}, "Manual red \u2192 camera 5", 5, 0, true},
        {{K::green, 7}, "Manual green \u2192 camera 7", 5, 7, true},
        {{K::green, 0}, "Manual green OFF", 5, 0, true},
        {{K::green, 2}, "Manual green \u2192 camera 2", 5, 2, true},
        {{K::greenoff}, "Manual green OFF", 5, 0, true},
        {{K::off}, "Manual OFF", 0, 0, true},
        {{K::auto_}, "Back to ATEM mode", 4, 6, false},
        {{K::red, 99}, "Manual red \u2192 camera 99", 99, 0, true}, // out of range: stored as is
        {{K::resetstats}, "Red tally statistics reset", 99, 0, true},
    };
    for (const ExecuteCase& c : cases) {
        auto before = log->snapshot().seq;
        control.execute(c.command);
        auto snap = log->snapshot();
        // execute logs its one line before it returns, so the sequence number can be checked right
        // after the call.
        ASSERT_EQ(snap.seq, before + 1) << c.line << "\n" << dump_log(*log);
        EXPECT_EQ(snap.entries.back().message, c.line);
        EXPECT_EQ(snap.entries.back().level, "udp");
        auto shown = status->snapshot();
        EXPECT_EQ(shown.program, c.program) << c.line;
        EXPECT_EQ(shown.preview, c.preview) << c.line;
        EXPECT_EQ(shown.manual_mode, c.manual_mode) << c.line;
    }

    // A red flash with camera 99 (out of range) is refused by the hub itself.
    control.execute({K::flash});
    EXPECT_EQ(log->snapshot().entries.back().message,
              "Red tally flash not possible: no valid red tally active");
    // A 5 ms phase makes the flash finish quickly enough to wait for its end line.
    hub->flash_phase = std::chrono::milliseconds(5);
    // A red on camera 3, within range, makes the flash possible.
    control.execute({K::red, 3});
    control.execute({K::flash});
    EXPECT_TRUE(await_line(*log, "Red tally flash finished: camera 3", "udp")) << dump_log(*log);
}

// Without a switcher link the new M/E has no tally: shown at once, and pushed.
TEST_F(UdpFixture, MeCommandShowsTheNewMesTally) {
    bridge = make_bridge();
    ASSERT_TRUE(bridge->start(test_config(false)));
    ASSERT_TRUE(await_bridge_without_udp()) << dump_log(*log);
    auto hub = lumivex::testing::hub_of(*bridge);
    UDPControl control(settings(), status, log, bridge->commands());
    // The manual red has to be dropped by the M/E change, which the tally checks below confirm.
    hub->set_manual_red(5);
    hub->set_atem(4, 6);

    // Index 3 is the fourth M/E: it is logged as M/E 4 and stored as me_index 3.
    control.execute({CommandKind::me, 3});
    auto entries = log->snapshot().entries;
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].message, "M/E 1 \u2192 M/E 4, ATEM mode");
    EXPECT_EQ(entries.back().message, "M/E 4: Red \u2192 OFF | Green \u2192 OFF");
    EXPECT_EQ(config->record()["me_index"], 3);
    auto tally = hub->tally();
    EXPECT_EQ(tally.atem_program(), 0);
    EXPECT_EQ(tally.atem_preview(), 0);
    EXPECT_FALSE(tally.manual_mode());
    auto shown = status->snapshot();
    EXPECT_EQ(shown.program, 0);
    EXPECT_EQ(shown.preview, 0);
    EXPECT_FALSE(shown.manual_mode);
}

TEST_F(UdpFixture, StopCommandStopsTheBridgeFromTheListenersThread) {
    bridge = make_bridge();
    ASSERT_TRUE(bridge->start(test_config(true)));
    ASSERT_TRUE(await_listening()) << dump_log(*log);

    send("STOP");
    // STOP in capitals works as well; the bridge is stopped from the listener's own thread.
    ASSERT_TRUE(await_line(*log, "Bridge stopped", "warn")) << dump_log(*log);
    EXPECT_FALSE(status->snapshot().running);
    // Polled, because the port is freed on the listener's thread some time after the log line.
    ASSERT_TRUE(eventually([&] { return udp_port_free(udp_port); })) << "listener kept its port";

    // Later datagrams reach nobody: whoever binds the port now gets them.
    net::UdpSocket successor("127.0.0.1", udp_port);
    send("red=3");
    auto datagram = successor.receive(UDPControl::MAX_DATAGRAM, std::chrono::seconds(5));
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "red=3");
    // Still 1: the stopped listener never counted red=3, which reached the successor socket
    // instead.
    EXPECT_EQ(status->snapshot().udp_packets, 1u);
    EXPECT_EQ(count_lines(*log, "Manual red \u2192 camera 3"), 0u);
}

TEST_F(UdpFixture, StartCommandRestartsTheBridgeWithAFreshListener) {
    bridge = make_bridge();
    ASSERT_TRUE(bridge->start(test_config(true)));
    ASSERT_TRUE(await_listening()) << dump_log(*log);

    send("start");
    // A second "Bridge started" line, and one "Bridge stopped" line below, show that start is
    // carried out as a stop and then a start.
    ASSERT_TRUE(await_line(*log, "Bridge started", "success", 2)) << dump_log(*log);
    ASSERT_TRUE(await_listening(2)) << dump_log(*log);
    EXPECT_EQ(count_lines(*log, "Bridge stopped", "warn"), 1u);
    EXPECT_TRUE(status->snapshot().running);

    send("red=2");
    ASSERT_TRUE(await_line(*log, "Manual red \u2192 camera 2", "udp")) << dump_log(*log);
    // One receive line for red=2 shows that only the fresh listener is on the port.
    EXPECT_EQ(count_lines(*log, "UDP from " + from() + ": red=2", "udp"), 1u); // one listener
    EXPECT_EQ(status->snapshot().program, 2);
    // Two packets, start and red=2: the counter lives in the shared status and outlasts the
    // restart.
    EXPECT_EQ(status->snapshot().udp_packets, 2u);
}
