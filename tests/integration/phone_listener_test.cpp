// Phone tally through the real program on 127.0.0.1: the phone listener
// serves a paired phone its page and stream and refuses everything else, the
// desk pairs and revokes, and the bounds hold where a real socket shows them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "web_test_support.h"

namespace lumivex::testing {
namespace {

// An open phone stream on a raw socket: the status line and each event's text.
class PhoneStream {
public:
    PhoneStream(int port, const std::string& target) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(_fd, request.data(), request.size(), MSG_NOSIGNAL);
        auto end = _read_until("\r\n\r\n", 10s);
        if (!end)
            throw std::runtime_error("no head: " + _buffer);
        head = _buffer.substr(0, *end);
        // The erase drops the head together with its four terminating bytes, so `_buffer` starts
        // at the body.
        _buffer.erase(0, *end + 4);
    }
    // Destroying a stream is how a test ends it: the server only learns of the end when it sees
    // the socket close. Copies are deleted because two of them would close the same descriptor.
    ~PhoneStream() { ::close(_fd); }
    PhoneStream(const PhoneStream&) = delete;
    PhoneStream& operator=(const PhoneStream&) = delete;

    // The next event block ("data: …" or "event: …"), chunk framing removed.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        // Loops because not every block separated by a blank line is an event: with chunked
        // framing a block may carry a chunk's size line before its event, or hold only framing,
        // and such blocks are skipped.
        for (;;) {
            auto end = _read_until("\n\n", timeout);
            if (!end)
                return std::nullopt;
            std::string block = _buffer.substr(0, *end);
            _buffer.erase(0, *end + 2);
            // A chunk's size line comes before its event.
            auto at = block.find_first_of("de");
            if (at != std::string::npos &&
                (block.compare(at, 5, "data:") == 0 || block.compare(at, 6, "event:") == 0))
                return block.substr(at);
        }
    }
    // The next state event's record.
    std::optional<json> next_state(std::chrono::milliseconds timeout = 5s) {
        // Returns nullopt both on a time-out and when the next block is not a data block (such as
        // "event: unpaired"), so a caller looping on it stops in either case. A data block whose
        // text is not JSON makes json::parse throw.
        auto block = next(timeout);
        if (!block || block->rfind("data: ", 0) != 0)
            return std::nullopt;
        return json::parse(block->substr(6));
    }
    // Whether the server has closed the stream within the time-out.
    bool closed(std::chrono::milliseconds timeout = 5s) {
        // Polls in 100 ms slices until the deadline and discards whatever it reads. An orderly
        // close (recv returns 0) or a receive error counts as closed; data that keeps coming, or
        // silence, until the deadline gives false.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                auto n = ::recv(_fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }

    std::string head;

private:
    // Returns the marker's position in `_buffer`, reading more only while the marker is not yet
    // there, so bytes left over from an earlier read are used first. It gives nullopt on time-out,
    // on a poll error, or when the peer closes.
    std::optional<std::size_t> _read_until(const std::string& marker,
                                           std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto pos = _buffer.find(marker); pos != std::string::npos)
                return pos;
            // The time left is worked out anew each round, so several partial reads together never
            // wait past the one deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            auto n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            _buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    int _fd = -1;
    std::string _buffer;
};

// Each test gets its own program. SetUp saves phone settings on a free port, starts a bridge with
// no switcher, and pairs camera 3, leaving `paired` and `base` for the tests to use.
class PhoneListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        desk = process.wait_for_port();
        phone = free_tcp_port();
        auto r = post(
            desk, "/api/save",
            json{{"phone_enabled", true}, {"phone_ip", "127.0.0.1"}, {"phone_port", phone}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        // A bridge with no source runs in manual mode: the tally is the operator's.
        r = post(desk, "/api/start",
                 json{{"atem_enabled", false},
                      {"atem_ip", "127.0.0.1"},
                      {"atem_local_ip", "127.0.0.1"},
                      {"hollyland_bind_ip", "127.0.0.1"},
                      {"videohub_port", free_tcp_port()},
                      {"send_preview", true}}
                     .dump());
        ASSERT_EQ(r.status, 200) << r.body;
        paired = pair(3);
        // `base` is the paired phone's path prefix "/p/<token>/"; tests append "events" or an
        // asset name to it.
        base = "/p/" + token_of(paired) + "/";
    }

    json pair(int cam) {
        auto r = post(desk, "/api/phones/pair", json{{"cam", cam}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    static std::string token_of(const json& pairing) {
        std::string url = pairing["url"];
        auto at = url.find("/p/") + 3;
        return url.substr(at, url.find('/', at) - at);
    }
    // Always addresses the phone listener's port, never the desk's.
    HttpResponse phone_get(const std::string& target,
                           const std::map<std::string, std::string>& headers = {}) {
        return http_request(phone, "GET", target, {}, headers);
    }

    LumivexProcess process;
    int desk = 0;
    int phone = 0;
    json paired;
    std::string base;
};

TEST_F(PhoneListenerTest, PairingGivesALinkAndQrAndKeepsOnlyTheTokensHash) {
    EXPECT_EQ(paired["url"], "http://127.0.0.1:" + std::to_string(phone) + base);
    const std::string token = token_of(paired);
    // Sixteen bytes need ceil(128 / 6) = 22 base64 characters when no padding is written.
    EXPECT_EQ(token.size(), 22u); // 128 bits, URL-safe base64
    EXPECT_EQ(std::string(paired["qr_svg"]).rfind("<svg", 0), 0u);
    const std::string file = read_text_file(process.sandbox().config_file());
    EXPECT_EQ(file.find(token), std::string::npos);
    auto saved = json::parse(file)["phone_pairings"];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["camera"], 3);
    // The file holds only this 64-character hash beside the camera number; the check above shows
    // that the token itself appears nowhere in it.
    EXPECT_EQ(saved[0]["hash"].get<std::string>().size(), 64u);
    auto listed = get_json(desk, "/api/phones");
    EXPECT_EQ(listed["phones"][0]["id"], paired["id"]);
    EXPECT_EQ(listed["phones"][0].dump().find(token), std::string::npos);
    // A pasted pairing list does not get in through a save.
    ASSERT_EQ(post(desk, "/api/save", R"({"phone_pairings": []})").status, 200);
    EXPECT_EQ(get_json(desk, "/api/phones")["phones"].size(), 1u);
}

TEST_F(PhoneListenerTest, APairedPhoneGetsItsPageAndAssetsWithTheirExactBytes) {
    struct Case {
        std::string asset;
        std::string type;
    };
    for (const Case& c : {Case{"", "text/html; charset=utf-8"},
                          Case{"phone.js", "application/javascript; charset=utf-8"},
                          Case{"phone.css", "text/css; charset=utf-8"}}) {
        // Compression is offered here, and the declared length must still equal the body the
        // client ends up with.
        auto r = http_request(phone, "GET", base + c.asset, {}, {{"Accept-Encoding", "br, gzip"}});
        EXPECT_EQ(r.status, 200) << c.asset;
        EXPECT_EQ(r.headers["content-type"], c.type);
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    }
    // HEAD on the page is answered like GET, whereas the other methods on the same path are
    // refused in the next test.
    EXPECT_EQ(http_request(phone, "HEAD", base).status, 200);
}

TEST_F(PhoneListenerTest, EverythingButAPairedPhonesPagesIsRefusedAlike) {
    const std::string token = token_of(paired);
    const std::string host = "127.0.0.1:" + std::to_string(phone);
    struct Case {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;
    };
    // The cases cover the desk's routes, paths close to the page (other file names, literal and
    // percent-encoded parent steps, the token without its slash, a query string), other methods,
    // and a Host or Origin that does not match. Each must get the same 403 with the same body, so
    // that a refusal looks alike whatever its cause.
    const std::vector<Case> cases{
        // The desk's pages and routes, with and without a good token.
        {"GET", "/", {}},
        {"GET", "/api/status", {}},
        {"GET", "/api/config", {}},
        {"GET", "/api/logs", {}},
        {"GET", "/api/stats", {}},
        {"GET", "/api/phones", {}},
        {"GET", "/events", {}},
        {"GET", "/manual", {}},
        {"POST", "/api/quit", {}},
        {"POST", "/api/manual/red", {}},
        {"POST", "/api/phones/pair", {}},
        {"GET", base + "index.html", {}},
        {"GET", base + "script.js", {}},
        {"GET", base + "../../api/status", {}},
        {"GET", base + "%2e%2e/%2e%2e/api/status", {}},
        {"GET", "/p/" + token, {}},
        {"GET", base + "?x=1", {}},
        // Other methods on the phone's own page.
        {"POST", base, {}},
        {"PUT", base, {}},
        {"DELETE", base, {}},
        {"OPTIONS", base, {}},
        {"POST", base + "events", {}},
        // Another Host or Origin than the configured address and port.
        {"GET", base, {{"Host", "localhost:" + std::to_string(phone)}}},
        {"GET", base, {{"Host", "attacker.example"}}},
        {"GET", base, {{"Host", "127.0.0.1"}}},
        {"GET", base, {{"Origin", "http://attacker.example"}}},
        {"GET", base + "events", {{"Origin", "http://localhost:" + std::to_string(phone)}}},
    };
    for (const auto& c : cases) {
        auto r = http_request(phone, c.method, c.target, {}, c.headers);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
        EXPECT_EQ(r.body, "Forbidden\n") << c.method << " " << c.target;
    }
    // The same Origin as the page's own is let in.
    EXPECT_EQ(phone_get(base, {{"Origin", "http://" + host}}).status, 200);
    EXPECT_TRUE(process.running()); // the quit never reached the program
    // The bridge still runs, so neither the quit nor the manual and pairing posts sent to the
    // phone port acted on the desk.
    EXPECT_EQ(get_json(desk, "/api/status")["running"], true);
}

TEST_F(PhoneListenerTest, GuessedAndRevokedTokensAreRefused) {
    // A second pairing on camera 5 shows that revoking one pairing leaves the other working.
    auto other = pair(5);
    const std::string other_base = "/p/" + token_of(other) + "/";
    ASSERT_EQ(phone_get(other_base).status, 200);
    ASSERT_EQ(post(desk, "/api/phones/revoke", json{{"id", other["id"]}}.dump()).body,
              R"({"ok":true})");
    EXPECT_EQ(phone_get(other_base).status, 403);
    EXPECT_EQ(phone_get(base).status, 200); // the other pairing stands
    EXPECT_EQ(phone_get("/p/AAAAAAAAAAAAAAAAAAAAAA/").status, 403);
}

TEST_F(PhoneListenerTest, StreamSendsTheWholeStateAtOnceAndFollowsTheTally) {
    PhoneStream stream(phone, base + "events");
    EXPECT_NE(stream.head.find(" 200 "), std::string::npos) << stream.head;
    EXPECT_NE(stream.head.find("text/event-stream"), std::string::npos);
    // The first state must arrive within 2 s of opening, without any change of tally.
    auto first = stream.next_state(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["camera"], 3);
    EXPECT_EQ((*first)["live"], true); // manual mode without a source
    EXPECT_EQ((*first)["program"], false);

    ASSERT_EQ(post(desk, "/api/manual/red", R"({"cam": 3})").status, 200);
    auto red = stream.next_state();
    // Intermediate states are skipped until the red tally shows; if next_state gives nullopt the
    // loop ends and the assertion after it fails.
    while (red && (*red)["program"] == false)
        red = stream.next_state();
    ASSERT_TRUE(red);
    EXPECT_EQ((*red)["manual"], true);

    ASSERT_EQ(post(desk, "/api/manual/green", R"({"cam": 3})").status, 200);
    auto both = stream.next_state();
    while (both && (*both)["preview"] == false)
        both = stream.next_state();
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)["program"], true);

    // The bridge stops: no colour stays.
    ASSERT_EQ(post(desk, "/api/stop").status, 200);
    auto stopped = stream.next_state();
    while (stopped && (*stopped)["live"] == true)
        stopped = stream.next_state();
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["program"], false);
    EXPECT_EQ((*stopped)["preview"], false);

    auto listed = get_json(desk, "/api/phones")["phones"][0];
    // The one stream this test holds open is counted by the desk.
    EXPECT_EQ(listed["open"], 1);
    EXPECT_TRUE(listed["last_seen"].is_number());
}

TEST_F(PhoneListenerTest, RevokingEndsTheOpenStreamWithUnpaired) {
    PhoneStream stream(phone, base + "events");
    ASSERT_TRUE(stream.next_state(2s));
    // `revoked` is 1 because only SetUp's pairing exists.
    ASSERT_EQ(post(desk, "/api/phones/revoke_all").body, R"({"ok":true,"revoked":1})");
    std::optional<std::string> block;
    // Reads blocks until one begins with "event: unpaired"; a nullopt means the stream timed out
    // or closed before that event.
    do
        block = stream.next(3s);
    while (block && block->rfind("event: unpaired", 0) != 0);
    ASSERT_TRUE(block);
    EXPECT_TRUE(stream.closed());
    // After the revoke, even a fresh request for the stream is refused.
    EXPECT_EQ(phone_get(base + "events").status, 403);
}

TEST_F(PhoneListenerTest, RepeatedBadTokensFromOneAddressShutItOutForAWhile) {
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(phone_get("/p/BBBBBBBBBBBBBBBBBBBBB" + std::to_string(i % 10) + "/").status, 403);
    // Even the right token is not checked now: guessing gets no answer either way.
    EXPECT_EQ(phone_get(base).status, 403);
}

TEST_F(PhoneListenerTest, AtMost64StreamsOneMoreIsTurnedAway) {
    std::vector<std::unique_ptr<PhoneStream>> streams;
    for (int i = 0; i < 64; ++i) {
        streams.push_back(std::make_unique<PhoneStream>(phone, base + "events"));
        ASSERT_NE(streams.back()->head.find(" 200 "), std::string::npos) << i;
    }
    // The 65th request still gets a response head, which is why this constructor does not throw.
    PhoneStream refused(phone, base + "events");
    EXPECT_NE(refused.head.find(" 503 "), std::string::npos) << refused.head;
    // The desk and the page still answer.
    EXPECT_EQ(phone_get(base).status, 200);
    EXPECT_EQ(http_get(desk, "/api/status").status, 200);
    // Destroying the last stream closes its socket, and that close is what lets the server free
    // the place.
    streams.pop_back();
    // A place comes free once the server has seen that stream go.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool admitted = false;
    // Retries every 200 ms for up to 10 s, because the place comes free only once the server
    // notices the close. Each refused `again` is destroyed at the end of its round, closing its
    // socket.
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        PhoneStream again(phone, base + "events");
        admitted = again.head.find(" 200 ") != std::string::npos;
        if (!admitted)
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(PhoneListenerTest, TheListenerMovesAndStopsWithItsSettings) {
    const int moved = free_tcp_port();
    ASSERT_EQ(post(desk, "/api/save", json{{"phone_port", moved}}.dump()).status, 200);
    // Saving a new port moves the listener at once: the old port refuses the connection, and
    // http_request throws.
    EXPECT_THROW(phone_get(base), std::runtime_error); // nothing listens there now
    EXPECT_EQ(http_request(moved, "GET", base).status, 200);
    ASSERT_EQ(post(desk, "/api/save", R"({"phone_enabled": false})").status, 200);
    EXPECT_THROW(http_request(moved, "GET", base), std::runtime_error);
    auto refused = post(desk, "/api/save", R"({"phone_enabled": true, "phone_ip": "0.0.0.0"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["field"], "phone_ip");
}

} // namespace
} // namespace lumivex::testing
