// The simulated switcher's own protocol rules, seen by a bare client over real
// sockets: numbering through the wrap, one acknowledgement for many packets,
// resends with their flag, client packets taken once and in order, sessions
// that end on silence, and faults that repeat with their seed. (The tests in
// tests/atem check it against atem-connection, the real client library.)
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "datagram_faults.h"
#include "live_switcher.h"
#include "switcher_state.h"

using namespace lumivex;
using namespace lumivex::sim;
using namespace std::chrono_literals;

namespace {

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                      static_cast<unsigned char>(b[at + 1]));
}

// A client that speaks the protocol by hand.
struct Client {
    net::UdpSocket socket{"127.0.0.1", 0};
    net::Endpoint switcher;
    std::uint16_t session = 0;

    explicit Client(int port) : switcher{"127.0.0.1", static_cast<std::uint16_t>(port)} {}

    void send(std::string_view bytes) { socket.send_to(bytes, switcher); }
    std::optional<std::string> next(Millis timeout = 2000ms) {
        auto d = socket.receive(4096, timeout);
        return d ? std::optional(d->data) : std::nullopt;
    }
    // Greets, acknowledges the handshake response; returns its packet id.
    std::uint16_t connect() {
        send(std::string("\x10\x14\x53\xAB", 4) + std::string(16, '\0'));
        auto response = next();
        EXPECT_TRUE(response && response->size() == 20 && (*response)[0] == '\x10');
        send(std::string("\x80\x0C\x53\xAB", 4) + std::string(8, '\0'));
        return response ? be16(*response, 10) : 0;
    }
    // The next data packet (skipping acknowledgements of ours).
    std::string data_packet() {
        for (;;) {
            auto d = next();
            if (!d)
                throw std::runtime_error("no data packet");
            session = be16(*d, 2);
            if (static_cast<unsigned char>((*d)[0]) & 0x08)
                return *d;
        }
    }
    void ack(std::uint16_t id) {
        std::string a = SimSwitcher::packet(session, 0, "");
        a[0] = '\x80';
        a[4] = static_cast<char>(id >> 8);
        a[5] = static_cast<char>(id & 0xFF);
        send(a);
    }
    void command(std::uint16_t id, std::string_view blocks) {
        send(SimSwitcher::packet(session, id, blocks));
    }
};

std::string cpgi(int me, int source) {
    std::string p{static_cast<char>(me), '\0', static_cast<char>(source >> 8),
                  static_cast<char>(source & 0xFF)};
    return SimSwitcher::block("CPgI", p);
}

} // namespace

TEST(LiveSwitcher, NumbersThroughTheWrapAndTakesOneAckForMany) {
    LiveSwitcher::Options o;
    o.first_id = 32766;
    o.resend_after = 100ms;
    LiveSwitcher sw(o);
    Client c(sw.port());
    EXPECT_EQ(c.connect(), 32765); // the id before the session's first packet
    ASSERT_TRUE(sw.wait_connected(2s));

    std::vector<std::uint16_t> ids;
    ids.push_back(be16(c.data_packet(), 10)); // our own dump fits one packet
    sw.set_program(0, 3);
    sw.set_program(0, 4);
    sw.set_program(0, 5);
    for (int i = 0; i < 3; ++i)
        ids.push_back(be16(c.data_packet(), 10));
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{32766, 32767, 0, 1}));

    // Unacknowledged: resent, flagged, in order.
    auto resent = c.data_packet();
    EXPECT_EQ(be16(resent, 10), 32766);
    EXPECT_TRUE(static_cast<unsigned char>(resent[0]) & 0x20);
    EXPECT_EQ(sw.unacknowledged(), 4u);

    c.ack(1); // covers 32766, 32767 and 0 across the wrap
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         sw.unacknowledged() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sw.unacknowledged(), 0u);
    EXPECT_GE(sw.resends(), 1u);
}

TEST(LiveSwitcher, TakesClientPacketsOnceAndInOrderAndEndsSilentSessions) {
    LiveSwitcher::Options o;
    o.mes = 2;
    o.session_timeout = 600ms;
    o.heartbeat = 100ms;
    LiveSwitcher sw(o);
    Client c(sw.port());
    c.connect();
    c.ack(be16(c.data_packet(), 10));

    auto ack_of = [&](std::uint16_t id, std::string_view blocks) -> std::optional<std::uint16_t> {
        c.command(id, blocks);
        const auto deadline = std::chrono::steady_clock::now() + 400ms;
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = c.next(100ms);
            if (!d)
                continue;
            if (static_cast<unsigned char>((*d)[0]) & 0x08)
                c.ack(be16(*d, 10)); // keep the session tidy
            else if (static_cast<unsigned char>((*d)[0]) & 0x80)
                return be16(*d, 4);
        }
        return std::nullopt;
    };
    EXPECT_EQ(ack_of(1, cpgi(0, 5)), 1);
    EXPECT_EQ(sw.buses(0).first, 5);
    EXPECT_EQ(ack_of(3, cpgi(0, 7)), std::nullopt); // ahead of 2: neither taken nor acknowledged
    EXPECT_EQ(sw.buses(0).first, 5);
    EXPECT_EQ(ack_of(2, cpgi(1, 6)), 2);
    EXPECT_EQ(ack_of(1, cpgi(0, 9)), 2); // a repeat: acknowledged again, not applied
    EXPECT_EQ(sw.buses(0).first, 5);
    EXPECT_EQ(ack_of(3, cpgi(3, 1)), 3); // M/E 4 of 2: acknowledged, refused
    EXPECT_EQ(sw.buses(1).first, 6);
    EXPECT_THROW(sw.set_program(2, 1), std::out_of_range);

    // A client that stays quiet (heartbeats unanswered) loses its session,
    // but only after the session timeout.
    EXPECT_TRUE(sw.connected());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sw.connected());
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         sw.connected() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sw.connected());
}

TEST(LiveSwitcher, ReplayedDumpsCarryTheCurrentBuses) {
    // PrgI/PrvI of two M/Es, and tally tables by index and by source.
    std::string tlin = SimSwitcher::block("TlIn", std::string("\x00\x04\x00\x00\x00\x00", 6));
    std::string tlsr =
        SimSwitcher::block("TlSr", std::string("\x00\x02\x00\x03\x00\x00\x05\x00", 8));
    std::vector<std::string> dump = {
        SimSwitcher::block("_top", std::string("\x02", 1) + std::string(27, '\0')),
        SimSwitcher::PrgI(0, 1) + SimSwitcher::PrvI(0, 2) + SimSwitcher::PrgI(1, 4) + tlin + tlsr};
    SwitcherState s(dump);
    EXPECT_EQ(s.mes(), 2);
    EXPECT_FALSE(s.set_program(2, 1));
    ASSERT_TRUE(s.set_program(0, 3));
    ASSERT_TRUE(s.set_preview(0, 5));
    auto patched = s.initial_packets();
    ASSERT_EQ(patched.size(), 2u);
    EXPECT_EQ(SwitcherState::buses_in(patched),
              (std::map<int, std::pair<int, int>>{{0, {3, 5}}, {1, {4, 0}}}));
    std::map<std::string, std::string> tables;
    SwitcherState::each_block(patched[1],
                              [&](std::size_t, std::string_view name, std::string_view payload) {
                                  tables[std::string(name)] = std::string(payload);
                              });
    EXPECT_EQ(tables["TlIn"].substr(2, 4), std::string("\x00\x00\x01\x01", 4)); // 3 and 4 on air
    EXPECT_EQ(tables["TlSr"], std::string("\x00\x02\x00\x03\x01\x00\x05\x02", 8));
}

TEST(LiveSwitcher, FaultsRepeatWithTheirSeedAndDatagram) {
    auto fates = [](std::uint32_t seed) {
        DatagramFaults f(FaultRates{5, 5, 5, seed});
        std::string out;
        for (std::uint16_t id = 0; id < 10000; ++id)
            for (std::uint32_t attempt : {0u, 1u}) {
                auto fate = f.fate(DatagramFaults::key(DatagramFaults::Kind::change, id, attempt));
                out += fate.drop ? 'x' : fate.hold ? 'h' : fate.copies == 2 ? 'd' : '.';
            }
        return out;
    };
    const std::string a = fates(7);
    EXPECT_EQ(a, fates(7));
    EXPECT_NE(a, fates(8));
    for (char kind : {'x', 'h', 'd'}) {
        const auto n = std::count(a.begin(), a.end(), kind);
        EXPECT_GT(n, 700) << kind; // about 5 % of 20000, less what an earlier fault took
        EXPECT_LT(n, 1300) << kind;
    }
    // A resend meets other weather than its first sending.
    EXPECT_NE(a.substr(0, 2000).find("x."), std::string::npos);
    DatagramFaults none;
    for (std::uint64_t key = 0; key < 100; ++key) {
        auto fate = none.fate(key);
        EXPECT_FALSE(fate.drop || fate.hold || fate.copies != 1);
    }
}
