// The TSL UMD output: the exact bytes of 3.1 and 5.0 messages (as the protocol
// documents them, where receiver libraries differ), which display shows what,
// its settings, and real receivers on 127.0.0.1 over UDP and TCP.
#include <gtest/gtest.h>

#include <thread>

#include "config/settings.h"
#include "config/settings_check.h"
#include "outputs/tsl/tsl_output.h"
#include "outputs/tsl/tsl_packets.h"
#include "platform/socket.h"
#include "test_env.h"

using namespace lumivex;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

std::string hex(std::string_view s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// --- The bytes ---------------------------------------------------------------

TEST(TslPackets, Version31IsAddressControlAndSixteenCharacters) {
    struct Case {
        tsl::Display display;
        std::string expected;
    };
    const Case cases[] = {
        // Address 0 is a display like any other: 0x80 + 0.
        {{0, false, false, "CAM 1"}, bytes({0x80, 0x30}) + "CAM 1           "},
        {{5, true, false, "Camera 5"}, bytes({0x85, 0x31}) + "Camera 5        "},
        {{126, false, true, "X"}, bytes({0xFE, 0x32}) + "X               "},
        {{7, true, true, "Both"}, bytes({0x87, 0x33}) + "Both            "},
        // Cut to 16; Latin-1 as single bytes, anything else and controls as "?".
        {{1, false, false, "ABCDEFGHIJKLMNOPQR"}, bytes({0x81, 0x30}) + "ABCDEFGHIJKLMNOP"},
        {{1, false, false, "Bühne\tSüd"},
         bytes({0x81, 0x30}) + "B\xFChne?S\xFC"
                               "d       "},
        {{1, false, false, "摄像机 1→"}, bytes({0x81, 0x30}) + "??? 1?          "},
    };
    for (const Case& c : cases) {
        auto packet = tsl::v31_packet(c.display);
        EXPECT_EQ(hex(packet), hex(c.expected)) << c.display.text;
        EXPECT_EQ(packet.size(), 18u);
    }
}

// The flags byte is the fourth (after the byte count and the version), and
// text beyond ASCII is UTF-16LE with the flags' bit 0: tsl-umd-v5 reads the
// flags from the version's byte and the text as ASCII, so it cannot show this.
TEST(TslPackets, Version50IsOneDisplayMessageWithLampsOnBothSidesAndText) {
    struct Case {
        tsl::Display display;
        std::uint16_t screen;
        std::string expected;
    };
    const Case cases[] = {
        {{1, false, false, "CAM 1"},
         0,
         bytes({0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x00, 0x05, 0x00}) + "CAM 1"},
        // Program: red on the right lamp, the text and the left lamp.
        {{0, true, false, "A"},
         0,
         bytes({0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD5, 0x00, 0x01, 0x00}) + "A"},
        // Preview: green; both: amber. Screen and index little-endian.
        {{0x0203, false, true, "B"},
         0x1234,
         bytes({0x0B, 0x00, 0x00, 0x00, 0x34, 0x12, 0x03, 0x02, 0xEA, 0x00, 0x01, 0x00}) + "B"},
        {{9, true, true, ""},
         0xFFFF,
         bytes({0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x09, 0x00, 0xFF, 0x00, 0x00, 0x00})},
        {{2, false, false, "Bühne"}, 0, bytes({0x14, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00,
                                               0xC0, 0x00, 0x0A, 0x00, 'B',  0,    0xFC, 0,
                                               'h',  0,    'n',  0,    'e',  0})},
        // Beyond the basic plane: a surrogate pair.
        {{3, false, false, "\U0001F3A5"},
         0,
         bytes({0x0E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0xC0, 0x00, 0x04, 0x00, 0x3C, 0xD8,
                0xA5, 0xDF})},
        // A control character is no text to show.
        {{4, false, false, "a\nb"},
         0,
         bytes({0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xC0, 0x00, 0x03, 0x00}) + "a?b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(tsl::v50_packet(c.display, c.screen)), hex(c.expected)) << c.display.text;
}

TEST(TslPackets, Version50OverTcpIsFramedAndEveryDleDoubled) {
    struct Case {
        std::string packet;
        std::string expected;
    };
    const Case cases[] = {
        {bytes({0x01, 0x02}), bytes({0xFE, 0x02, 0x01, 0x02})},
        {bytes({0xFE}), bytes({0xFE, 0x02, 0xFE, 0xFE})},
        {bytes({0x00, 0xFE, 0xFE, 0x02}), bytes({0xFE, 0x02, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0x02})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(tsl::v50_tcp_frame(c.packet)), hex(c.expected));
    // Index 254 is a DLE in the message: doubled, and the byte count stays that
    // of the message itself.
    auto frame = tsl::v50_tcp_frame(tsl::v50_packet({254, true, false, "A"}, 0));
    EXPECT_EQ(hex(frame), hex(bytes({0xFE, 0x02, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFE,
                                     0x00, 0xD5, 0x00, 0x01, 0x00, 'A'})));
}

// --- Which display shows what ------------------------------------------------

TEST(TslMessages, EveryCameraOfTheRangeIsADisplayWithItsOwnState) {
    TslFrame frame{
        .cameras = {{2, true, false}, {3, false, true}, {4, true, true}}, .first = 1, .last = 5};
    CameraNames names{{1, {"Camera One", "C1"}}, {3, {"", "C3"}}};
    TslSettings settings;
    settings.addresses = {{3, 0}, {5, 200}};
    TslDestination v31;
    v31.protocol = TslProtocol::v31;

    auto m = TslSender::messages(frame, names, settings, v31);
    // Camera 3 on address 0; camera 5 on 200, which 3.1 cannot carry.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], tsl::v31_packet({1, false, false, "Camera One"}));
    EXPECT_EQ(m[2], tsl::v31_packet({2, true, false, "CAM 2"}));
    EXPECT_EQ(m[0], tsl::v31_packet({0, false, true, "CAM 3"})); // no long name: CAM N
    EXPECT_EQ(m[4], tsl::v31_packet({4, true, true, "CAM 4"}));

    settings.short_names = true;
    TslDestination v50;
    v50.screen = 7;
    m = TslSender::messages(frame, names, settings, v50);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[1], tsl::v50_packet({1, false, false, "C1"}, 7));
    EXPECT_EQ(m[0], tsl::v50_packet({0, false, true, "C3"}, 7));
    EXPECT_EQ(m[200], tsl::v50_packet({200, false, false, "CAM 5"}, 7));

    v50.transport = TslTransport::tcp;
    m = TslSender::messages(frame, names, settings, v50);
    EXPECT_EQ(m[1], tsl::v50_tcp_frame(tsl::v50_packet({1, false, false, "C1"}, 7)));
}

TEST(TslMessages, SharedAddressShowsTheFirstCameraAndHugeRangesAreCut) {
    TslSettings settings;
    settings.addresses = {{1, 2}};
    TslDestination v50;
    auto m = TslSender::messages({.cameras = {{2, true, false}}, .first = 1, .last = 2}, {},
                                 settings, v50);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[2], tsl::v50_packet({2, false, false, "CAM 1"}, 0));

    m = TslSender::messages({.cameras = {}, .first = 1, .last = INT64_MAX}, {}, {}, v50);
    EXPECT_EQ(m.size(), static_cast<std::size_t>(TslSender::MAX_CAMERAS));
    EXPECT_TRUE(TslSender::messages({.cameras = {}, .first = 3, .last = 2}, {}, {}, v50).empty());
}

// --- Settings ----------------------------------------------------------------

TEST(TslSettings, NormalisingKeepsWhatAReceiverCanUseAndDefaultsTheRest) {
    json record = normalize(json::parse(R"({
        "tsl_enabled": "yes",
        "tsl_destinations": [
            {"ip": "127.0.0.1", "port": "9000", "protocol": "3.1", "transport": "tcp"},
            {"ip": "127.0.0.1", "port": 9001, "protocol": "4", "screen": 70000},
            {"ip": "localhost", "port": 9002},
            {"ip": "127.0.0.1", "port": 0},
            "127.0.0.1:9003"
        ],
        "tsl_names": "SHORT",
        "tsl_addresses": {"1": 0, " 2 ": "5", "3": -1, "4": 65535, "x": 1, "0": 3, "6": 7.9},
        "tsl_repeat_ms": 5
    })"));
    EXPECT_EQ(record["tsl_enabled"], true);
    EXPECT_EQ(record["tsl_destinations"], json::parse(R"([
        {"ip": "127.0.0.1", "port": 9000, "protocol": "3.1", "transport": "tcp", "screen": 0},
        {"ip": "127.0.0.1", "port": 9001, "protocol": "5.0", "transport": "udp", "screen": 65535}
    ])"));
    EXPECT_EQ(record["tsl_names"], "long");
    EXPECT_EQ(record["tsl_addresses"], json::parse(R"({"1": 0, "2": 5, "6": 7})"));
    EXPECT_EQ(record["tsl_repeat_ms"], 100);
    EXPECT_EQ(normalize(record), record);

    Settings s = Settings::from(record);
    EXPECT_TRUE(s.tsl.enabled);
    ASSERT_EQ(s.tsl.destinations.size(), 2u);
    EXPECT_EQ(s.tsl.destinations[0],
              (TslDestination{"127.0.0.1", 9000, TslProtocol::v31, TslTransport::tcp, 0}));
    EXPECT_EQ(s.tsl.address_of(1), 0);
    EXPECT_EQ(s.tsl.address_of(2), 5);
    EXPECT_EQ(s.tsl.address_of(3), 3);
    EXPECT_EQ(s.tsl.repeat_ms, 100);

    // Off by default, and the list is bounded.
    EXPECT_FALSE(Settings::from(DEFAULT_CONFIG).tsl.enabled);
    json many = json::array();
    for (int i = 0; i < 20; ++i)
        many.push_back({{"ip", "127.0.0.1"}, {"port", 9000 + i}});
    EXPECT_EQ(normalize({{"tsl_destinations", many}})["tsl_destinations"].size(),
              TslSettings::MAX_DESTINATIONS);
}

TEST(TslSettings, ASaveIsRefusedForADestinationNoReceiverCouldBeAt) {
    auto dest = [](json ip, json port) { return json{{"ip", ip}, {"port", port}}; };
    struct Case {
        json destinations;
        std::string message; // empty: accepted
    };
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(dest("127.0.0.1", 9000));
    const Case cases[] = {
        {json::array({dest("127.0.0.1", 9000), dest("198.18.1.3", "9001")}), ""},
        {json::array(), ""},
        {json::array({dest("127.0.0.1", 9000), dest("localhost", 9001)}),
         "tsl_destinations: destination 2: \"localhost\" is not an IPv4 address"},
        {json::array({dest(nullptr, 9000)}), "tsl_destinations: destination 1: null is not"},
        {json::array({dest("127.0.0.1", 65536)}),
         "tsl_destinations: destination 1: 65536 is not a port number (1 to 65535)"},
        {json::array({dest("127.0.0.1", "90.5")}), "destination 1: \"90.5\" is not a port"},
        {json::array({"127.0.0.1:9000"}), "destination 1: \"127.0.0.1:9000\" is not a destination"},
        {"127.0.0.1", "tsl_destinations: \"127.0.0.1\" is not a list of destinations"},
        {seventeen, "tsl_destinations: 17 destinations, at most 16"},
    };
    for (const Case& c : cases) {
        auto problem = check_settings({{"tsl_destinations", c.destinations}});
        if (c.message.empty()) {
            EXPECT_FALSE(problem) << c.destinations.dump();
            continue;
        }
        ASSERT_TRUE(problem) << c.destinations.dump();
        EXPECT_EQ(problem->field, "tsl_destinations");
        EXPECT_NE(problem->message.find(c.message), std::string::npos) << problem->message;
    }
}

// --- Real receivers ----------------------------------------------------------

struct Received {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
};

// A UDP receiver on a free port of 127.0.0.1.
struct UdpReceiver {
    net::UdpSocket socket{"127.0.0.1", 0};
    std::uint16_t port() const { return socket.local().port; }
    std::optional<std::string> next(std::chrono::milliseconds wait = 3000ms) {
        auto d = socket.receive(2048, wait);
        return d ? std::optional(d->data) : std::nullopt;
    }
};

struct TslOutputTest : ::testing::Test {
    std::shared_ptr<Status> status = std::make_shared<Status>();
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<TslOutput> output;

    Settings settings_for(std::vector<TslDestination> destinations, std::int64_t repeat_ms) {
        Settings s;
        s.input_first = 1;
        s.input_last = 3;
        s.tsl.enabled = true;
        s.tsl.destinations = std::move(destinations);
        s.tsl.repeat_ms = repeat_ms;
        return s;
    }

    void start(const Settings& s) {
        output = std::make_shared<TslOutput>(s, status, log);
        output->start();
    }

    void show(std::vector<CameraTally> cameras) {
        TallyView view;
        view.cameras = std::move(cameras);
        output->show(view, true);
        output->deliver();
    }

    std::size_t log_lines(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& e : log->snapshot().entries)
            n += e.message.find(text) != std::string::npos;
        return n;
    }

    void TearDown() override {
        if (output)
            output->stop();
    }
};

TEST_F(TslOutputTest, UdpSendsEveryDisplayThenOnlyChangesThenAllAgainOnTheInterval) {
    UdpReceiver rx;
    start(settings_for({{"127.0.0.1", rx.port(), TslProtocol::v31, TslTransport::udp}}, 60000));
    // At the start: every display of the range, all off.
    for (int address = 1; address <= 3; ++address)
        EXPECT_EQ(rx.next(),
                  tsl::v31_packet({address, false, false, "CAM " + std::to_string(address)}));

    show({{2, true, false}});
    EXPECT_EQ(rx.next(), tsl::v31_packet({2, true, false, "CAM 2"}));
    show({{2, false, true}, {3, true, false}});
    EXPECT_EQ(rx.next(), tsl::v31_packet({2, false, true, "CAM 2"}));
    EXPECT_EQ(rx.next(), tsl::v31_packet({3, true, false, "CAM 3"}));
    EXPECT_FALSE(rx.next(300ms)); // nothing changed, nothing sent
    output->stop();

    // A short interval repeats every display, names as the status holds them.
    status->update([](StatusFields& f) { f.camera_names[1] = {"Kran", "KR"}; });
    UdpReceiver rx50;
    start(settings_for({{"127.0.0.1", rx50.port(), TslProtocol::v50, TslTransport::udp, 4}}, 200));
    std::map<std::string, int> seen; // each message and how often it came
    auto every_display_twice = [&] {
        return seen.size() == 3 &&
               std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.second >= 2; });
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!every_display_twice() && std::chrono::steady_clock::now() < until) {
        auto packet = rx50.next();
        ASSERT_TRUE(packet);
        ++seen[*packet];
    }
    EXPECT_TRUE(every_display_twice());
    EXPECT_EQ(seen.count(tsl::v50_packet({1, false, false, "Kran"}, 4)), 1u);
}

// A TCP receiver that is not there yet: one log line for the outage, no
// matter how long it lasts; once it listens, it gets every display, framed.
TEST_F(TslOutputTest, TcpReceiverThatComesLateGetsEverythingAndTheOutageIsLoggedOnce) {
    int port = 0;
    {
        net::TcpListener probe("127.0.0.1", 0, 1);
        port = probe.local().port;
    }
    start(settings_for({{"127.0.0.1", port, TslProtocol::v50, TslTransport::tcp, 0}}, 60000));
    ASSERT_TRUE(lumivex::testing::eventually([&] { return log_lines("not reachable") > 0; }));
    show({{1, true, false}});            // staged while down
    std::this_thread::sleep_for(1200ms); // a few retries
    EXPECT_EQ(log_lines("TSL 5.0 TCP 127.0.0.1:" + std::to_string(port) + " not reachable"), 1u);

    net::TcpListener listener("127.0.0.1", port, 4);
    auto stream = listener.accept(15000ms);
    ASSERT_TRUE(stream);
    stream->set_timeouts(3000ms, 3000ms);
    std::string expected;
    for (int address = 1; address <= 3; ++address)
        expected += tsl::v50_tcp_frame(
            tsl::v50_packet({address, address == 1, false, "CAM " + std::to_string(address)}, 0));
    std::string got;
    char buf[512];
    while (got.size() < expected.size()) {
        auto n = stream->receive(buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        got.append(buf, *n);
    }
    EXPECT_EQ(hex(got), hex(expected));
    ASSERT_TRUE(lumivex::testing::eventually([&] { return log_lines("sending again") == 1; }));

    // The receiver goes away: the outage is logged once more, and a change
    // reaches the receiver that takes its place.
    stream->close();
    listener.close();
    ASSERT_TRUE(lumivex::testing::eventually([&] {
        // The first write after the close may still be taken; a later one fails.
        show({{2, true, false}});
        show({{3, true, false}});
        return log_lines("not reachable") == 2;
    }));
    net::TcpListener again("127.0.0.1", port, 4);
    auto second = again.accept(15000ms);
    ASSERT_TRUE(second);
    stream.reset();
}

} // namespace
