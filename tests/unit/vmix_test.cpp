// vMix as a tally source: its messages taken apart with their bounds, the
// tally digits and the XML's names, and the reader against a simulated vMix
// (greeting, tally, names, a closed connection and the reconnection).
#include <thread>

#include <gtest/gtest.h>

#include "sources/vmix/vmix_protocol.h"
#include "sources/vmix/vmix_reader.h"
#include "tally_fixture.h"
#include "vmix_sim.h"

using namespace lumivex;
using namespace lumivex::testing;
using Kind = VmixStream::Message::Kind;

namespace {

// Everything a stream hands out after the given chunks.
std::vector<VmixStream::Message> split(std::initializer_list<std::string_view> chunks) {
    VmixStream stream;
    std::vector<VmixStream::Message> out;
    for (auto chunk : chunks) {
        stream.feed(chunk);
        while (auto m = stream.next())
            out.push_back(*m);
    }
    return out;
}

} // namespace

TEST(VmixStream, SplitsLinesAndAnnouncedDocumentsAcrossChunks) {
    auto got = split({"VERSION OK 27.0.0.49\r\nTALLY OK 01", "2\r\nXML 15\r\n<vmix>",
                      "</vmix>\r\nTALLY OK 1\n"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "VERSION OK 27.0.0.49");
    EXPECT_EQ(got[1].text, "TALLY OK 012");
    EXPECT_EQ(got[2].kind, Kind::xml);
    EXPECT_EQ(got[2].text, "<vmix></vmix>");
    EXPECT_EQ(got[3].text, "TALLY OK 1"); // a bare LF ends a line too

    // A document may hold line breaks; its size, not its lines, ends it.
    got = split({"XML 9\r\n<a>\r\n</a>TALLY OK 2\r\n"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "<a>\r\n</a>");
    EXPECT_EQ(got[1].text, "TALLY OK 2");
    // An announcement that is no number is just a line.
    got = split({"XML 12x\r\n"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::line);
}

TEST(VmixStream, EndlessLineAndHugeDocumentCostBoundedMemory) {
    VmixStream stream;
    const std::string chunk(64 * 1024, 'x');
    std::size_t told = 0;
    for (int i = 0; i < 200; ++i) { // 12.5 MB without a line break
        stream.feed(chunk);
        while (auto m = stream.next()) {
            EXPECT_EQ(m->kind, Kind::line_too_long);
            ++told;
        }
    }
    EXPECT_EQ(told, 1u);
    stream.feed("rest of it\r\nTALLY OK 21\r\n");
    auto m = stream.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "TALLY OK 21");

    // Announced beyond the bound: skipped as it arrives, then lines again.
    const std::size_t size = VmixStream::MAX_XML + 10;
    stream.feed("XML " + std::to_string(size) + "\r\n<vmix>");
    m = stream.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::xml_too_large);
    EXPECT_EQ(m->bytes, size);
    std::size_t left = size - 6;
    while (left > chunk.size()) {
        stream.feed(chunk);
        EXPECT_FALSE(stream.next());
        left -= chunk.size();
    }
    stream.feed(std::string(left, 'y') + "TALLY OK 12\r\n");
    m = stream.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "TALLY OK 12");
}

TEST(VmixTally, FirstProgramAndPreviewInputs) {
    struct Case {
        std::string_view line;
        std::optional<VmixTally> expected;
    } cases[] = {
        {"TALLY OK 0120", VmixTally{2, 3}},      {"TALLY OK 2001", VmixTally{4, 1}},
        {"TALLY OK 0000", VmixTally{0, 0}},      {"TALLY OK ", VmixTally{0, 0}},
        {"TALLY OK 1121", VmixTally{1, 3}}, // an overlay on air too: the first counts
        {"TALLY OK 01a", std::nullopt},          {"TALLY ER", std::nullopt},
        {"FUNCTION OK Completed", std::nullopt},
    };
    for (const auto& c : cases) {
        auto digits = tally_digits(c.line);
        ASSERT_EQ(digits.has_value(), c.expected.has_value()) << c.line;
        if (digits) {
            EXPECT_EQ(read_tally(*digits), *c.expected) << c.line;
        }
    }
}

TEST(VmixXml, NamesFromInputsOnly) {
    const std::string xml =
        "<vmix><version>27</version><inputs>"
        "<input key=\"a\" number=\"1\" type=\"Capture\" title=\"Cam &amp; Co &#8594;\" "
        "shortTitle=\"CC\">Cam</input>"
        "<input number='2' title=\"Wide &quot;A&quot;\" shortTitle=\"W\"><overlay index=\"0\" "
        "key=\"z\"/></input>"
        "<input title=\"no number\"/>"
        "<input number=\"3\" title=\"Bad \xff byte\"/>"
        "</inputs><overlays><overlay number=\"1\"/></overlays>"
        "<input number=\"9\" title=\"outside inputs\"/></vmix>";
    CameraNames names = read_input_names(xml);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1].long_name, "Cam & Co →");
    EXPECT_EQ(names[1].short_name, "CC");
    EXPECT_EQ(names[2].long_name, "Wide \"A\"");
    EXPECT_EQ(names[3].long_name, "Bad \xEF\xBF\xBD byte");
    EXPECT_TRUE(read_input_names("<vmix>garbage").empty());
}

namespace {

struct VmixReaderTest : TallyFixture {
    std::unique_ptr<sim::VmixSim> vmix;
    std::shared_ptr<TestHub> hub;
    std::shared_ptr<VmixReader> reader;

    void start_reader(int port) {
        configure([&](Config& cfg) {
            cfg["tally_source"] = "vmix";
            cfg["vmix_port"] = port;
            cfg["send_preview"] = true;
        });
        hub = make_hub();
        reader = std::make_shared<VmixReader>(settings(), status, log, hub->port);
        reader->first_retry = 100ms;
        reader->max_retry = 200ms;
        std::thread([r = reader] { r->run(); }).detach();
    }

    void TearDown() override {
        if (reader)
            reader->stop();
        TallyFixture::TearDown();
    }

    bool wait_tally(std::int64_t program, std::int64_t preview) {
        return lumivex::testing::wait_status(
            *status,
            [&](const StatusSnapshot& s) {
                return s.atem_connected && s.program == program && s.preview == preview;
            },
            5000ms);
    }
};

} // namespace

TEST_F(VmixReaderTest, FollowsVmixAndReconnectsWhenItCloses) {
    vmix = std::make_unique<sim::VmixSim>(sim::VmixSim::Options{});
    vmix->rename(3, "Pulpit");
    start_reader(vmix->port());
    // The state comes at once, not only at the next change.
    ASSERT_TRUE(wait_tally(1, 2));
    ASSERT_TRUE(vmix->wait_until([&] { return vmix->subscribers() == 1; }, 5000ms));
    EXPECT_EQ(vmix->received(), (std::vector<std::string>{"SUBSCRIBE TALLY", "TALLY", "XML"}));
    EXPECT_TRUE(lumivex::testing::wait_status(*status, [](const StatusSnapshot& s) {
        auto it = s.camera_names.find(3);
        return it != s.camera_names.end() && it->second.long_name == "Pulpit";
    }));
    EXPECT_TRUE(has_line("vMix connected: 127.0.0.1:" + std::to_string(vmix->port())));
    EXPECT_EQ(status->snapshot().atem_session, "vMix 27.0.0.49");

    vmix->set_preview(3);
    vmix->cut();
    ASSERT_TRUE(wait_tally(3, 1));

    // vMix closes: the tally is stale until the reader is back.
    vmix->drop_clients();
    ASSERT_TRUE(wait_line("vMix connection lost - reconnecting", 5000ms));
    ASSERT_TRUE(vmix->wait_until([&] { return vmix->subscribers() == 1; }, 5000ms));
    vmix->set_program(5);
    ASSERT_TRUE(wait_tally(5, 1));

    reader->stop();
    EXPECT_TRUE(lumivex::testing::wait_status(
        *status, [](const StatusSnapshot& s) { return !s.atem_connected; }));
}

TEST_F(VmixReaderTest, AbsentVmixIsLoggedOnceAndFoundWhenItStarts) {
    const int port = free_tcp_port();
    start_reader(port);
    ASSERT_TRUE(wait_line("Connecting to vMix 127.0.0.1:" + std::to_string(port)));
    std::this_thread::sleep_for(600ms); // several attempts
    std::size_t failures = 0;
    for (const auto& m : messages())
        failures += m.starts_with("vMix connect failed: ");
    EXPECT_EQ(failures, 1u);

    sim::VmixSim::Options options;
    options.port = port;
    vmix = std::make_unique<sim::VmixSim>(options);
    EXPECT_TRUE(wait_tally(1, 2));
}

TEST_F(VmixReaderTest, SilentVmixIsAskedThenCountedLost) {
    // A listener that accepts and never answers, as a vMix that hangs.
    net::TcpListener silent("127.0.0.1", 0, 4);
    configure([&](Config& cfg) {
        cfg["tally_source"] = "vmix";
        cfg["vmix_port"] = silent.local().port;
    });
    hub = make_hub();
    reader = std::make_shared<VmixReader>(settings(), status, log, hub->port);
    reader->probe_after = 300ms;
    reader->lost_after = 900ms;
    std::thread([r = reader] { r->run(); }).detach();
    auto peer = silent.accept(3000ms);
    ASSERT_TRUE(peer);
    peer->set_timeouts(200ms, 1000ms);
    peer->send_all("VERSION OK 27.0.0.49\r\n");
    ASSERT_TRUE(lumivex::testing::wait_status(
        *status, [](const StatusSnapshot& s) { return s.atem_connected; }));
    // Greeting first, then the question asked of a silent vMix.
    std::string got;
    char buffer[256];
    auto deadline = std::chrono::steady_clock::now() + 3000ms;
    while (got.find("XML\r\nTALLY\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        if (auto n = peer->receive(buffer, sizeof buffer); n && *n > 0)
            got.append(buffer, *n);
    EXPECT_EQ(got, "SUBSCRIBE TALLY\r\nTALLY\r\nXML\r\nTALLY\r\n");
    EXPECT_TRUE(wait_line("vMix silent for 0.9 s", 3000ms));
    EXPECT_TRUE(lumivex::testing::wait_status(
        *status, [](const StatusSnapshot& s) { return !s.atem_connected; }));
}
