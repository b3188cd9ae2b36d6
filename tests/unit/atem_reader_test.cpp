// The switcher link: its packets, the command walk, per-datagram handling, and
// the socket loop against a simulated switcher, recorded dumps included.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sources/atem/atem_reader.h"
#include "sim_switcher.h"
#include "tally_fixture.h"
#include "test_env.h"

using namespace lumivex;
using namespace lumivex::testing;
using lumivex::sim::SimSwitcher;

namespace lumivex {
void PrintTo(const CameraName& name, std::ostream* os) {
    *os << "{\"" << name.long_name << "\", \"" << name.short_name << "\"}";
}
} // namespace lumivex

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

struct AtemTest : TallyFixture {
    std::shared_ptr<TestHub> hub = make_hub();
    std::shared_ptr<ATEMReader> reader =
        std::make_shared<ATEMReader>(settings(), status, log, hub->port);
    std::vector<std::string> sent;

    // A save while the link runs: the core takes the new settings.
    void configure(const std::function<void(Config&)>& change) {
        TallyFixture::configure(change);
        hub->settings = settings();
        hub->core->reconfigure(settings());
    }

    void feed(const std::string& packet) {
        reader->handle_packet(packet, [&](std::string_view b) { sent.emplace_back(b); });
    }
    // A data packet; without an id, the next one in sequence.
    void data(std::string_view commands, std::optional<std::uint16_t> id = std::nullopt,
              std::uint16_t sid = 0x8001) {
        feed(SimSwitcher::packet(sid, id ? *id : ++next_id, commands));
    }
    std::uint16_t next_id = 0;
    std::pair<std::int64_t, std::int64_t> tally() {
        auto model = hub->tally();
        return {model.atem_program(), model.atem_preview()};
    }
    std::vector<std::string> me_lines() const {
        std::vector<std::string> out;
        for (auto& m : messages())
            if (m.starts_with("M/E "))
                out.push_back(m);
        return out;
    }
    std::int64_t stat_count(const std::string& cam) const {
        auto snap = stats->snapshot();
        auto* e = snap.find(cam);
        return e ? e->count : 0;
    }
};

} // namespace

TEST_F(AtemTest, PacketsSentByteForByte) {
    EXPECT_EQ(ATEMReader::init_packet(),
              bytes({0x10, 0x14, 0x53, 0xAB, 0, 0, 0, 0, 0, 0x3A, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ATEMReader::initial_ack(), bytes({0x80, 0x0C, 0x53, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ATEMReader::ack(0x8001, 0x0102),
              bytes({0x80, 0x0C, 0x80, 0x01, 0x01, 0x02, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ATEMReader::header_length(bytes({0xFF, 0x34})), 0x734u);
    EXPECT_EQ(ATEMReader::header_length(bytes({0x08})), 0u);
}

TEST_F(AtemTest, CommandWalkStaysInsideItsBounds) {
    const std::string a = SimSwitcher::PrgI(0, 1);
    const std::string b = SimSwitcher::block("Time", "abcd");
    const std::string body = a + b;
    struct Case {
        const char* name;
        std::string packet;
        std::vector<std::string> names;
    };
    std::string short_block = a + bytes({0, 7, 0, 0}) + "Xxxx" + b;     // length below 8
    std::string runs_past = a + bytes({0, 40, 0, 0}) + "Xxxx" + "1234"; // past the end
    const Case cases[] = {
        {"both blocks", SimSwitcher::packet(1, 1, body), {"PrgI", "Time"}},
        {"length field cuts the second", SimSwitcher::packet(1, 1, body, 12 + a.size()), {"PrgI"}},
        {"length field beyond the datagram",
         SimSwitcher::packet(1, 1, body, 2000),
         {"PrgI", "Time"}},
        {"datagram cut inside a block",
         SimSwitcher::packet(1, 1, body).substr(0, 12 + a.size() + 6),
         {"PrgI"}},
        {"block length below 8", SimSwitcher::packet(1, 1, short_block), {"PrgI"}},
        {"block running past the bound", SimSwitcher::packet(1, 1, runs_past), {"PrgI"}},
        {"header only", SimSwitcher::packet(1, 1, ""), {}},
        {"empty block",
         SimSwitcher::packet(1, 1, SimSwitcher::block("Null", "") + b),
         {"Null", "Time"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        ATEMReader::parse_commands(c.packet, [&](std::string_view name, std::string_view payload) {
            names.emplace_back(name);
            EXPECT_LE(payload.data() + payload.size(), c.packet.data() + c.packet.size());
        });
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(AtemTest, HandshakeSessionsAndAcknowledgements) {
    feed(SimSwitcher::handshake_response());
    EXPECT_EQ(sent, std::vector<std::string>{ATEMReader::initial_ack()});
    EXPECT_EQ(status->snapshot().atem_session, "handshake");
    EXPECT_TRUE(status->snapshot().atem_connected);
    feed(SimSwitcher::handshake_response()); // answered, nothing else
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(count_line("ATEM connected: handshake response received"), 1u);

    sent.clear();
    data("", 1);         // the next in sequence: acknowledged
    data("", 1);         // a repeat is acknowledged again
    data("", 5);         // ahead of 2: neither acknowledged nor walked
    data("", 6, 0x53AB); // handshake session: counted, neither acknowledged nor recorded
    EXPECT_EQ(sent,
              (std::vector<std::string>{ATEMReader::ack(0x8001, 1), ATEMReader::ack(0x8001, 1)}));
    EXPECT_EQ(status->snapshot().atem_session, "0x8001");
    EXPECT_EQ(count_line("ATEM data session: 0x8001"), 1u);
    // Another session id, behind: packet id 0 is acknowledged again, and as it
    // is not taken, the session in use stays.
    data("", 0, 0x00ab);
    EXPECT_FALSE(has_line("ATEM data session: 0x00ab"));
    EXPECT_EQ(status->snapshot().atem_session, "0x8001");
    EXPECT_EQ(sent.back(), ATEMReader::ack(0x00ab, 0));
    EXPECT_EQ(status->snapshot().atem_packets, 7u);
}

// Resends arrive after newer packets: each packet is walked once and in
// order, so a late one never puts an older cut back.
TEST_F(AtemTest, PacketsAreWalkedOnceAndInOrder) {
    feed(SimSwitcher::handshake_response());
    data(SimSwitcher::PrgI(0, 3), 1);
    data(SimSwitcher::PrgI(0, 5), 3); // 2 was lost: held back, not acknowledged
    EXPECT_EQ(tally().first, 3);
    data(SimSwitcher::PrgI(0, 4), 2); // the resend of 2
    data(SimSwitcher::PrgI(0, 5), 3); // and of 3
    data(SimSwitcher::PrgI(0, 4), 2); // a late copy of 2: acknowledged again only
    EXPECT_EQ(tally().first, 5);
    EXPECT_EQ(me_lines(), (std::vector<std::string>{"M/E 1: Red → 3 | Green → OFF",
                                                    "M/E 1: Red → 4 | Green → OFF",
                                                    "M/E 1: Red → 5 | Green → OFF"}));
    EXPECT_EQ(sent,
              (std::vector<std::string>{ATEMReader::initial_ack(), ATEMReader::ack(0x8001, 1),
                                        ATEMReader::ack(0x8001, 2), ATEMReader::ack(0x8001, 3),
                                        ATEMReader::ack(0x8001, 2)}));
    EXPECT_EQ(status->snapshot().atem_packets, 6u); // every datagram still counts
}

// A switcher goes on under a new session id without a handshake, and then a
// resend of the earlier session's last packet arrives late. Only a handshake
// starts a new sequence, so packet ids decide, whatever the session id: the
// late packet is acknowledged again and never brings its older cut back.
TEST_F(AtemTest, ALatePacketOfAnEarlierSessionShowsNoOlderCut) {
    using S = SimSwitcher;
    using Pair = std::pair<std::int64_t, std::int64_t>;
    configure([](Config& cfg) { cfg["send_preview"] = true; });
    const std::string routing_14_15 = "VIDEO OUTPUT ROUTING:\n0 14\n1 15\n";
    feed(S::handshake_response());
    for (std::uint16_t id = 1; id < 32; ++id)
        data("", id);
    const std::string cut_13_5 = S::packet(0x8001, 32, S::PrgI(0, 13) + S::PrvI(0, 5));
    feed(cut_13_5);
    EXPECT_EQ(tally(), Pair(13, 5));

    // 0x8002 numbered from 1 again: behind the sequence, acknowledged again
    // until it passes 32, as atem-connection does.
    sent.clear();
    data(S::PrgI(0, 14) + S::PrvI(0, 15), 1, 0x8002);
    EXPECT_EQ(sent, std::vector<std::string>{ATEMReader::ack(0x8002, 1)});
    EXPECT_EQ(tally(), Pair(13, 5));
    // Its next packet in the sequence is walked.
    data(S::PrgI(0, 14) + S::PrvI(0, 15), 33, 0x8002);
    EXPECT_EQ(tally(), Pair(14, 15));

    sent.clear();
    feed(cut_13_5); // the late resend
    EXPECT_EQ(sent, std::vector<std::string>{ATEMReader::ack(0x8001, 32)});
    EXPECT_EQ(tally(), Pair(14, 15));
    EXPECT_NE(hub->payload().find(routing_14_15), std::string::npos) << hub->payload();
    EXPECT_EQ(me_lines(), (std::vector<std::string>{"M/E 1: Red → 13 | Green → 5",
                                                    "M/E 1: Red → 14 | Green → 15"}));
    data(S::PrvI(0, 16), 34, 0x8002); // and the session goes on
    EXPECT_EQ(tally(), Pair(14, 16));
}

TEST_F(AtemTest, ConfiguredMeDrivesTallyAndLogLines) {
    struct Step {
        const char* name;
        std::string commands;
        std::pair<std::int64_t, std::int64_t> tally;
        std::vector<std::string> new_lines;
    };
    using S = SimSwitcher;
    const Step steps[] = {
        {"first PrgI 0 is a change", S::PrgI(0, 0), {0, 0}, {"M/E 1: Red → OFF | Green → OFF"}},
        {"cut to 3", S::PrgI(0, 3), {3, 0}, {"M/E 1: Red → 3 | Green → OFF"}},
        {"other M/E only feeds statistics", S::PrgI(1, 5) + S::PrvI(1, 6), {3, 0}, {}},
        {"preview, send_preview off", S::PrvI(0, 4), {3, 4}, {"M/E 1: Red → 3 | Green → OFF"}},
        {"source out of range is OFF",
         S::PrgI(0, 3010),
         {0, 4},
         {"M/E 1: Red → OFF | Green → OFF"}},
        {"again out of range: no change", S::PrgI(0, 2001), {0, 4}, {}},
        {"later block wins",
         S::PrgI(0, 2) + S::PrgI(0, 7),
         {7, 4},
         {"M/E 1: Red → 7 | Green → OFF"}},
        {"short payload skipped, walk goes on",
         S::block("PrgI", bytes({0, 0, 9})) + S::PrvI(0, 8),
         {7, 8},
         {"M/E 1: Red → 7 | Green → OFF"}},
        {"M/E index 4 is never configured", S::PrgI(4, 1), {7, 8}, {}},
        {"malformed block ends the walk, earlier ones apply",
         S::PrgI(0, 9) + bytes({0, 3, 0, 0}) + "PrvI" + S::PrvI(0, 1),
         {9, 8},
         {"M/E 1: Red → 9 | Green → OFF"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto before = me_lines().size();
        data(s.commands);
        EXPECT_EQ(tally(), s.tally);
        auto lines = me_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), s.new_lines);
    }
    // Statistics: M/E 1 went 0 → 3 → 0 → 7 → 9; M/E 2 to 5. Out of range counts as 0.
    EXPECT_EQ(stat_count("3"), 1);
    EXPECT_EQ(stat_count("5"), 1);
    EXPECT_EQ(stat_count("7"), 1);
    EXPECT_EQ(stat_count("9"), 1);
    EXPECT_EQ(stat_count("2"), 1); // the earlier of two blocks in one datagram still counts
}

TEST_F(AtemTest, PreviewChangeAloneCallsSetAtemWithBothValues) {
    configure([](Config& cfg) { cfg["send_preview"] = true; });
    data(SimSwitcher::PrgI(0, 2) + SimSwitcher::PrvI(0, 4));
    hub->set_manual_red(1); // manual mode: the hub stores switcher values without showing them
    data(SimSwitcher::PrgI(0, 2) + SimSwitcher::PrvI(0, 5));
    EXPECT_EQ(tally(), (std::pair<std::int64_t, std::int64_t>{2, 5}));
    EXPECT_EQ(me_lines(), (std::vector<std::string>{"M/E 1: Red → 2 | Green → 4",
                                                    "M/E 1: Red → 2 | Green → 5"}));
}

namespace {

// An InPr payload as switchers send it: input, long name (20 bytes), short
// name (4 bytes), then ten bytes of port and availability fields.
std::string input_properties(int input, std::string_view long_field, std::string_view short_field) {
    return SimSwitcher::InPr(input, long_field, short_field).substr(8);
}

std::string InPr(int input, std::string_view long_name, std::string_view short_name) {
    return SimSwitcher::InPr(input, long_name, short_name);
}

} // namespace

TEST_F(AtemTest, InputNamesAreCutToTheirFieldsAndMadeValidText) {
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::pair<std::int64_t, CameraName>> expected;
    };
    const std::string full = input_properties(3, "Wide", "WIDE");
    const Case cases[] = {
        {"plain", full, std::pair{3, CameraName{"Wide", "WIDE"}}},
        {"both names only", full.substr(0, 26), std::pair{3, CameraName{"Wide", "WIDE"}}},
        {"a byte short of the short name", full.substr(0, 25), std::nullopt},
        {"input number alone", full.substr(0, 2), std::nullopt},
        {"empty", "", std::nullopt},
        {"fields full, no NUL", input_properties(0xFFFF, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "12345"),
         std::pair{0xFFFF, CameraName{"ABCDEFGHIJKLMNOPQRST", "1234"}}},
        {"text after the NUL is not read",
         input_properties(7, std::string("Cam\0junk", 8), std::string("C\0x", 3)),
         std::pair{7, CameraName{"Cam", "C"}}},
        {"invalid UTF-8 replaced", input_properties(8, "Kamera \xFF\xC3\xBC", "K\xE2\x82"),
         std::pair{8, CameraName{"Kamera \uFFFD\u00FC", "K\uFFFD"}}},
        {"a character cut by the field's end",
         input_properties(9, std::string(19, 'x') + "\xC3\xBC", "\xC3\xBC\xC3\xBC"),
         std::pair{9, CameraName{std::string(19, 'x') + "\uFFFD", "\u00FC\u00FC"}}},
        {"no names", input_properties(10, "", ""), std::pair{10, CameraName{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ATEMReader::parse_input_name(c.payload), c.expected);
    }
}

TEST_F(AtemTest, InputNamesReachTheStatusAndFollowRenames) {
    auto names = [&] { return status->snapshot().camera_names; };
    data(InPr(1, "Camera 1", "CAM1") + InPr(3, "Wide", "WIDE") + SimSwitcher::PrgI(0, 3));
    EXPECT_EQ(names(), (CameraNames{{1, {"Camera 1", "CAM1"}}, {3, {"Wide", "WIDE"}}}));
    EXPECT_EQ(me_lines(), std::vector<std::string>{"M/E 1: Red → 3 | Green → OFF"})
        << "log lines keep their text";
    EXPECT_EQ(hub->payload().find("Wide"), std::string::npos) << "units' dumps keep their text";

    auto revision = status->revision();
    data(InPr(3, "Wide", "WIDE")); // the same again: nothing to publish
    EXPECT_EQ(status->revision(), revision + 1) << "only the packet count moved";
    data(InPr(3, "Close-up", "CU") + InPr(1, "", "")); // renamed, and a name taken away
    EXPECT_EQ(names(), (CameraNames{{3, {"Close-up", "CU"}}}));

    // A malformed block ends the walk; the names before it still count.
    data(InPr(4, "Drums", "DRUM") + bytes({0, 40, 0, 0}) + "InPr" + "1234");
    data(SimSwitcher::block("InPr", input_properties(5, "Bass", "BASS").substr(0, 20)));
    EXPECT_EQ(names(), (CameraNames{{3, {"Close-up", "CU"}}, {4, {"Drums", "DRUM"}}}));
}

TEST_F(AtemTest, NamesAreKeptForABoundedNumberOfInputs) {
    std::string commands;
    for (int input = 1; input <= 300; ++input) {
        commands += InPr(input, "Input " + std::to_string(input), "");
        if (commands.size() > 1200) {
            data(commands);
            commands.clear();
        }
    }
    data(commands);
    auto names = status->snapshot().camera_names;
    ASSERT_EQ(names.size(), ATEMReader::MAX_NAMED_INPUTS);
    EXPECT_EQ(names.rbegin()->first, 256);
    data(InPr(2, "Renamed", "R2") + InPr(1, "", "") + InPr(299, "Late", "L"));
    names = status->snapshot().camera_names;
    EXPECT_EQ(names.at(2).long_name, "Renamed") << "a known input is renamed at the bound";
    EXPECT_EQ(names.count(299), 1u) << "a freed place is taken again";
}

TEST_F(AtemTest, MeChangeKeepsTheLastValues) {
    data(SimSwitcher::PrgI(0, 3) + SimSwitcher::PrgI(1, 3) + SimSwitcher::PrgI(2, 6));
    configure([](Config& cfg) { cfg["me_index"] = 1; });
    data(SimSwitcher::PrgI(1, 3)); // equals the last program passed on: not passed
    EXPECT_EQ(me_lines().size(), 1u);
    data(SimSwitcher::PrgI(2, 6) + SimSwitcher::PrgI(1, 4));
    EXPECT_EQ(me_lines().back(), "M/E 2: Red → 4 | Green → OFF");
}

// An M/E change shows the new M/E as last seen at once (0 where nothing was
// seen), and the link goes on from there: the same values again are no change.
TEST_F(AtemTest, MeChangeShowsTheNewMesLatestValues) {
    using S = SimSwitcher;
    using Pair = std::pair<std::int64_t, std::int64_t>;
    configure([](Config& cfg) { cfg["send_preview"] = true; });
    data(S::PrgI(0, 3) + S::PrvI(0, 4) + S::PrgI(1, 5) + S::PrvI(1, 6) + S::PrgI(2, 2));
    hub->set_manual_red(9);
    struct Step {
        std::int64_t me;
        Pair tally;
        const char* line;
    };
    for (const Step& s : {Step{1, {5, 6}, "M/E 2: Red → 5 | Green → 6"},
                          Step{0, {3, 4}, "M/E 1: Red → 3 | Green → 4"},
                          Step{2, {2, 0}, "M/E 3: Red → 2 | Green → OFF"},
                          Step{3, {0, 0}, "M/E 4: Red → OFF | Green → OFF"}}) {
        SCOPED_TRACE(s.line);
        hub->core->select_me(static_cast<int>(s.me));
        EXPECT_EQ(tally(), s.tally);
        EXPECT_FALSE(hub->tally().manual_mode());
        EXPECT_EQ(me_lines().back(), s.line);
        const auto lines = me_lines().size();
        data(S::PrgI(s.me, static_cast<int>(s.tally.first)) +
             S::PrvI(s.me, static_cast<int>(s.tally.second)));
        EXPECT_EQ(me_lines().size(), lines) << "the values shown are no change";
    }
    // Forgotten, as after a lost switcher: nothing is known of any M/E.
    hub->port->connected(false, 0.0);
    hub->core->select_me(1);
    EXPECT_EQ(tally(), Pair(0, 0));
}

// --- The socket loop -------------------------------------------------------

namespace {

struct AtemLoopTest : TallyFixture {
    std::unique_ptr<SimSwitcher> sw;
    std::shared_ptr<TestHub> hub;
    std::shared_ptr<ATEMReader> reader;

    void start_link(bool answer = true, const std::function<void(Config&)>& change = {}) {
        sw = std::make_unique<SimSwitcher>(answer);
        configure([&](Config& cfg) {
            cfg["atem_port"] = sw->port();
            if (change)
                change(cfg);
        });
        hub = make_hub();
        reader = std::make_shared<ATEMReader>(settings(), status, log, hub->port);
        reader->receive_timeout = 150ms;
        reader->lost_after = 400ms;
        std::thread([r = reader] { r->run(); }).detach();
    }

    void TearDown() override {
        if (reader)
            reader->stop();
        TallyFixture::TearDown();
    }

    std::int64_t program() { return hub->tally().atem_program(); }
};

} // namespace

TEST_F(AtemLoopTest, GreetsUntilAnsweredThenFollowsTheSwitcher) {
    start_link(false);
    ASSERT_TRUE(sw->wait_handshakes(3, 3s));
    EXPECT_TRUE(
        has_line("Connecting to ATEM 127.0.0.1:" + std::to_string(sw->port()) + " from 127.0.0.1"));
    EXPECT_TRUE(wait_line("Resending ATEM handshake", 1s, 2));
    EXPECT_EQ(sw->received()[0], ATEMReader::init_packet());

    sw->send_handshake_response();
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    EXPECT_TRUE(sw->wait_until([&] { return sw->handshake_acks() >= 1; }, 2s));

    sw->send_packet(0x8123, 1, SimSwitcher::PrgI(0, 4));
    ASSERT_TRUE(sw->wait_acks(1, 2s));
    EXPECT_EQ(sw->acks()[0].session, 0x8123);
    EXPECT_EQ(sw->acks()[0].packet_id, 1);
    EXPECT_TRUE(wait_line("M/E 1: Red → 4 | Green → OFF"));
    EXPECT_TRUE(wait_line("ATEM data session: 0x8123"));
    EXPECT_EQ(program(), 4);
    EXPECT_TRUE(status->snapshot().atem_connected);

    // From another loopback address: dropped silently and uncounted. (Not on
    // Wine, where the stranger would send from the switcher's own address.)
    if (!lumivex::testing::udp_binds_to_any_address()) {
        auto packets = status->snapshot().atem_packets;
        net::UdpSocket stranger("127.0.0.2", 0);
        stranger.send_to(SimSwitcher::packet(0x8123, 2, SimSwitcher::PrgI(0, 9)), *sw->bridge());
        sw->send_raw(std::string(11, '\0')); // too short: dropped as well
        sw->send_packet(0x8123, 2, SimSwitcher::PrgI(0, 5));
        ASSERT_TRUE(wait_line("M/E 1: Red → 5 | Green → OFF"));
        EXPECT_FALSE(has_line("M/E 1: Red → 9 | Green → OFF"));
        EXPECT_EQ(status->snapshot().atem_packets, packets + 1);
    }

    reader->stop();
    EXPECT_TRUE(wait_status([](const StatusSnapshot& s) { return !s.atem_connected; }, 2s));
}

TEST_F(AtemLoopTest, LostSwitcherIsGreetedAgainAndRecovers) {
    start_link(true);
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    sw->send_packet(0x8001, 1, SimSwitcher::PrgI(0, 2));
    ASSERT_TRUE(wait_line("M/E 1: Red → 2 | Green → OFF"));
    auto greeted = sw->handshakes();

    sw->send_packet(0x8001, 2, InPr(2, "Close-up", "CU"));
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.camera_names.size() == 1; }));

    sw->set_muted(true); // the switcher goes away
    ASSERT_TRUE(wait_line("ATEM connection lost - no data for 5 s, reconnecting", 3s));
    EXPECT_FALSE(status->snapshot().atem_connected);
    EXPECT_EQ(status->snapshot().camera_names.size(), 1u) << "kept until a new session names";
    EXPECT_TRUE(wait_line("Resending ATEM handshake", 2s));

    sw->set_muted(false);
    ASSERT_TRUE(sw->wait_handshakes(greeted + 1, 3s));
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received", 3s, 2));
    EXPECT_TRUE(status->snapshot().atem_connected);
    EXPECT_TRUE(status->snapshot().camera_names.empty()) << "the new session names its inputs";
    // The session was forgotten: the same program counts as news again.
    sw->send_packet(0x8001, 1, SimSwitcher::PrgI(0, 2) + InPr(3, "Wide", "WIDE"));
    EXPECT_TRUE(wait_line("M/E 1: Red → 2 | Green → OFF", 2s, 2));
    EXPECT_EQ(status->snapshot().camera_names, (CameraNames{{3, {"Wide", "WIDE"}}}));
}

// A link that picks up the old session again gets no second state dump: the
// names it had stay, and a rename changes only its own input.
TEST_F(AtemLoopTest, NamesOutliveASilenceThatTheOldSessionEnds) {
    start_link(false);
    ASSERT_TRUE(sw->wait_handshakes(1, 3s));
    sw->send_handshake_response(0);
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    sw->send_packet(0x8001, 1, InPr(1, "Camera 1", "CAM1") + InPr(2, "Close-up", "CU"));
    ASSERT_TRUE(wait_status([](const StatusSnapshot& s) { return s.camera_names.size() == 2; }));
    ASSERT_TRUE(wait_line("ATEM connection lost - no data for 5 s, reconnecting", 3s));

    EXPECT_EQ(status->snapshot().camera_names.size(), 2u);
    sw->send_packet(0x8001, 2, InPr(2, "Wide", "WIDE"));
    const CameraNames renamed{{1, {"Camera 1", "CAM1"}}, {2, {"Wide", "WIDE"}}};
    EXPECT_TRUE(wait_status([&](const StatusSnapshot& s) { return s.camera_names == renamed; }))
        << status->snapshot().camera_names.size() << " inputs named";
}

// Over real sockets: the 15-bit wrap, and a late resend after a newer cut.
TEST_F(AtemLoopTest, FollowsThroughTheIdWrapAndIgnoresLateResends) {
    start_link(false);
    ASSERT_TRUE(sw->wait_handshakes(1, 3s));
    sw->send_handshake_response(32765); // the session numbers from 32766
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    const std::pair<std::uint16_t, int> packets[] = {{32766, 2}, {32767, 3}, {0, 4}, {1, 5}};
    for (auto [id, cam] : packets) {
        sw->send_packet(0x8001, id, SimSwitcher::PrgI(0, cam));
        ASSERT_TRUE(wait_line("M/E 1: Red → " + std::to_string(cam) + " | Green → OFF"));
    }
    ASSERT_TRUE(sw->wait_acks(4, 2s));
    EXPECT_EQ(sw->acks()[2].packet_id, 0); // the wrap is acknowledged: no resend storm

    // The switcher missed the acknowledgements of 0 and resends it late.
    sw->send_packet(0x8001, 0, SimSwitcher::PrgI(0, 4));
    ASSERT_TRUE(sw->wait_acks(5, 2s));
    EXPECT_EQ(sw->acks()[4].packet_id, 0);
    sw->send_packet(0x8001, 2, SimSwitcher::PrgI(0, 6));
    ASSERT_TRUE(wait_line("M/E 1: Red → 6 | Green → OFF"));
    EXPECT_EQ(count_line("M/E 1: Red → 4 | Green → OFF"), 1u);
    EXPECT_EQ(program(), 6);
}

// A datagram whose header length is not its size is dropped unacknowledged,
// as atem-connection drops it: the switcher's resend of it is then walked
// whole, and no cut of it is lost.
TEST_F(AtemLoopTest, ADatagramWhoseLengthIsNotItsSizeIsLeftForTheResend) {
    using S = SimSwitcher;
    start_link(true, [](Config& cfg) { cfg["send_preview"] = true; });
    ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
    sw->send_packet(0x8001, 1, S::PrgI(0, 3) + S::PrvI(0, 4));
    ASSERT_TRUE(wait_line("M/E 1: Red → 3 | Green → 4"));
    const auto counted = status->snapshot().atem_packets;

    const std::string cut = S::PrvI(0, 6) + S::PrgI(0, 7);
    sw->send_raw(S::packet(0x8001, 2, cut, 12 + S::PrvI(0, 6).size())); // shorter
    sw->send_raw(S::packet(0x8001, 2, cut, 12 + cut.size() + 1));       // longer
    sw->send_packet(0x8001, 2, cut);                                    // the resend
    ASSERT_TRUE(wait_line("M/E 1: Red → 7 | Green → 6"));
    EXPECT_EQ(program(), 7);
    EXPECT_EQ(hub->tally().atem_preview(), 6);
    EXPECT_FALSE(has_line("M/E 1: Red → 3 | Green → 6")) << "no cut walked from a part";
    ASSERT_TRUE(sw->wait_acks(2, 2s));
    auto acks = sw->acks();
    ASSERT_EQ(acks.size(), 2u) << "only the whole datagram is acknowledged";
    EXPECT_EQ(acks[1].packet_id, 2);
    EXPECT_EQ(status->snapshot().atem_packets, counted + 1) << "the dropped ones are not counted";
}

// A receive failure ends the link with one line; the close of a stop is none.
TEST_F(AtemLoopTest, AReceiveFailureIsOneErrorLine) {
    start_link(false);
    ASSERT_TRUE(sw->wait_handshakes(1, 3s));
    auto socket = reader->socket();
    ASSERT_TRUE(socket);
    socket->close(); // fails the loop's next receive, as a broken socket would
    ASSERT_TRUE(lumivex::testing::eventually([&] { return !lines_at("error").empty(); }, 3s));
    auto errors = lines_at("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR ATEM socket: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("ERROR ATEM socket: ").size());

    // A stop closes the socket under a waiting receive: no line.
    auto done = std::make_shared<OneShotEvent>();
    auto other = std::make_shared<ATEMReader>(settings(), status, log, hub->port);
    const auto greeted = sw->handshakes();
    std::thread([other, done] {
        other->run();
        done->set();
    }).detach();
    ASSERT_TRUE(sw->wait_handshakes(greeted + 1, 3s));
    other->stop();
    ASSERT_TRUE(done->wait_for(3s));
    EXPECT_EQ(lines_at("error").size(), 1u);
}

TEST_F(AtemLoopTest, SocketFailureAndEarlyStop) {
    if (lumivex::testing::udp_binds_to_any_address())
        GTEST_SKIP() << "a bind to a foreign address succeeds here";
    start_link(true, [](Config& cfg) { cfg["atem_local_ip"] = "192.0.2.1"; });
    EXPECT_TRUE(wait_line("ERROR ATEM socket: " + lumivex::testing::ADDRESS_NOT_AVAILABLE_TEXT));
    EXPECT_EQ(sw->handshakes(), 0u);

    auto early = std::make_shared<ATEMReader>(settings(), status, log, hub->port);
    early->stop();
    early->run(); // returns at once, binds nothing
    EXPECT_FALSE(status->snapshot().atem_connected);
}

TEST_F(AtemLoopTest, StopEndsTheLoopWithinItsTimeout) {
    start_link(false);
    ASSERT_TRUE(sw->wait_handshakes(1, 2s));
    auto t0 = std::chrono::steady_clock::now();
    auto done = std::make_shared<OneShotEvent>();
    auto other = std::make_shared<ATEMReader>(settings(), status, log, hub->port);
    std::thread([other, done] {
        other->run();
        done->set();
    }).detach();
    ASSERT_TRUE(sw->wait_handshakes(2, 2s));
    other->stop();
    EXPECT_TRUE(done->wait_for(2.5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

// Every recorded switcher dump, replayed as a switcher sends it after the
// handshake: every packet acknowledged, tally and statistics as recorded.
TEST_F(AtemLoopTest, ReplaysRecordedSwitcherDumps) {
    struct Case {
        const char* file;
        std::size_t packets;
        std::vector<int> program; // per M/E
        std::vector<int> preview;
        std::size_t named;  // inputs with a name
        CameraName input_2; // and the names of input 2
    };
    const Case cases[] = {
        {"1me-v8.1.hex", 13, {3}, {3021}, 23, {"Camera 2", "Cam2"}},
        {"2me-v8.1.hex", 17, {1, 12}, {9, 1}, 37, {"Camera 2", "Cam2"}},
        {"4me4k-v8.2.hex", 38, {1, 16, 1, 1}, {10, 9, 1, 1}, 63, {"CAMERA 2", "C2"}},
        {"constellation-4me-4k-v9.1.hex",
         70,
         {3010, 1, 1, 1},
         {1, 1, 1, 1},
         110,
         {"Camera 2", "CAM2"}},
        {"mini-v8.6.hex", 8, {2}, {1}, 14, {"Camera 2", "CAM2"}},
        {"ps4k-v7.2.hex", 8, {7}, {7}, 23, {"Proj SL", "PrSL"}}, // input 0 has no name
        {"sdi-extreme-iso-v8.8.hex", 15, {1}, {1}, 28, {"6>2 CAM-A", "6A>2"}},
        {"tvshd-v8.2.0.hex", 5, {0}, {0}, 24, {"Input 2", "in2"}},
    };
    const std::filesystem::path fixtures = LUMIVEX_FIXTURES_DIR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto packets = SimSwitcher::load_dump(fixtures / c.file);
        ASSERT_EQ(packets.size(), c.packets);
        for (std::size_t me = 0; me < c.program.size(); ++me) {
            SCOPED_TRACE("M/E " + std::to_string(me + 1));
            stats->reset();
            log = std::make_shared<EventLog>();
            start_link(true, [&](Config& cfg) {
                cfg["me_index"] = static_cast<int>(me);
                cfg["send_preview"] = true;
            });
            ASSERT_TRUE(wait_line("ATEM connected: handshake response received"));
            sw->replay(packets, 0x8001);
            ASSERT_TRUE(sw->wait_acks(packets.size(), 5s));
            auto acks = sw->acks();
            for (std::size_t i = 0; i < acks.size(); ++i)
                EXPECT_EQ(acks[i].packet_id, i + 1);

            auto routed = [](int src) { return src >= 1 && src <= 16 ? src : 0; };
            auto text = [](int cam) { return cam == 0 ? std::string("OFF") : std::to_string(cam); };
            std::int64_t red = routed(c.program[me]);
            std::int64_t green = routed(c.preview[me]);
            ASSERT_TRUE(wait_line("M/E " + std::to_string(me + 1) + ": Red → " + text(red) +
                                  " | Green → " + text(green)));
            EXPECT_EQ(hub->tally().atem_program(), red);
            EXPECT_EQ(hub->tally().atem_preview(), green);
            // Statistics from every M/E's program, whichever is configured.
            std::map<std::string, std::int64_t> expected;
            for (int src : c.program)
                if (src >= 1 && src <= 21)
                    ++expected[std::to_string(src)];
            std::map<std::string, std::int64_t> counted;
            for (auto& [cam, entry] : stats->snapshot()) {
                counted[cam] = entry.count;
                EXPECT_TRUE(entry.active);
            }
            EXPECT_EQ(counted, expected);
            // Every input's names, as the switcher calls them.
            EXPECT_TRUE(wait_status([&](const StatusSnapshot& s) {
                return s.camera_names.size() == c.named;
            })) << status->snapshot().camera_names.size()
                << " inputs named";
            EXPECT_EQ(status->snapshot().camera_names[2], c.input_2);
            // As the bridge does on a stop: the ending link speaks for nobody,
            // so its last words cannot end the next run's airtime.
            reader->stop();
            hub->core->detach_source();
        }
    }
}

// A keyer the switcher puts on air reaches the core as a second program
// camera (and, staying on after the next transition, a preview one); the
// M/E line and the units still follow the buses.
TEST_F(AtemTest, AKeyerOnAirJoinsTheProgramSet) {
    using S = SimSwitcher;
    configure([](Config& cfg) { cfg["send_preview"] = true; });
    std::string top(24, '\0');
    top[0] = 1; // one M/E
    top[2] = 1; // one DSK
    std::string key(20, '\0');
    key[2] = 2; // pattern key: its fill only
    key[7] = 6; // fill: camera 6
    feed(S::handshake_response());
    data(S::block("_ver", std::string("\0\2\0\x1e", 4)) + S::block("_top", top) +
         S::block("_MeC", std::string("\0\1\0\0", 4)) + S::block("KeBP", key) + S::PrgI(0, 3) +
         S::PrvI(0, 4));
    EXPECT_EQ(hub->core->view().cameras,
              (std::vector<CameraTally>{{3, true, false}, {4, false, true}}));
    data(S::block("KeOn", std::string("\0\0\1\0", 4)));
    const TallyView view = hub->core->view();
    EXPECT_EQ(view.cameras,
              (std::vector<CameraTally>{{3, true, false}, {4, false, true}, {6, true, true}}));
    EXPECT_EQ(view.red, 3);
    EXPECT_EQ(status->snapshot().on_air, (std::vector<std::int64_t>{3, 6}));
    EXPECT_EQ(me_lines(), (std::vector<std::string>{"M/E 1: Red → 3 | Green → 4"}));
    EXPECT_NE(hub->payload().find("ROUTING:\n0 3\n1 4\n"), std::string::npos) << hub->payload();
}

// A link that picks the old session up again after a loss gets no second
// dump: the keyer it described still counts with the next cut. A new
// session's dump starts from nothing.
TEST_F(AtemTest, KeyersOutliveALossButNotANewSession) {
    using S = SimSwitcher;
    std::string top(24, '\0');
    top[0] = 1;
    std::string key(20, '\0');
    key[2] = 2; // pattern key, fill camera 6
    key[7] = 6;
    feed(S::handshake_response());
    data(S::block("_top", top) + S::block("_MeC", std::string("\0\1\0\0", 4)) +
         S::block("KeBP", key) + S::block("KeOn", std::string("\0\0\1\0", 4)) + S::PrgI(0, 3));
    EXPECT_EQ(status->snapshot().on_air, (std::vector<std::int64_t>{3, 6}));
    hub->port->connected(false, 0.0); // what the loss tells the core
    reader->forget(true);
    data(S::PrgI(0, 4));
    EXPECT_EQ(status->snapshot().on_air, (std::vector<std::int64_t>{4, 6}));
    // Lost again, and this time the switcher answers with a new session.
    hub->port->connected(false, 0.0);
    reader->forget(true);
    feed(S::handshake_response());
    next_id = 0;
    data(S::PrgI(0, 5));
    EXPECT_EQ(status->snapshot().program, 5);
    EXPECT_EQ(status->snapshot().on_air, (std::vector<std::int64_t>{5}));
}
