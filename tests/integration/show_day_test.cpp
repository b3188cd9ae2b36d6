// What an operator sees of airtime and saves during a show, through the real
// program: airtime that stops with the bridge and with a lost switcher, and
// saves that keep the units connected unless their port changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "fault_support.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::SimSwitcher;

json stats_of(Rig& rig, const std::string& cam) {
    return rig.get("/api/stats")["stats"].value(cam, json::object());
}

// The durations ("HH:MM:SS") a saved report shows, read back with poppler.
std::multiset<std::string> report_durations(Rig& rig) {
    auto saved = json::parse(rig.post("/api/stats/save").body);
    if (!saved.value("ok", false))
        throw std::runtime_error("report not saved: " + saved.dump());
    const fs::path pdf = rig.process.sandbox().host_path(saved["path"].get<std::string>());
    const std::string command = "pdftotext -layout '" + pdf.string() + "' -";
    std::string text;
#if defined(_WIN32)
    FILE* pipe = ::_popen(command.c_str(), "r");
#else
    FILE* pipe = ::popen(command.c_str(), "r");
#endif
    if (pipe) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
#if defined(_WIN32)
        ::_pclose(pipe);
#else
        ::pclose(pipe);
#endif
    }
    std::multiset<std::string> durations;
    // "Kamera 3: 00:00:01 (100.0 %)": the airtime lines, not the time stamp.
    const std::regex airtime(R"(Kamera \S+: (\d\d:\d\d:\d\d))");
    for (std::sregex_iterator it(text.begin(), text.end(), airtime), end; it != end; ++it)
        durations.insert((*it)[0].str());
    return durations;
}

TEST(ShowDay, AirtimeStopsWithTheBridgeAndWithALostSwitcher) {
    if (under_wine())
        GTEST_SKIP() << "poppler reads the report on the host; the airtime rules are the same";
    Rig rig;
    rig.start();
    auto unit = rig.unit();
    ASSERT_TRUE(rig.tally_reaches(*unit, 3));
    std::this_thread::sleep_for(1200ms); // airtime to measure

    // Stopped: nothing is on air, and nothing grows.
    ASSERT_EQ(rig.post("/api/stop").status, 200);
    const json stopped = stats_of(rig, "3");
    ASSERT_GE(stopped["total_live"].get<double>(), 1.0) << stopped;
    EXPECT_FALSE(stopped["active"].get<bool>());
    const auto report = report_durations(rig);
    ASSERT_FALSE(report.empty());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(stats_of(rig, "3")["total_live"], stopped["total_live"]);
    EXPECT_EQ(report_durations(rig), report) << "the report's figures stand still too";

    // Running again: the next state dump starts the camera again.
    rig.start();
    ASSERT_TRUE(rig.tally_reaches(*unit, 3));
    ASSERT_TRUE(wait_for([&] { return stats_of(rig, "3")["active"] == true; }, 10s));
    // The switcher falls silent: after 5 s the link counts it lost, and the
    // camera's airtime ends at its last datagram.
    const auto silent_from = std::chrono::steady_clock::now();
    const auto seq = rig.log_seq();
    ASSERT_TRUE(rig.wait_log_since(seq, "ATEM connection lost", 15s));
    const double lost_at_total = stats_of(rig, "3")["total_live"].get<double>();
    EXPECT_FALSE(stats_of(rig, "3")["active"].get<bool>());
    const double silence =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - silent_from).count();
    EXPECT_LT(lost_at_total, stopped["total_live"].get<double>() + silence - 3.0)
        << "the seconds of silence are not airtime";
    // (The switcher still answers greetings, so the link may already count it
    // heard again; without its state nothing is on air.)
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(stats_of(rig, "3")["total_live"].get<double>(), lost_at_total);

    // The switcher answers the greeting again and sends its state: on air again.
    ASSERT_TRUE(rig.tally_reaches(*unit, 3, 20s));
    ASSERT_TRUE(wait_for([&] { return stats_of(rig, "3")["active"] == true; }, 10s));
}

TEST(ShowDay, SavesKeepTheUnitsUnlessTheirPortChanges) {
    Rig rig;
    rig.start();
    auto unit = rig.unit();
    ASSERT_TRUE(rig.tally_reaches(*unit, 4));

    auto seq = rig.log_seq();
    json changed = rig.config;
    changed["overlay_font_size"] = 72;
    ASSERT_EQ(rig.post("/api/save", changed.dump()).status, 200);
    EXPECT_TRUE(rig.wait_log_since(seq, "Applying changes: no service restarted", 10s));
    EXPECT_FALSE(unit->wait_closed(1500ms)) << "the unit stays connected";
    EXPECT_EQ(rig.count_since(seq, "Bridge stopped"), 0u);
    EXPECT_EQ(rig.count_since(seq, "Hollyland disconnected"), 0u);

    // A new port for the units: their server restarts there, with the tally.
    seq = rig.log_seq();
    const int port = free_port(SOCK_STREAM);
    changed["videohub_port"] = port;
    ASSERT_EQ(rig.post("/api/save", changed.dump()).status, 200);
    EXPECT_TRUE(rig.wait_log_since(seq, "Applying changes: restarting Videohub server", 10s));
    EXPECT_TRUE(unit->wait_closed(10s));
    sim::SimUnit moved("127.0.0.1", port);
    ASSERT_TRUE(moved.wait_dumps(1, 10s));
    EXPECT_EQ(moved.dumps().back().pgm, 4);
    EXPECT_EQ(rig.status()["running"], true);
}

} // namespace
} // namespace lumivex::testing
