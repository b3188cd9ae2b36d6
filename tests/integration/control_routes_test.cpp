// The control routes against the real program: each test gets a fresh one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "web_test_support.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

// A fixture for each test, so each test gets its own program: the process member is built before
// SetUp runs, and the helpers below all talk to that process through port.
class ControlRoutesTest : public ::testing::Test {
protected:
    // port stays 0 until the program's web port is known. Every helper needs port, so none of them
    // may be called before SetUp has run.
    void SetUp() override { port = process.wait_for_port(); }

    // The file is read and parsed again on each call, so a test always sees what the program last
    // wrote. json::parse throws if the text is not JSON.
    json config_file() { return json::parse(read_text_file(process.sandbox().config_file())); }
    json status() { return get_json(port, "/api/status"); }
    // The checks are non-fatal EXPECTs, so a failing route still hands back its body, and the
    // caller's own comparison reports the failure as well.
    std::string answer(const std::string& path, const std::string& body = {}) {
        auto r = post(port, path, body);
        EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
        return r.body;
    }
    // A configuration that reaches nothing outside this machine.
    json local_config() {
        // A free port is asked for on each call, so two calls can give different videohub ports.
        // StartAnswersFalseWhenTheVideohubPortIsTaken reads the port back from the same record so
        // that it can hold it.
        return json{{"atem_enabled", false},
                    {"atem_ip", "127.0.0.1"},
                    {"atem_local_ip", "127.0.0.1"},
                    {"hollyland_bind_ip", "127.0.0.1"},
                    {"videohub_port", free_tcp_port()},
                    {"send_preview", true},
                    {"udp_control_enabled", false}};
    }

    LumivexProcess process;
    int port = 0;
};

// Without a running bridge, the manual routes answer ok but add no log line, so the sequence stays
// the same. The flash routes, in contrast, log warnings.
TEST_F(ControlRoutesTest, WithoutAHubFlashesWarnAndManualRoutesDoNothing) {
    auto seq = log_seq(port);
    for (const char* path :
         {"/api/manual/red", "/api/manual/green", "/api/manual/off", "/api/manual/auto"})
        EXPECT_EQ(answer(path, R"({"cam": 3})"), R"({"ok":true})");
    EXPECT_EQ(log_seq(port), seq);

    EXPECT_EQ(answer("/api/flash"), R"({"ok":true})");
    EXPECT_EQ(answer("/api/flashgreen"), R"({"ok":true})");
    auto logs = get_json(port, "/api/logs")["logs"];
    ASSERT_GE(logs.size(), 2u);
    // The time is copied from the actual entry, so the comparison checks the message and level and
    // that the entry has no other keys.
    EXPECT_EQ(logs[logs.size() - 2],
              (json{{"time", logs[logs.size() - 2]["time"]},
                    {"message", "Red tally flash not possible: bridge not running"},
                    {"level", "warn"}}));
    EXPECT_EQ(logs.back()["message"], "Green tally flash not possible: bridge not running");
    // program is still 0: the manual red posted before had no hub to act on.
    EXPECT_EQ(status()["program"], 0);
}

// A posted record changes the keys it carries; every other key, extra ones
// from the file included, keeps its value.
TEST_F(ControlRoutesTest, SaveLaysThePostedKeysOverTheConfiguration) {
    // me_index is set to 2 first, so the check at 167 shows that a later save keeps it rather than
    // resetting it.
    ASSERT_EQ(answer("/api/setme", "me_index=2"), R"({"ok":true,"me_index":2})");
    EXPECT_EQ(answer("/api/save", R"({"atem_ip": "127.0.0.5", "name": "Grün"})"), R"({"ok":true})");
    auto saved = config_file();
    EXPECT_EQ(saved["atem_ip"], "127.0.0.5");
    EXPECT_EQ(saved["me_index"], 2); // kept, not reset to its default
    EXPECT_EQ(saved["videohub_port"], 9990);
    EXPECT_EQ(saved["name"], "Grün");
    auto r = http_get(port, "/api/config");
    EXPECT_NE(r.body.find("\"name\":\"Grün\""), std::string::npos); // raw UTF-8
    // "ü" is two bytes in UTF-8, so a length counted in characters would fall one short of the
    // body's size.
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    EXPECT_TRUE(has_message(log_messages(port), "Configuration saved"));

    struct Case {
        const char* body;
        const char* key;
        json value;
    };
    // Each case runs on the file left by the case before it. In the last case, me_index 9 is saved
    // as 3, clamped as setme clamps it.
    const Case cases[] = {
        {"{}", "atem_ip", "127.0.0.5"},
        {"hello", "name", "Grün"}, // no JSON and no form pair: an empty record
        {R"({"send_preview": "on"})", "send_preview", true}, // a carried key is normalised
        {"input_last=12", "input_last", 12},
        {R"({"me_index": 9})", "me_index", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        json before = config_file();
        EXPECT_EQ(answer("/api/save", c.body), R"({"ok":true})");
        json after = config_file();
        EXPECT_EQ(after[c.key], c.value);
        // The expected value is written into before, so the whole-object comparison then checks
        // that no other key moved.
        before[c.key] = c.value;
        EXPECT_EQ(after, before) << "only the posted key changes";
    }

    // A whole record replaces every known key, as before; the extra key stays.
    json whole = json::parse(read_text_file(process.sandbox().config_file()));
    // name is left out of the posted record, yet the check at 203 expects it to survive in the
    // file.
    whole.erase("name");
    whole["atem_ip"] = "127.0.0.9";
    EXPECT_EQ(answer("/api/save", whole.dump()), R"({"ok":true})");
    EXPECT_EQ(config_file()["atem_ip"], "127.0.0.9");
    EXPECT_EQ(config_file()["name"], "Grün");
}

TEST_F(ControlRoutesTest, SetMeClampsSavesAndLogs) {
    struct Case {
        std::string body;
        int expected;
        std::string line;
    };
    // The cases run in order, and each log line starts from the M/E set by the case before it.
    // Index n is shown as M/E n+1. For example, after 2 (M/E 3), 9 clamps to 3, giving "M/E 3 →
    // M/E 4". A JSON 1.9 is accepted as 1, while a form value of 1.5 is refused in
    // UnusableRequestsAreRefusedAndChangeNothing.
    const Case cases[] = {
        {"me_index=2", 2, "M/E 1 → M/E 3 via dropdown"},
        {R"({"me_index": 9})", 3, "M/E 3 → M/E 4 via dropdown"},
        {R"({"me_index": -1})", 0, "M/E 4 → M/E 1 via dropdown"},
        {R"({"me_index": 1.9})", 1, "M/E 1 → M/E 2 via dropdown"},
        {R"({"me_index": " +2 "})", 2, "M/E 2 → M/E 3 via dropdown"},
        {R"({"me_index": true})", 1, "M/E 3 → M/E 2 via dropdown"},
        {"", 1, "M/E 2 → M/E 2 via dropdown"}, // absent: the current M/E, saved again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(answer("/api/setme", c.body),
                  R"({"ok":true,"me_index":)" + std::to_string(c.expected) + "}");
        EXPECT_EQ(config_file()["me_index"], c.expected);
        auto logs = get_json(port, "/api/logs")["logs"];
        EXPECT_EQ(logs.back()["message"], c.line);
        EXPECT_EQ(logs.back()["level"], "success");
    }
}

TEST_F(ControlRoutesTest, ManualRoutesActOnTheHubAlsoAfterAStop) {
    // The saved hollyland_bind_ip shows that start also writes the posted configuration to the
    // file.
    ASSERT_EQ(answer("/api/start", local_config().dump()), R"({"ok":true})");
    EXPECT_EQ(config_file()["hollyland_bind_ip"], "127.0.0.1");
    EXPECT_EQ(status()["running"], true);

    struct Case {
        std::string path, body, line;
        int program, preview;
        bool manual;
    };
    // green with cam 0 turns preview off, off clears both outputs, and auto leaves manual mode
    // with program at 0.
    const Case cases[] = {
        {"/api/manual/red", R"({"cam": 5})", "Manual red → camera 5", 5, 0, true},
        {"/api/manual/green", "cam=3", "Manual green → camera 3", 5, 3, true},
        {"/api/manual/green", R"({"cam": 0})", "Manual green OFF", 5, 0, true},
        {"/api/manual/off", "", "Manual OFF", 0, 0, true},
        {"/api/manual/red", "cam=2", "Manual red → camera 2", 2, 0, true},
        {"/api/manual/auto", "", "Back to ATEM mode", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        EXPECT_EQ(answer(c.path, c.body), R"({"ok":true})");
        EXPECT_TRUE(has_message(log_messages(port), c.line));
        auto s = status();
        EXPECT_EQ(s["program"], c.program);
        EXPECT_EQ(s["preview"], c.preview);
        EXPECT_EQ(s["manual_mode"], c.manual);
    }

    // setme returns the hub to automatic mode with both outputs off.
    ASSERT_EQ(answer("/api/manual/red", "cam=4"), R"({"ok":true})");
    // With no body, setme keeps the current M/E, which is 0 in a fresh program, and still leaves
    // manual mode.
    EXPECT_EQ(answer("/api/setme"), R"({"ok":true,"me_index":0})");
    EXPECT_EQ(status()["manual_mode"], false);
    EXPECT_EQ(status()["program"], 0);

    EXPECT_EQ(answer("/api/stop"), R"({"ok":true})");
    EXPECT_EQ(status()["running"], false);
    // After stop, the manual routes still act: program follows to 7.
    EXPECT_EQ(answer("/api/manual/red", "cam=7"), R"({"ok":true})");
    EXPECT_EQ(get_json(port, "/api/logs")["logs"].back()["message"], "Manual red → camera 7");
    EXPECT_EQ(status()["program"], 7);
}

TEST_F(ControlRoutesTest, StartAnswersFalseWhenTheVideohubPortIsTaken) {
    auto cfg = local_config();
    // The holder keeps the port bound for its scope, so the program cannot bind it: start answers
    // false and running stays false.
    PortHolder holder(cfg["videohub_port"].get<int>());
    EXPECT_EQ(answer("/api/start", cfg.dump()), R"({"ok":false})");
    EXPECT_EQ(status()["running"], false);
}

TEST_F(ControlRoutesTest, StatsReportIsSavedOrItsFailureReported) {
    auto r = json::parse(answer("/api/stats/save"));
    ASSERT_EQ(r.begin().key(), "ok");
    ASSERT_EQ(r["ok"], true) << r;
    const std::string named = r["path"].get<std::string>();
    // The answer names the file in the program's own terms. host_path maps that name to the test's
    // file system, where the file must sit in the sandbox home's Downloads and start with the PDF
    // signature.
    fs::path path = process.sandbox().host_path(named);
    EXPECT_EQ(path.parent_path(), process.sandbox().home / "Downloads");
    EXPECT_EQ(read_text_file(path).substr(0, 5), "%PDF-");
    EXPECT_EQ(log_messages(port).back(), "Produktionsstatistik gespeichert: " + named);

    // Downloads is a file now: no report can be written there.
    fs::remove_all(process.sandbox().home / "Downloads");
    { std::ofstream(process.sandbox().home / "Downloads") << "x"; }
    // Downloads is now a plain file, so save answers ok false. The error log line repeats the
    // answer's error string word for word.
    r = json::parse(answer("/api/stats/save"));
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string());
    auto logs = get_json(port, "/api/logs")["logs"];
    EXPECT_EQ(logs.back()["message"],
              "Statistik-PDF konnte nicht gespeichert werden: " + r["error"].get<std::string>());
    EXPECT_EQ(logs.back()["level"], "error");

    EXPECT_EQ(answer("/api/resetstats"), R"({"ok":true})");
    EXPECT_EQ(log_messages(port).back(), "Red tally statistics reset");
}

// me_index is set first so that the configuration file exists. Every refused request below must
// leave that file and the log sequence unchanged.
TEST_F(ControlRoutesTest, UnusableRequestsAreRefusedAndChangeNothing) {
    ASSERT_EQ(answer("/api/setme", "me_index=1"), R"({"ok":true,"me_index":1})");
    std::string before = read_text_file(process.sandbox().config_file());
    auto seq = log_seq(port);

    struct Case {
        const char* path;
        std::string body;
    };
    // The cases cover invalid UTF-8 on any route, JSON that is not a record, me_index values that
    // are not whole numbers or are out of range (1.5, 1e300, a 20-digit number), and cam values
    // that are not numbers.
    const Case cases[] = {
        {"/api/save", "atem_ip=\xFF"}, // not UTF-8
        {"/api/stop", "\xC3("},        // not UTF-8, whatever the route
        {"/api/save", "[1, 2]"},       // JSON but no record
        {"/api/start", "5"},
        {"/api/setme", "null"},
        {"/api/setme", R"({"me_index": "abc"})"},
        {"/api/setme", "me_index=1.5"},
        {"/api/setme", R"({"me_index": null})"},
        {"/api/setme", R"({"me_index": 1e300})"},
        {"/api/setme", R"({"me_index": 99999999999999999999})"},
        {"/api/manual/red", R"({"cam": "x"})"},
        {"/api/manual/green", R"({"cam": [1]})"},
        {"/api/manual/red", "[]"},
    };
    for (const auto& c : cases) {
        auto r = post(port, c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    }
    // A length that is not a number is refused before anything is read.
    for (const char* length : {"abc", "-1", "1x", "99999999999999999999999"}) {
        // The request carries no body at all. The 20-digit length overflows any 64-bit count, yet
        // the answer must still be a 400 status.
        std::string raw = raw_exchange(port, std::string("POST /api/stop HTTP/1.0\r\n") +
                                                 "Content-Length: " + length + "\r\n\r\n");
        EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400") << length;
    }
    // Garbage that is no HTTP at all.
    raw_exchange(port, "\x01\x02 nonsense\r\n\r\n");

    // The final checks also show that the garbage exchange left the server answering. An unknown
    // route gets 404, not 400.
    EXPECT_EQ(read_text_file(process.sandbox().config_file()), before);
    EXPECT_EQ(log_seq(port), seq);
    EXPECT_EQ(http_get(port, "/api/status").status, 200);
    EXPECT_EQ(post(port, "/api/nothing", "cam=1").status, 404);
}

TEST_F(ControlRoutesTest, ForeignOriginsCannotPost) {
    auto seq = log_seq(port);
    const std::string foreign[] = {"http://evil.example", "null",
                                   "https://127.0.0.1:" + std::to_string(port),
                                   "http://127.0.0.1:1"};
    for (const auto& origin : foreign) {
        EXPECT_EQ(post(port, "/api/stop", {}, {{"Origin", origin}}).status, 403) << origin;
    }
    EXPECT_EQ(log_seq(port), seq);
    const std::string own[] = {"http://127.0.0.1:" + std::to_string(port),
                               "http://localhost:" + std::to_string(port)};
    for (const auto& origin : own)
        EXPECT_EQ(post(port, "/api/stop", {}, {{"Origin", origin}}).status, 200) << origin;
    // Reading is left to the browser's own rules.
    EXPECT_EQ(
        http_request(port, "GET", "/api/status", {}, {{"Origin", "http://evil.example"}}).status,
        200);
}

// Stream a reads one event first, so it is live when quit arrives; b is never read. The process
// must still exit with 0, and no sooner than 300 ms after the answer.
TEST_F(ControlRoutesTest, QuitAnswersThenEndsTheProcessEvenWithStreamsOpen) {
    EventStream a(port), b(port);
    ASSERT_TRUE(a.next());
    auto r = post(port, "/api/quit");
    auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(r.body, R"({"ok":true})");
    // With a timeout, wait_exit returns an optional, which is empty if the process is still
    // running after 10 s.
    auto status = process.wait_exit(std::chrono::seconds(10));
    auto elapsed = std::chrono::steady_clock::now() - answered;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

} // namespace
} // namespace lumivex::testing
