// OBS Studio as the tally source of the real program: lumivex-obs-sim's
// options, the walk-through (password, cuts and preview, nested scenes and
// groups, a hidden camera, studio mode off, OBS quitting and coming back), a
// wrong password, and peers that are not OBS: an HTTP server, an OBS of the
// old protocol, garbage and a frame of 100 MB.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "fault_support.h"
#include "obs_sim.h"
#include "tool_process.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const json CAMERAS = {"Camera 1", "Camera 2", "Camera 3", "Camera 4"};

// A bridge whose source is the OBS on `port`, with one unit connected.
struct ObsRig {
    ObsRig(int obs_port, const std::string& password)
        : rig([&](json& cfg) {
              cfg["tally_source"] = "obs";
              cfg["atem_enabled"] = false;
              cfg["obs_ip"] = "127.0.0.1";
              cfg["obs_port"] = obs_port;
              cfg["obs_password"] = password;
              cfg["obs_cameras"] = CAMERAS;
          }) {}

    bool shows(int program, int preview, std::chrono::milliseconds timeout = 10s) {
        return wait_for(
            [&] {
                auto d = unit->dumps();
                return !d.empty() && d.back().pgm == program && d.back().pvw == preview;
            },
            timeout);
    }
    bool connected(bool yes) {
        return wait_for([&] { return rig.status()["atem_connected"] == yes; }, 15s);
    }
    bool on_air(const json& red, const json& green) {
        return wait_for(
            [&] {
                auto s = rig.status();
                return s["on_air"] == red && s["on_preview"] == green;
            },
            10s);
    }

    Rig rig;
    std::unique_ptr<sim::SimUnit> unit;
};

TEST(ObsTool, HelpAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"--help"}, 0, "obs-websocket 5"},
        {{"--version"}, 0, "lumivex-obs-sim (Lumivex) "},
        {{"--port", "0"}, 2, "--port wants a whole number from 1 to 65535"},
        {{"--bogus"}, 2, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        Tool sim("lumivex-obs-sim", c.args);
        EXPECT_EQ(sim.wait_exit(), c.status) << c.args[0];
        EXPECT_NE(sim.output().find(c.output), std::string::npos) << sim.output();
    }
    // The port held by another tool: a clear line, not a silent share.
    net::TcpListener taken("127.0.0.1", 0, 1);
    Tool busy("lumivex-obs-sim", {"--port", std::to_string(taken.local().port)});
    EXPECT_EQ(busy.wait_exit(), 1);
    EXPECT_NE(busy.output().find("cannot listen on 127.0.0.1:"), std::string::npos)
        << busy.output();
}

// The README's walk-through with OBS, then OBS quitting and coming back.
TEST(ObsSource, ScenesStudioModeAndHiddenSourcesReachTheUnitAndARestartIsFollowed) {
    const int port = free_port(SOCK_STREAM);
    const std::vector<std::string> args{"--port", std::to_string(port), "--password", "s3cret-pw"};
    auto sim = std::make_unique<Tool>("lumivex-obs-sim", args);
    ASSERT_TRUE(sim->wait_for("listening on 127.0.0.1:" + std::to_string(port))) << sim->output();
    ObsRig o(port, "s3cret-pw");
    o.rig.start();
    o.unit = o.rig.unit();
    // Wide (Camera 1) on program, Close-up on preview: its Camera 4 is hidden.
    ASSERT_TRUE(o.shows(1, 2)) << sim->output();
    EXPECT_TRUE(o.on_air({1}, {2}));
    auto status = o.rig.status();
    EXPECT_EQ(status["atem_session"], "obs-websocket 5.5.2");
    EXPECT_EQ(status["camera_names"]["3"]["long"], "Camera 3");

    // The pages see whether a password is set, never the password.
    auto config = o.rig.get("/api/config")["config"];
    EXPECT_FALSE(config.contains("obs_password"));
    EXPECT_EQ(config["obs_password_set"], true);
    EXPECT_EQ(o.rig.get("/api/debug")["config"].dump().find("s3cret"), std::string::npos);

    // A nested scene and a group: every camera they show, the table's first to the units.
    sim->type("pvw Picture in picture");
    EXPECT_TRUE(o.on_air({1}, {1, 4}));
    sim->type("pvw Two-shot");
    EXPECT_TRUE(o.shows(1, 2));
    sim->type("cut");
    EXPECT_TRUE(o.shows(2, 1));
    EXPECT_TRUE(o.on_air({2, 3}, {1}));
    sim->type("toggle Two-shot Camera 2"); // hidden: no longer red
    EXPECT_TRUE(o.shows(3, 1));
    sim->type("pgm Slides"); // no camera on air
    EXPECT_TRUE(o.on_air(json::array(), {1}));
    sim->type("pgm Two-shot");
    // Studio mode off: no preview, and no error.
    auto seq = o.rig.log_seq();
    sim->type("studio off");
    EXPECT_TRUE(o.on_air({3}, json::array()));
    EXPECT_TRUE(o.shows(3, 0));
    for (const auto& m : o.rig.messages_since(seq))
        EXPECT_EQ(m.find("OBS"), std::string::npos) << m;

    // OBS quits: stale until it is back, then read afresh.
    seq = o.rig.log_seq();
    sim->type("quit");
    EXPECT_EQ(sim->wait_exit(), 0);
    ASSERT_TRUE(o.connected(false));
    EXPECT_TRUE(o.rig.wait_log_since(seq, "OBS connection lost", 5s) ||
                o.rig.wait_log_since(seq, "OBS closed the connection", 1s));
    std::this_thread::sleep_for(1500ms); // a few refused reconnections
    EXPECT_EQ(o.rig.count_since(seq, "OBS connect failed: "), 1u);
    sim = std::make_unique<Tool>("lumivex-obs-sim", args);
    ASSERT_TRUE(sim->wait_for("listening on 127.0.0.1:" + std::to_string(port))) << sim->output();
    EXPECT_TRUE(o.connected(true));
    EXPECT_TRUE(o.shows(1, 2));
    for (const auto& m : o.rig.messages_since(0))
        EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(ObsSource, AWrongPasswordIsOneClearLineAndNoRetryStorm) {
    sim::ObsSim obs({.password = "right"});
    ObsRig o(obs.port(), "wrong");
    auto seq = o.rig.log_seq();
    o.rig.start();
    ASSERT_TRUE(o.rig.wait_log_since(seq, "OBS connect failed: ", 10s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(obs.connections(), 1);
    auto lines = o.rig.messages_since(seq);
    std::vector<std::string> failures;
    for (const auto& m : lines)
        if (m.starts_with("OBS connect failed: "))
            failures.push_back(m);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("OBS refused the password"), std::string::npos) << failures[0];
    EXPECT_EQ(o.rig.status()["atem_connected"], false);

    // The right password saved: the source starts again and connects at once.
    auto r = o.rig.post("/api/save", json{{"obs_password", "right"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(o.connected(true));
    // A save that leaves the password out keeps it.
    r = o.rig.post("/api/save", json{{"obs_port", obs.port()}, {"obs_password_set", false}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(o.rig.get("/api/config")["config"]["obs_password_set"], true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(o.rig.status()["atem_connected"], true);
}

// Clients the simulator refuses as OBS does: one of the old protocol is told
// which version is needed.
TEST(ObsSim, ClosesClientsOfTheOldProtocolOrAnotherRpcVersionWithOBSCodes) {
    sim::ObsSim obs({});
    struct Case {
        std::string first_message;
        int code;
        std::string reason;
    } cases[] = {
        {R"({"request-type":"GetVersion","message-id":"1"})", 4003, "This is obs-websocket 5"},
        {R"({"op":6,"d":{"requestType":"GetVersion","requestId":"x"}})", 4007, "not identified"},
        {R"({"op":1,"d":{"rpcVersion":2}})", 4010, "RPC version"},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        ws.next_layer().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(obs.port())});
        ws.handshake("127.0.0.1", "/");
        beast::flat_buffer buffer;
        ws.read(buffer); // Hello
        ws.text(true);
        ws.write(asio::buffer(c.first_message));
        beast::error_code ec;
        buffer.clear();
        ws.read(buffer, ec);
        EXPECT_EQ(ec, websocket::error::closed) << c.first_message;
        EXPECT_EQ(ws.reason().code, c.code) << c.first_message;
        EXPECT_NE(std::string(ws.reason().reason.data(), ws.reason().reason.size()).find(c.reason),
                  std::string::npos)
            << ws.reason().reason;
    }
}

// A peer on the OBS port that is not obs-websocket 5, one kind per connection.
class FakeObs {
public:
    enum class Kind { http, old_protocol, garbage_then_huge_frame };
    explicit FakeObs(Kind kind)
        : _kind(kind), _acceptor(_ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
        _port = _acceptor.local_endpoint().port();
        _thread = std::thread([this] { serve(); });
    }
    ~FakeObs() {
        _stop = true;
        // A blocking accept wakes for a connection, not for a close from here.
        beast::error_code ignored;
        tcp::socket wake(_ioc);
        wake.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_port)},
                     ignored);
        _thread.join();
    }
    int port() const { return _port; }
    int connections() const { return _connections.load(); }

private:
    void serve() {
        while (!_stop) {
            beast::error_code ec;
            tcp::socket socket(_ioc);
            _acceptor.accept(socket, ec);
            if (ec || _stop)
                return;
            ++_connections;
            try {
                one(std::move(socket));
            } catch (const std::exception&) {
                // The program hung up: the next connection.
            }
        }
    }
    void one(tcp::socket socket) {
        if (_kind == Kind::http) {
            char request[4096];
            socket.read_some(asio::buffer(request));
            asio::write(socket, asio::buffer(std::string(
                                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")));
            return;
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept();
        if (_kind == Kind::old_protocol) {
            // obs-websocket 4.x says nothing until asked.
            beast::flat_buffer buffer;
            ws.read(buffer);
            return;
        }
        ws.text(true);
        ws.write(asio::buffer(
            std::string(R"({"op":0,"d":{"obsWebSocketVersion":"5.5.2","rpcVersion":1}})")));
        beast::flat_buffer buffer;
        ws.read(buffer); // Identify
        ws.write(asio::buffer(std::string(R"({"op":2,"d":{"negotiatedRpcVersion":1}})")));
        for (const char* junk : {"not json at all", "{\"op\":5}", "[[[[[[", "{\"op\":7,\"d\":[]}"})
            ws.write(asio::buffer(std::string(junk)));
        // A text frame announcing 100 MB, then its bytes as fast as they go.
        auto& raw = ws.next_layer();
        const std::uint64_t size = 100ull << 20;
        std::string header{'\x81', '\x7f'};
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((size >> shift) & 0xff));
        asio::write(raw, asio::buffer(header));
        const std::string piece(1 << 20, 'A');
        for (int i = 0; i < 100; ++i)
            asio::write(raw, asio::buffer(piece)); // throws once the program hangs up
    }

    Kind _kind;
    asio::io_context _ioc;
    tcp::acceptor _acceptor;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::thread _thread;
};

TEST(ObsSource, PeersThatAreNotObsWebsocket5AreNamedOnceAndNeverCrashTheProgram) {
    struct Case {
        FakeObs::Kind kind;
        std::string said;
    } cases[] = {
        {FakeObs::Kind::http, "not a WebSocket server"},
        {FakeObs::Kind::old_protocol, "Lumivex needs obs-websocket 5 (OBS 28 or later)"},
        {FakeObs::Kind::garbage_then_huge_frame, "OBS sent a message over 1 MiB"},
    };
    for (const auto& c : cases) {
        FakeObs fake(c.kind);
        ObsRig o(fake.port(), "");
        auto seq = o.rig.log_seq();
        o.rig.start();
        // Told once however often it is tried again (the old protocol waits
        // out its 5 s for a Hello on each try: two tries are enough there).
        const int tries = c.kind == FakeObs::Kind::old_protocol ? 2 : 3;
        ASSERT_TRUE(wait_for([&] { return fake.connections() >= tries; }, 20s)) << c.said;
        auto lines = o.rig.messages_since(seq);
        std::size_t told = 0;
        for (const auto& m : lines)
            told += m.find(c.said) != std::string::npos;
        std::string all;
        for (const auto& m : lines)
            all += m + "\n";
        EXPECT_EQ(told, 1u) << c.said << "\n" << all;
        if (c.kind == FakeObs::Kind::garbage_then_huge_frame) {
            EXPECT_EQ(o.rig.count_since(seq, "OBS sent \""), 1u); // the junk, once
        }
        EXPECT_TRUE(o.rig.process.running());
        o.rig.post("/api/stop");
    }
}

} // namespace
} // namespace lumivex::testing
