// What an operator (or a careless neighbour) does to the real program: M/E
// changes with units connected, partial and unusable settings, deeply nested
// requests and files, a thread that overflows its stack, and quitting with a
// page open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "config/config.h"
#include "fault_support.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::SimSwitcher;

// The switcher's next packet in the rig's session.
void switcher_sends(Rig& rig, const std::string& commands) {
    rig.switcher.send_packet(rig.session, ++rig.packet_id, commands);
}

// Like a switcher, says something every second, so that the link never takes
// it for lost (and forgets what it has seen) while a slow test goes on. It
// repeats the last packet, which the link acknowledges and does not walk again.
class KeepTalking {
public:
    explicit KeepTalking(Rig& rig)
        : _thread([&rig](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(1s);
                  if (auto id = rig.packet_id.load())
                      rig.switcher.send_packet(rig.session, id, "");
              }
          }) {}

private:
    std::jthread _thread;
};

bool unit_shows(sim::SimUnit& unit, std::int64_t pgm, std::int64_t pvw) {
    return wait_for(
        [&] {
            auto d = unit.dumps();
            return !d.empty() && d.back().pgm == pgm && d.back().pvw == pvw;
        },
        10s);
}

// The M/E change shows the new M/E as the switcher last sent it, from the
// pages and over UDP alike, to every unit; the link then goes on from there.
TEST(OperatorMeChange, ShowsTheNewMesTallyAtOnceBothWays) {
    Rig rig;
    rig.start();
    auto unit = rig.unit();
    ASSERT_TRUE(rig.tally_reaches(*unit, 3));
    KeepTalking talking(rig);
    auto seq = rig.log_seq();
    switcher_sends(rig,
                   SimSwitcher::PrvI(0, 4) + SimSwitcher::PrgI(1, 5) + SimSwitcher::PrvI(1, 6));
    ASSERT_TRUE(unit_shows(*unit, 3, 4));
    ASSERT_TRUE(rig.wait_log_since(seq, "M/E 1: Red → 3 | Green → 4", 10s));

    struct Step {
        std::function<void()> change;
        const char* command_line;
        const char* tally_line;
        std::int64_t pgm, pvw;
    };
    const Step steps[] = {
        {[&] { EXPECT_EQ(rig.post("/api/setme", "me_index=1").status, 200); },
         "M/E 1 → M/E 2 via dropdown", "M/E 2: Red → 5 | Green → 6", 5, 6},
        {[&] { send_udp(rig.udp_port, "me=1"); }, "M/E 2 → M/E 1, ATEM mode",
         "M/E 1: Red → 3 | Green → 4", 3, 4},
        {[&] { send_udp(rig.udp_port, "me2"); }, "M/E 1 → M/E 2, ATEM mode",
         "M/E 2: Red → 5 | Green → 6", 5, 6},
        {[&] { EXPECT_EQ(rig.post("/api/setme", R"({"me_index": 0})").status, 200); },
         "M/E 2 → M/E 1 via dropdown", "M/E 1: Red → 3 | Green → 4", 3, 4},
        {[&] { EXPECT_EQ(rig.post("/api/setme", "me_index=3").status, 200); },
         "M/E 1 → M/E 4 via dropdown", "M/E 4: Red → OFF | Green → OFF", 0, 0},
        {[&] { send_udp(rig.udp_port, "me=1"); }, "M/E 4 → M/E 1, ATEM mode",
         "M/E 1: Red → 3 | Green → 4", 3, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command_line);
        auto before = rig.log_seq();
        auto dumps = unit->dumps().size();
        s.change();
        ASSERT_TRUE(unit_shows(*unit, s.pgm, s.pvw));
        ASSERT_TRUE(rig.wait_log_since(before, s.tally_line, 10s));
        auto lines = rig.messages_since(before);
        auto command = std::find(lines.begin(), lines.end(), s.command_line);
        ASSERT_NE(command, lines.end());
        ASSERT_NE(command + 1, lines.end());
        EXPECT_EQ(*(command + 1), s.tally_line) << "the tally line follows the command's";
        EXPECT_EQ(rig.count_since(before, "M/E "), 2u);
        EXPECT_EQ(unit->dumps().size(), dumps + 1) << "one dump for the change";
        auto status = rig.status();
        EXPECT_EQ(status["program"], s.pgm);
        EXPECT_EQ(status["preview"], s.pvw);
    }

    // The same values again are no change; the next cut is.
    seq = rig.log_seq();
    switcher_sends(rig, SimSwitcher::PrgI(0, 3) + SimSwitcher::PrvI(0, 4));
    ASSERT_TRUE(rig.tally_reaches(*unit, 7));
    EXPECT_EQ(rig.messages_since(seq), std::vector<std::string>{"M/E 1: Red → 7 | Green → 4"});
}

// Through the real program: a started bridge, so that refusals can be seen
// to leave it running.
class OperatorSettings : public ::testing::Test {
protected:
    void SetUp() override { rig.start(); }

    json config_file() { return json::parse(read_text_file(rig.process.sandbox().config_file())); }

    Rig rig;
};

// Keys a posted record leaves out keep their values, on save and on start.
TEST_F(OperatorSettings, PartialRecordsKeepTheRest) {
    json before = config_file();
    for (const char* path : {"/api/start", "/api/save"}) {
        SCOPED_TRACE(path);
        auto seq = rig.log_seq();
        auto r = rig.post(path, "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(config_file(), before);
        // A start builds the services anew; a save that changes nothing
        // restarts none of them.
        ASSERT_TRUE(rig.wait_log_since(seq,
                                       std::string(path) == "/api/start"
                                           ? "VideoHub server running on 127.0.0.1:" +
                                                 std::to_string(rig.hub_port)
                                           : std::string("Applying changes: no service restarted"),
                                       20s));
    }
    auto r = rig.post("/api/start", R"({"send_preview": "off", "input_last": "12"})");
    EXPECT_EQ(r.body, R"({"ok":true})");
    before["send_preview"] = false;
    before["input_last"] = 12;
    EXPECT_EQ(config_file(), before);
    EXPECT_EQ(rig.status()["running"], true);
}

// Every unusable setting is refused with its key and reason, on save and on
// start alike, whether its service is on or not: nothing saved, the bridge
// still running, one log line.
TEST_F(OperatorSettings, UnusableSettingsAreRefusedByName) {
    // Well-formed, from the range set aside for test networks, on no interface.
    const json FOREIGN_ADDRESS = "198.19.254.254";
    struct Case {
        const char* key;
        json value;
        const char* reason; // a part of the message
    };
    const Case cases[] = {
        {"atem_ip", "127.0.0.1.5", "is not an IPv4 address"},
        {"atem_ip", "256.0.0.1", "is not an IPv4 address"},
        {"atem_ip", "localhost", "switcher's IPv4 address"},
        {"atem_ip", "", "is not an IPv4 address"},
        {"atem_ip", 5, "is not an IPv4 address"},
        {"atem_port", 99999, "is not a port number (1 to 65535)"},
        {"atem_port", 0, "is not a port number"},
        {"atem_port", "abc", "is not a port number"},
        {"atem_local_ip", "localhost", "is not an IPv4 address"},
        {"atem_local_ip", "127.0.0", "is not an IPv4 address"},
        {"hollyland_bind_ip", "no-such-host.invalid", "is no address of this machine"},
        {"hollyland_bind_ip", "1.2.3.4.5", "is no address of this machine"},
        {"videohub_port", -1, "is not a port number"},
        {"videohub_port", 65536, "is not a port number"},
        {"videohub_port", 1.5, "is not a port number"},
        {"videohub_port", true, "is not a port number"},
        {"udp_control_bind_ip", "300.0.0.1", "is no address of this machine"},
        // Tried with a bind, nothing sent.
        {"atem_local_ip", FOREIGN_ADDRESS, "is no address of this machine"},
        {"hollyland_bind_ip", FOREIGN_ADDRESS, "is no address of this machine"},
        {"udp_control_bind_ip", FOREIGN_ADDRESS, "is no address of this machine"},
        {"udp_control_port", "", "is not a port number"},
        {"udp_control_port", nullptr, "is not a port number"},
    };
    const std::string before = read_text_file(rig.process.sandbox().config_file());
    for (const char* path : {"/api/save", "/api/start"}) {
        for (const Case& c : cases) {
            // Wine may let a UDP socket bind an address of no interface (its
            // way of receiving broadcasts per interface); Windows does not.
            if (under_wine() && c.value == FOREIGN_ADDRESS)
                continue;
            SCOPED_TRACE(std::string(path) + " " + c.key + " " + c.value.dump());
            auto seq = rig.log_seq();
            json body = rig.config;
            body[c.key] = c.value;
            body["udp_control_enabled"] = false; // a service that is off is checked too
            auto r = rig.post(path, body.dump());
            EXPECT_EQ(r.status, 400);
            auto answer = json::parse(r.body);
            EXPECT_EQ(answer["ok"], false);
            EXPECT_EQ(answer["field"], c.key);
            const std::string error = answer["error"].get<std::string>();
            // The reason alone, for the form to put under the field's label.
            EXPECT_EQ(error, std::string(c.key) + ": " + answer["reason"].get<std::string>());
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_EQ(read_text_file(rig.process.sandbox().config_file()), before);
            // One line with the reason; the bridge neither stopped nor saved.
            auto lines = rig.messages_since(seq);
            EXPECT_EQ(std::count_if(
                          lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(error) != std::string::npos; }),
                      1);
            for (const char* never : {"Bridge stopped", "Configuration saved", "Bridge started"})
                EXPECT_EQ(std::count(lines.begin(), lines.end(), never), 0) << never;
            EXPECT_EQ(rig.status()["running"], true);
        }
    }
    // Names of this machine are taken where names are allowed.
    json body = rig.config;
    body["hollyland_bind_ip"] = "localhost";
    EXPECT_EQ(rig.post("/api/save", body.dump()).body, R"({"ok":true})");
}

// A file written by hand with an unusable value still loads; starting with it
// names the field and claims nothing.
TEST(OperatorSettingsFile, AnUnusableFileValueRefusesTheStart) {
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) {
        fs::create_directories(sandbox.config_file().parent_path());
        std::ofstream(sandbox.config_file())
            << R"({"atem_ip": "switcher.local", "hollyland_bind_ip": "127.0.0.1",
                   "udp_control_enabled": false, "videohub_port": )"
            << free_port(SOCK_STREAM) << "}";
    };
    LumivexProcess process(std::move(options));
    int port = process.wait_for_port();
    EXPECT_EQ(get_json(port, "/api/config")["config"]["atem_ip"], "switcher.local");
    auto seq = log_seq(port);
    auto r = post(port, "/api/start", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["field"], "atem_ip");
    auto logs = get_json(port, "/api/logs");
    EXPECT_EQ(logs["seq"], seq + 1);
    EXPECT_EQ(
        logs["logs"].back()["message"].get<std::string>().rfind("Bridge not started: atem_ip: ", 0),
        0u);
    EXPECT_EQ(logs["logs"].back()["level"], "error");
    EXPECT_EQ(get_json(port, "/api/status")["running"], false);
}

std::string nested(std::size_t depth) {
    return R"({"x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Nesting beyond 64 levels is refused, in a body and in the file, and never
// ends the process.
TEST(OperatorNesting, DeepBodiesAreRefusedAndDeepFilesGiveTheDefaults) {
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) {
        fs::create_directories(sandbox.config_file().parent_path());
        std::string deep = nested(100000);
        deep.insert(1, R"("atem_ip": "127.0.0.9", )");
        std::ofstream(sandbox.config_file()) << deep;
    };
    LumivexProcess process(std::move(options));
    int port = process.wait_for_port();
    EXPECT_EQ(get_json(port, "/api/config")["config"]["atem_ip"], DEFAULT_CONFIG["atem_ip"]);

    for (const std::string& body : {nested(100000), nested(65), "x=" + std::string(65, '[')}) {
        for (const char* path : {"/api/save", "/api/start", "/api/setme"}) {
            SCOPED_TRACE(std::string(path) + " " + body.substr(0, 10));
            auto r = post(port, path, body);
            EXPECT_EQ(r.status, 400) << r.body;
        }
    }
    // 64 levels are a record like any other.
    EXPECT_EQ(post(port, "/api/save", nested(64)).body, R"({"ok":true})");
    EXPECT_EQ(get_json(port, "/api/status")["running"], false);
    EXPECT_TRUE(process.running());
}

// A stack overflow on a thread other than the main one leaves the crash log.
TEST(OperatorCrash, AThreadsStackOverflowLeavesTheCrashLog) {
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers report stack overflows themselves";
    if (under_wine())
        GTEST_SKIP() << "Wine does not keep the stack that SetThreadStackGuarantee asks for: it "
                        "cannot raise the overflow on the exhausted stack and the program hangs";
    ProcessOptions options;
    options.env["LUMIVEX_CRASH_TEST"] = "stack-overflow:Web request";
    options.prepare = [](Sandbox& sandbox) { fs::create_directories(sandbox.home / "Desktop"); };
    LumivexProcess process(std::move(options));
    int port = process.wait_for_port();
    try {
        http_request(port, "GET", "/api/status", {}, {}, 5s); // never answered
    } catch (const std::exception&) {
        // the connection ends with the process
    }
    ASSERT_EQ(process.wait_exit(), 1);
    std::string log = read_text_file(process.sandbox().crash_log());
    EXPECT_EQ(log.rfind("Fatal signal", 0), 0u) << log.substr(0, 400);
    EXPECT_NE(log.find("\nSIGSEGV: "), std::string::npos) << log.substr(log.size() - 400);
}

// An open page sees the bridge stop before the program ends.
TEST(OperatorQuit, OpenStreamsGetTheLastLinesBeforeTheProgramEnds) {
    Rig rig;
    rig.start();
    int fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Reads until `done` holds or the connection ends; false when it ended.
    std::string events;
    auto read_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return false;
            if (n > 0)
                events.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    // The stream sends an event within a second of opening.
    ASSERT_TRUE(read_until([&] { return events.find("data: ") != std::string::npos; }));
    events.clear();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.post("/api/quit").body, R"({"ok":true})");
    EXPECT_FALSE(read_until([] { return false; })) << "the stream ends with the program";
    ::close(fd);
    EXPECT_NE(events.find("Bridge stopped"), std::string::npos) << events.substr(0, 2000);
    ASSERT_EQ(rig.process.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

} // namespace
} // namespace lumivex::testing
