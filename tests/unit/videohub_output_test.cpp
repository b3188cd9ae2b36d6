// The Videohub output and its server, with real units over 127.0.0.1: the dump's bytes,
// pings, units that come, go or stop reading, and the server's set-up.
#include <thread>

#include <gtest/gtest.h>

#include "outputs/videohub/videohub_output.h"
#include "sim_unit.h"
#include "tally_fixture.h"
#include "test_env.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimUnit;

namespace {

struct HubTest : TallyFixture {
    std::shared_ptr<TestHub> hub;

    // Builds a hub on a free port and runs its accept loop as the bridge does.
    void start_hub() {
        hub = make_hub();
        std::thread([h = hub] { h->start(); }).detach();
        ASSERT_TRUE(hub->bound.wait_for(2s));
        ASSERT_FALSE(hub->bind_error());
        ASSERT_GT(hub->listening_port(), 0);
    }

    std::unique_ptr<SimUnit> connect(SimUnit::Options options = {}) {
        auto unit = std::make_unique<SimUnit>("127.0.0.1", hub->listening_port(), options);
        EXPECT_TRUE(unit->wait_dumps(1, 2s));
        return unit;
    }

    static std::string who(const SimUnit& unit) {
        return "127.0.0.1:" + std::to_string(unit.local().port);
    }

    void TearDown() override {
        if (hub)
            hub->stop();
        TallyFixture::TearDown();
    }
};

std::string expected_dump(int top, int pgm, int pvw) {
    std::string s = "PROTOCOL PREAMBLE:\nVersion: 2.3\n\nVIDEOHUB DEVICE:\nDevice present: true\n"
                    "Model name: KELVARO Lumivex\nVideo inputs: " +
                    std::to_string(top + 1) +
                    "\nVideo outputs: 2\nVideo processing units: 0\n"
                    "Video monitoring outputs: 0\nSerial ports: 0\n\nVIDEO INPUT LABELS:\n0 NONE\n";
    for (int i = 1; i <= top; ++i)
        s += std::to_string(i) + " CAM " + std::to_string(i) + "\n";
    s += "\nVIDEO OUTPUT LABELS:\n0 PGM\n1 PVW\n\nVIDEO OUTPUT ROUTING:\n0 " + std::to_string(pgm) +
         "\n1 " + std::to_string(pvw) + "\n\nEND PRELUDE:\n";
    return s;
}

} // namespace

TEST_F(HubTest, StatusDumpBytes) {
    // Routing is tested in tally_model_test; here the bytes the units get.
    struct Case {
        const char* name;
        std::int64_t first, last, offset;
        bool send_preview;
        std::int64_t red, green;
        int top, pgm, pvw;
    };
    const Case cases[] = {
        {"defaults", 1, 16, 0, false, 3, 5, 16, 3, 0},
        {"send_preview", 1, 16, 0, true, 3, 5, 16, 3, 5},
        {"offset shifts past the range", 1, 16, 4, false, 16, 0, 20, 20, 0},
        {"offset below one", 1, 16, -5, true, 3, 9, 16, 0, 4},
        {"out of range", 1, 16, 0, true, 50, 0, 16, 0, 0},
        {"narrow range", 5, 8, 0, true, 4, 8, 8, 0, 8},
        {"nothing yet", 1, 3, 0, false, 0, 0, 3, 0, 0},
        // Runaway configurations stay bounded and never overflow.
        {"huge range", 1, INT64_MAX, 0, true, 12000, 7, 9999, 0, 7},
        {"huge offset", 1, 16, INT64_MAX, true, 3, 0, 16, 0, 0},
        {"offset past the router", 1, 16, 9990, true, 9, 10, 9999, 9999, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](Config& cfg) {
            cfg["input_first"] = c.first;
            cfg["input_last"] = c.last;
            cfg["input_offset"] = c.offset;
            cfg["send_preview"] = c.send_preview;
        });
        hub = make_hub();
        hub->set_atem(c.red, c.green);
        EXPECT_EQ(hub->payload(), expected_dump(c.top, c.pgm, c.pvw));
    }
    hub.reset();
}

TEST_F(HubTest, UnitGetsFirstDumpAndPingsAreAnsweredExactly) {
    start_hub();
    EXPECT_TRUE(wait_line("VideoHub server running on 127.0.0.1:" +
                          std::to_string(config->settings()->videohub_port)));
    hub->set_atem(3, 5);
    auto unit = connect();
    EXPECT_TRUE(wait_line("Hollyland connected: " + who(*unit)));
    EXPECT_EQ(unit->dumps()[0].text, hub->payload());
    EXPECT_EQ(unit->dumps()[0].pgm, 3);
    EXPECT_EQ(status->snapshot().hollyland_clients, 1);
    EXPECT_EQ(status->snapshot().hollyland_packets, 0u); // the first dump is not counted

    // Lower case with CR LF: exactly "ACK:\n\n" and nothing else.
    unit->send("ping:\r\n\r\n");
    ASSERT_TRUE(unit->wait_acks(1, 2s));
    EXPECT_TRUE(wait_line("Hollyland PING → ACK"));

    // White space alone: no answer, no line. Then a routing request: logged only.
    unit->send(" \r\n\t\n");
    unit->send("VIDEO OUTPUT ROUTING:\n0 7\n\n");
    EXPECT_TRUE(wait_line("Hollyland → bridge: VIDEO OUTPUT ROUTING:\n0 7"));

    // Several lines with a ping among them: one answer, only the ping line.
    unit->send("VIDEOHUB DEVICE:\nPING:\nfoo\n\n");
    ASSERT_TRUE(unit->wait_acks(2, 2s));
    EXPECT_TRUE(wait_line("Hollyland PING → ACK", 2s, 2));

    hub->broadcast();
    ASSERT_TRUE(unit->wait_dumps(2, 2s));
    EXPECT_EQ(unit->dumps()[1].pgm, 3); // the routing request changed nothing
    EXPECT_EQ(unit->acks(), 2u);
    EXPECT_EQ(unit->unexpected(), "");
    std::size_t hub_lines = 0;
    for (auto& m : messages())
        hub_lines += m.starts_with("Hollyland → bridge");
    EXPECT_EQ(hub_lines, 1u);
}

TEST_F(HubTest, UndecodableBytesAreLoggedWithReplacementCharacters) {
    start_hub();
    auto unit = connect();
    unit->send("hi \xff\xfe there\n");
    EXPECT_TRUE(wait_line("Hollyland → bridge: hi \xEF\xBF\xBD\xEF\xBF\xBD there"));
}

TEST_F(HubTest, BroadcastWithoutUnitsCountsNothing) {
    start_hub();
    hub->broadcast();
    auto s = status->snapshot();
    EXPECT_EQ(s.hollyland_packets, 0u);
    EXPECT_EQ(s.hollyland_clients, 0);
}

TEST_F(HubTest, UnitThatStopsReadingIsDroppedWhileOthersGetEveryCut) {
    configure([](Config& cfg) { cfg["input_last"] = 400; }); // dumps of ~4 KB fill buffers fast
    start_hub();
    auto good = connect();
    auto slow = connect({.receive_buffer = 2048});
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.hollyland_clients == 2; }));
    slow->stop_reading();

    // Cut until the slow unit's writer gives up on it; the good unit shows
    // each cut meanwhile.
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (status->snapshot().hollyland_clients == 2 &&
           std::chrono::steady_clock::now() < deadline) {
        const std::int64_t cam = 1 + sent % 16;
        hub->set_manual_red(cam);
        ++sent;
        ASSERT_TRUE(good->wait_until(
            [&] { return good->last_dump() && good->last_dump()->pgm == cam; }, 2s))
            << "cut " << sent << " did not reach the good unit";
    }
    EXPECT_EQ(status->snapshot().hollyland_clients, 1) << "the slow unit was never dropped";
    EXPECT_TRUE(wait_line("Hollyland disconnected: " + who(*slow)));
    EXPECT_FALSE(good->closed());
    // The slow unit's unsent dumps are not counted.
    EXPECT_LT(status->snapshot().hollyland_packets, 2u * static_cast<unsigned>(sent));
}

// Connections that never read (anything on the network can open them) hold
// up their own writers only: the good units get every cut at once while the
// stalled ones fill their buffers and are dropped after their 1 s.
TEST_F(HubTest, StalledConnectionsNeverHoldUpTheGoodUnits) {
    // Dumps of ~130 KB, so that the stalled connections' buffers fill after a
    // few cuts even on loopback, where the kernel gives them megabytes.
    configure([](Config& cfg) { cfg["input_last"] = 9999; });
    start_hub();
    for (int stalled : {3, 20}) {
        SCOPED_TRACE(std::to_string(stalled) + " stalled connections");
        SimUnit::Options counting_only;
        counting_only.keep_dumps = false;
        std::vector<std::unique_ptr<SimUnit>> good;
        for (int i = 0; i < 3; ++i)
            good.push_back(connect(counting_only));
        std::vector<std::unique_ptr<net::TcpStream>> never_read;
        for (int i = 0; i < stalled; ++i)
            never_read.push_back(
                net::connect_tcp("127.0.0.1", hub->listening_port(), 2000ms, 1024));
        const auto good_count = static_cast<std::int64_t>(good.size());
        ASSERT_TRUE(wait_status(
            [&](const StatusSnapshot& s) { return s.hollyland_clients == good_count + stalled; },
            5s));

        // Cut at a switcher's pace until every stalled connection is dropped.
        auto slowest = std::chrono::steady_clock::duration::zero();
        int cuts = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (status->snapshot().hollyland_clients > good_count &&
               std::chrono::steady_clock::now() < deadline) {
            const std::int64_t cam = 1 + cuts++ % 16;
            const auto t0 = std::chrono::steady_clock::now();
            hub->set_atem(cam, std::nullopt);
            for (auto& unit : good)
                ASSERT_TRUE(unit->wait_until(
                    [&] { return unit->last_dump() && unit->last_dump()->pgm == cam; }, 5s));
            slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(status->snapshot().hollyland_clients, good_count)
            << "stalled connections were not dropped";
        // A broadcast that waited on a stalled connection would take its 1 s time-out.
        EXPECT_LT(slowest, 1s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms for the slowest of " << cuts << " cuts";
        for (auto& unit : good)
            EXPECT_FALSE(unit->closed());
    }
}

// A unit's writer sends the newest dump it has: some dumps may be skipped
// when they come faster than the unit reads, but those it gets are whole and
// in order, its first dump comes before them, and the last one always arrives.
TEST_F(HubTest, EachUnitGetsItsDumpsWholeInOrderEndingWithTheLast) {
    configure([](Config& cfg) { cfg["input_last"] = 3000; });
    start_hub();
    std::vector<std::unique_ptr<SimUnit>> units;
    units.push_back(connect());
    constexpr std::int64_t LAST = 3000;
    std::thread cutter([&] {
        for (std::int64_t cam = 1; cam <= LAST; ++cam)
            hub->set_manual_red(cam);
    });
    // Units that connect while the cuts pour in.
    for (int i = 0; i < 3; ++i)
        units.push_back(connect());
    cutter.join();
    for (auto& unit : units) {
        ASSERT_TRUE(unit->wait_until(
            [&] { return unit->last_dump() && unit->last_dump()->pgm == LAST; }, 5s));
        auto dumps = unit->dumps();
        for (std::size_t i = 1; i < dumps.size(); ++i)
            ASSERT_LT(dumps[i - 1].pgm, dumps[i].pgm) << "dump " << i << " came out of order";
        EXPECT_EQ(unit->unexpected(), "");
    }
    EXPECT_EQ(units[0]->dumps().front().pgm, 0); // the first dump, from before the cuts
}

TEST_F(HubTest, StopDisconnectsUnitsAndFreesThePortAtOnce) {
    start_hub();
    int port = hub->listening_port();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.hollyland_clients == 2; }));
    hub->stop();
    EXPECT_EQ(status->snapshot().hollyland_clients, 0);
#if defined(_WIN32)
    // Windows keeps an exclusive port while connections accepted on it are
    // open; the units' threads close theirs as soon as stop() shut them down.
    EXPECT_TRUE(eventually([&] {
        try {
            net::TcpListener("127.0.0.1", port, 8);
            return true;
        } catch (const net::SocketError&) {
            return false;
        }
    }));
#else
    EXPECT_NO_THROW(net::TcpListener("127.0.0.1", port, 8));
#endif
    EXPECT_TRUE(a->wait_closed(2s));
    EXPECT_TRUE(b->wait_closed(2s));
    EXPECT_TRUE(wait_line("Hollyland disconnected: " + who(*a)));
    EXPECT_TRUE(wait_line("Hollyland disconnected: " + who(*b)));
    // A stopped hub keeps working on its tally and reaches no unit.
    hub->set_manual_red(4);
    EXPECT_EQ(status->snapshot().program, 4);
    EXPECT_EQ(a->dump_count(), 1u);
}

TEST_F(HubTest, UnitThatLeavesIsUnregistered) {
    start_hub();
    auto unit = connect();
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.hollyland_clients == 1; }));
    unit->close();
    EXPECT_TRUE(wait_line("Hollyland disconnected: " + who(*unit)));
    EXPECT_TRUE(wait_status([](const StatusSnapshot& s) { return s.hollyland_clients == 0; }));
}

TEST_F(HubTest, UnitsAreListedOldestFirstWithTheirLastPing) {
    start_hub();
    const double before = system_wall_clock();
    auto a = connect();
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.units.size() == 1; }));
    auto b = connect();
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.units.size() == 2; }));
    auto units = status->snapshot().units;
    EXPECT_EQ(units[0].address, who(*a));
    EXPECT_EQ(units[1].address, who(*b));
    EXPECT_GE(units[0].connected_since, before);
    EXPECT_LE(units[0].connected_since, units[1].connected_since);
    EXPECT_LE(units[1].connected_since, system_wall_clock());
    EXPECT_FALSE(units[0].last_ping || units[1].last_ping) << "no ping yet";

    b->send("PING:\n\n");
    ASSERT_TRUE(b->wait_acks(1, 2s));
    ASSERT_TRUE(
        wait_status([](const StatusSnapshot& s) { return s.units[1].last_ping.has_value(); }));
    const double pinged = *status->snapshot().units[1].last_ping;
    EXPECT_GE(pinged, units[1].connected_since);
    EXPECT_FALSE(status->snapshot().units[0].last_ping);

    a->close();
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.units.size() == 1; }));
    EXPECT_EQ(status->snapshot().units[0], (UnitStatus{who(*b), units[1].connected_since, pinged}));
    hub->stop();
    EXPECT_TRUE(status->snapshot().units.empty());
}

TEST_F(HubTest, BindFailuresAreReportedOnce) {
    net::TcpListener busy("127.0.0.1", 0, 8);
    struct Case {
        std::string host;
        int port;
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1", busy.local().port, lumivex::testing::ADDRESS_IN_USE_TEXT},
        {"192.0.2.1", 0, lumivex::testing::ADDRESS_NOT_AVAILABLE_TEXT},
        // Refused before any socket call, in the system's words all the same.
        {"127.0.0.1", 70000, net::invalid_argument_error().what()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        configure([&](Config& cfg) { cfg["hollyland_bind_ip"] = c.host; }, c.port);
        auto h = make_hub();
        h->start(); // returns at once on failure
        EXPECT_TRUE(h->bound.is_set());
        EXPECT_EQ(h->bind_error(), c.error);
        EXPECT_FALSE(h->running());
        EXPECT_TRUE(has_line("ERROR VideoHub server: " + c.error +
                             " - laeuft evtl. noch eine andere Instanz der App?"));
        h->stop(); // harmless
    }
}

TEST_F(HubTest, StopBeforeStartBindsNothing) {
    hub = make_hub();
    hub->stop();
    hub->start();
    EXPECT_TRUE(hub->bound.is_set());
    EXPECT_FALSE(hub->bind_error());
    EXPECT_FALSE(hub->running());
    EXPECT_EQ(hub->listening_port(), 0);
    for (auto& m : messages())
        EXPECT_FALSE(m.starts_with("VideoHub server running"));
}
