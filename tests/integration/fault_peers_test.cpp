// Peers that misbehave: a switcher that floods, garbles, falls silent and
// changes its session; units that vanish, stall, babble or swarm; HTTP clients
// that stall, oversize or hang up; odd UDP commands. Each time the program
// must keep serving, the tally must keep reaching a well-behaved unit and the
// log must say what happened. Every test prints what it injected.
#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;

class PeerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start();
        good = rig.unit();
        ASSERT_TRUE(rig.tally_reaches(*good, 1));
    }

    // The program still answers, and the good unit still follows the switcher.
    void expect_serving(int camera) {
        EXPECT_EQ(http_get(rig.web, "/api/status").status, 200);
        EXPECT_TRUE(rig.tally_reaches(*good, camera)) << "tally lost after the faults";
        EXPECT_FALSE(good->closed());
    }

    // Dumps of about 4 KB, so that a unit that stops reading fills the
    // buffers after a few hundred broadcasts.
    Rig rig{[](json& cfg) { cfg["input_last"] = 400; }};
    std::unique_ptr<sim::SimUnit> good;
    std::mt19937 rng{20260101};
};

TEST_F(PeerFaults, SwitcherFloodGarbageSilenceAndNewSession) {
    auto seq = rig.log_seq();
    auto before = rig.status()["atem_packets"].get<std::int64_t>();

    // Flood: thousands of datagrams as fast as the socket takes them.
    const int flood = 5000;
    for (int i = 0; i < flood; ++i)
        rig.switcher.send_raw(
            faults::random_datagram(rng, Rig::GARBAGE_SESSION, rig.next_garbage_id()));
    auto malformed = faults::malformed_datagrams(Rig::GARBAGE_SESSION, rig.next_garbage_id());
    for (const auto& d : malformed)
        rig.switcher.send_raw(d);
    expect_serving(2);

    // Silence, then back with a new session id: no handshake again, new session logged.
    rig.switcher.set_muted(true);
    std::this_thread::sleep_for(2500ms);
    rig.switcher.set_muted(false);
    rig.session = 0xBEEF;
    expect_serving(3);
    EXPECT_TRUE(rig.wait_log_since(seq, "ATEM data session: 0xbeef", 5s));
    EXPECT_EQ(rig.status()["atem_session"], "0xbeef");
    EXPECT_EQ(rig.status()["atem_connected"], true);

    auto after = rig.status()["atem_packets"].get<std::int64_t>();
    std::printf("[faults] switcher: %d flood + %zu malformed datagrams, 2.5 s silence, "
                "session change; %lld counted by the link\n",
                flood, malformed.size(), static_cast<long long>(after - before));
}

TEST_F(PeerFaults, UnitsThatVanishStallBabbleOrSwarm) {
    auto seq = rig.log_seq();

    // Vanish: connections reset without a goodbye.
    const int vanished = 20;
    for (int i = 0; i < vanished; ++i) {
        int fd = raw_connect(rig.hub_port);
        ASSERT_GE(fd, 0);
        faults::reset_close(fd);
    }

    // Stall: a unit that stops reading with a tiny window; broadcasts drop it.
    sim::SimUnit::Options tiny;
    tiny.receive_buffer = 256;
    sim::SimUnit staller("127.0.0.1", rig.hub_port, tiny);
    ASSERT_TRUE(staller.wait_dumps(1, 10s));
    staller.stop_reading();
    int broadcasts = 0;
    auto clients = [&] { return rig.status()["hollyland_clients"].get<int>(); };
    ASSERT_TRUE(wait_for([&] { return clients() == 2; }, 10s));
    for (; broadcasts < 5000 && clients() == 2; ++broadcasts)
        ASSERT_TRUE(rig.tally_reaches(*good, 2 + broadcasts % 15));
    EXPECT_EQ(clients(), 1) << "a unit that stopped reading was never dropped";

    // Babble: megabytes of garbage from one unit.
    const std::size_t garbage = 4 << 20;
    {
        int fd = raw_connect(rig.hub_port);
        ASSERT_GE(fd, 0);
        std::string junk = faults::random_bytes(rng, 64 * 1024);
        std::size_t sent = 0;
        while (sent < garbage) {
            auto n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(sent, garbage);
        ::close(fd);
    }

    // Swarm: hundreds of connections at once, then all gone.
    const int swarm = 300;
    std::vector<int> fds;
    for (int i = 0; i < swarm; ++i)
        fds.push_back(connect_nowait(rig.hub_port));
    // Some get in (up to the unit limit), none may harm the others.
    EXPECT_TRUE(wait_for([&] { return clients() >= 10; }, 30s)) << clients();
    std::this_thread::sleep_for(2s);
    int swarmed = clients() - 1;
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(wait_for([&] { return clients() == 1; }, 30s)) << rig.status().dump();

    expect_serving(1);
    EXPECT_GT(rig.count_since(seq, "Hollyland disconnected: "), 0u);
    std::printf("[faults] units: %d reset, 1 stalled (dropped after %d broadcasts), %zu bytes of "
                "garbage, %zu at once (%d got in within 2 s); clients back to %d\n",
                vanished, broadcasts, garbage, fds.size(), swarmed,
                rig.status()["hollyland_clients"].get<int>());
}

TEST_F(PeerFaults, HttpClientsThatStallOversizeOrHangUp) {
    // Half a request, then silence, from many clients at once.
    std::vector<int> stalled;
    for (int i = 0; i < 50; ++i) {
        int fd = raw_connect(rig.web);
        ASSERT_GE(fd, 0);
        std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(rig.web, "/api/status").status, 200);
    auto served_in = std::chrono::steady_clock::now() - t0;

    // A megabyte of header, and a declared body far larger than what comes.
    std::string huge_header =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'a') +
        "\r\n\r\n";
    std::string answer;
    try {
        answer = raw_exchange(rig.web, huge_header, 20s);
    } catch (const std::exception& e) {
        answer = e.what(); // the server may hang up before reading it all
    }
    answer = answer.substr(0, answer.find('\r'));

    // A big body of garbage for a control route: refused, nothing saved.
    std::string junk = faults::random_bytes(rng, 8 << 20);
    auto big = http_request(rig.web, "POST", "/api/save", junk,
                            {{"Content-Type", "application/x-www-form-urlencoded"}}, 60s);
    EXPECT_TRUE(big.status == 400 || big.status == 413) << big.status;

    // Hang up mid-way: declared bodies cut short, event streams dropped.
    int hangups = 0;
    for (int i = 0; i < 30; ++i, ++hangups) {
        int fd = raw_connect(rig.web);
        ASSERT_GE(fd, 0);
        std::string req = i % 2 ? "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Length: 100000\r\n\r\n{\"me_index\":"
                                : "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (i % 2 == 0) {
            char buf[512];
            ::recv(fd, buf, sizeof buf, 0);
        }
        faults::reset_close(fd);
    }
    for (int fd : stalled)
        ::close(fd);

    expect_serving(7);
    EXPECT_EQ(rig.status()["running"], true);
    std::printf("[faults] http: 50 half requests (status served in %lld ms meanwhile), 1 MiB "
                "header (%s), 8 MiB garbage body (%d), %d hang-ups\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(served_in).count()),
                answer.empty() ? "closed" : answer.c_str(), big.status, hangups);
}

TEST_F(PeerFaults, OddUdpCommands) {
    auto seq = rig.log_seq();
    auto before = rig.status()["udp_packets"].get<std::int64_t>();
    auto commands = faults::odd_udp_commands(rng);
    for (const auto& c : commands) {
        send_udp(rig.udp_port, c);
        std::this_thread::sleep_for(5ms); // one at a time, as a show controller sends
    }
    ASSERT_TRUE(wait_for(
        [&] {
            return rig.status()["udp_packets"].get<std::int64_t>() - before ==
                   static_cast<std::int64_t>(commands.size());
        },
        20s))
        << rig.status().dump();
    // A flash runs for a few seconds; the switcher governs again after it.
    ASSERT_TRUE(wait_for([&] { return rig.status()["flash_running"] == false; }, 20s));
    expect_serving(9);
    EXPECT_GT(rig.count_since(seq, "UDP ignored from "), 5u);
    EXPECT_GT(rig.count_since(seq, "UDP from "), 5u);
    std::printf("[faults] udp: %zu odd commands, all counted, listener alive\n", commands.size());
}

} // namespace
} // namespace lumivex::testing
