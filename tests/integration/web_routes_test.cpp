// The status web server as a browser meets it: the real program on whatever
// port it chose, spoken to over 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "config/config.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

// All tests in the fixture share one program and its log. Log checks therefore compare against a
// sequence number read inside each test, never against absolute counts.
class WebServerTest : public ::testing::Test {
protected:
    // One program serves the whole suite: these tests only read, or add log lines.
    static void SetUpTestSuite() {
        process = std::make_unique<LumivexProcess>();
        port = process->wait_for_port();
    }
    // Resetting the pointer destroys the shared LumivexProcess after the last test of the suite.
    static void TearDownTestSuite() { process.reset(); }

    static inline std::unique_ptr<LumivexProcess> process;
    static inline int port = 0;
};

// The expected bytes come straight from the source tree's web directory, so each served page must
// match its file on disk byte for byte.
std::string page_file(const char* name) {
    return read_text_file(fs::path(LUMIVEX_SOURCE_ROOT) / "web" / name);
}

// "/favicon.ico" is served from favicon.png with the image/png type. "/?t=1" shows that a query
// string does not affect which page is chosen.
TEST_F(WebServerTest, PagesAreServedWithTheirTypesAndExactBytes) {
    struct Case {
        const char* path;
        const char* file;
        const char* type;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
        {"/script.js", "script.js", "application/javascript; charset=utf-8"},
        {"/tsl.js", "tsl.js", "application/javascript; charset=utf-8"},
        {"/phones.js", "phones.js", "application/javascript; charset=utf-8"},
        {"/overlay", "overlay.html", "text/html; charset=utf-8"},
        {"/manual", "manual.html", "text/html; charset=utf-8"},
        {"/stats", "stats.html", "text/html; charset=utf-8"},
        {"/logo.png", "logo.png", "image/png"},
        {"/favicon.png", "favicon.png", "image/png"},
        {"/favicon.ico", "favicon.png", "image/png"},
        {"/?t=1", "index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // A browser's Accept-Encoding must not change the bytes.
        auto r = http_request(port, "GET", c.path, {}, {{"Accept-Encoding", "br, gzip"}});
        SCOPED_TRACE(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], c.type);
        // With no content-encoding header, the body is sent uncompressed even though "br, gzip"
        // was offered.
        EXPECT_EQ(r.headers.count("content-encoding"), 0u);
        std::string expected = page_file(c.file);
        EXPECT_EQ(r.body, expected);
        // Content-length is compared with the file's size rather than the body's, so a truncated
        // body fails both this check and the one above.
        EXPECT_EQ(r.headers["content-length"], std::to_string(expected.size()));
    }
}

// Only exact table paths are served. The file names behind routes, a change of case, a trailing
// slash, a percent-encoded dot and a path climbing out with ".." all answer 404.
TEST_F(WebServerTest, PathsOutsideTheTableAnswer404) {
    for (const char* path :
         {"/index.html", "/overlay.html", "/API/status", "/api/status/", "/nothing",
          "/web/index.html", "/style%2Ecss", "/../src/app/main.cpp"}) {
        EXPECT_EQ(http_get(port, path).status, 404) << path;
    }
}

// Raw HTTP/1.0 requests carry each method unchanged. The final GET shows the server still answers
// normally after five refused requests.
TEST_F(WebServerTest, MethodsOtherThanGetAndPostAnswer501) {
    for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
        std::string raw =
            raw_exchange(port, std::string(method) + " /api/status HTTP/1.0\r\nContent-Length: "
                                                     "0\r\n\r\n");
        // rfind(text, 0) == 0 is a prefix test: the reply must begin with the 501 status line.
        EXPECT_EQ(raw.rfind("HTTP/1.1 501", 0), 0u) << method << ": " << raw;
    }
    EXPECT_EQ(http_get(port, "/api/status").status, 200);
}

// json is nlohmann::ordered_json, which keeps keys in the order they were parsed. Iterating
// items() therefore yields the order in which the server wrote them.
TEST_F(WebServerTest, JsonRoutesKeepTheirKeyOrder) {
    struct Case {
        const char* path;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"/api/config", {"config", "ips", "version"}}, {"/api/logs", {"logs", "seq"}},
        {"/api/debug", {"status", "config"}},          {"/api/stats", {"stats"}},
        {"/api/logs?x=1&y", {"logs", "seq"}},
    };
    for (const auto& c : cases) {
        auto r = http_request(port, "GET", c.path, {}, {{"Accept-Encoding", "br, gzip"}});
        SCOPED_TRACE(c.path);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
        EXPECT_EQ(r.headers.count("content-encoding"), 0u);
        // The length header must equal the body actually received.
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
        std::vector<std::string> keys;
        json record = json::parse(r.body);
        for (const auto& item : record.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys);
    }
    auto config = get_json(port, "/api/config");
    EXPECT_EQ(config["version"], "8.10.9");
    ASSERT_GE(config["ips"].size(), 2u);
    EXPECT_EQ(config["ips"][0], "127.0.0.1");
    EXPECT_EQ(config["ips"][1], "0.0.0.0");
    // The config record holds one value for each key of DEFAULT_CONFIG.
    EXPECT_EQ(config["config"].size(), lumivex::DEFAULT_CONFIG.size());

    // The status record itself, not wrapped; a query string changes nothing.
    auto status = get_json(port, "/api/status");
    auto queried = get_json(port, "/api/status?t=1");
    ASSERT_TRUE(status.is_object());
    // A first key of "running" shows the status record is sent bare, not nested under a wrapper
    // key.
    EXPECT_EQ(status.begin().key(), "running");
    // Uptime differs between the two calls, so it is dropped from both before comparing.
    status.erase("uptime");
    queried.erase("uptime");
    EXPECT_EQ(status, queried);
}

TEST_F(WebServerTest, NonAsciiTextIsRawUtf8AndLengthsCountBytes) {
    // The start line carries "´" and setme logs "→".
    ASSERT_EQ(post(port, "/api/setme").status, 200);
    auto r = http_get(port, "/api/logs");
    EXPECT_NE(r.body.find("KELVARO´s Lumivex v8.10.9 starting"), std::string::npos);
    EXPECT_NE(r.body.find("M/E 1 → M/E 1 via dropdown"), std::string::npos);
    EXPECT_EQ(r.body.find("\\u"), std::string::npos);
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
}

TEST_F(WebServerTest, ForeignHostNamesAreRefused) {
    struct Case {
        const char* host; // empty: no Host header at all
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", 200},
        {"localhost", 200},
        {"LocalHost:80", 200},
        {"127.0.0.1:1", 200},
        {"evil.example", 403},
        {"evil.example:8765", 403},
        {"127.0.0.1.evil.example", 403},
        {"localhost.evil", 403},
        {"[::1]", 403},
        {"", 200},
    };
    for (const auto& c : cases) {
        std::string request = "GET /api/status HTTP/1.0\r\n";
        if (*c.host)
            request += std::string("Host: ") + c.host + "\r\n";
        std::string raw = raw_exchange(port, request + "\r\n");
        // The first 12 characters are "HTTP/1.1 " plus the three status digits.
        EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.host;
    }
    // A refused control request changes nothing.
    auto before = log_seq(port);
    auto r = post(port, "/api/resetstats", {}, {{"Host", "evil.example"}});
    EXPECT_EQ(r.status, 403);
    // A POST to /api/resetstats that went through would add a log entry, so an unchanged seq shows
    // the refused request did nothing.
    EXPECT_EQ(log_seq(port), before);
}

// A burst of connections waits in the listen queue instead of the kernel's
// one-second retry: the web port's queue is as long as the units' port's.
TEST_F(WebServerTest, TheWebPortListensWithALongQueue) {
    // -l lists listening sockets, -t TCP, -n numeric ports and -H no header, filtered to the web
    // port. This leaves one line per matching socket.
    std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    std::string out;
    while (std::fgets(line, sizeof line, pipe))
        out += line;
    pclose(pipe);
    // State, Recv-Q, Send-Q (for a listening socket: its queue's length), ...
    std::istringstream fields(out);
    std::string state, queued, backlog;
    // For a listening socket, the third column, Send-Q, is the backlog given to listen.
    fields >> state >> queued >> backlog;
    EXPECT_EQ(state, "LISTEN") << out;
    EXPECT_EQ(backlog, "512") << out;
}

// Twelve streams stay open while a status request is made. The request must still succeed, and
// each stream must still deliver an event afterwards.
TEST_F(WebServerTest, ManyOpenEventStreamsDoNotStarveOtherRequests) {
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 12; ++i)
        streams.push_back(std::make_unique<EventStream>(port));
    EXPECT_EQ(http_get(port, "/api/status").status, 200);
    for (auto& s : streams)
        EXPECT_TRUE(s->next());
}

TEST_F(WebServerTest, EventStreamHeadAndQuietEvents) {
    EventStream stream(port);
    EXPECT_EQ(stream.head.rfind("HTTP/1.1 200", 0), 0u) << stream.head;
    EXPECT_NE(stream.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(stream.head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    // A stream has no fixed length, so its head must carry no Content-Length.
    EXPECT_EQ(stream.head.find("Content-Length"), std::string::npos);
    // Exactly one Connection header, and it keeps the stream open.
    auto first = stream.head.find("Connection:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(stream.head.find("Connection:", first + 1), std::string::npos);
    EXPECT_NE(stream.head.find("Connection: keep-alive"), std::string::npos);

    // Nothing happens: an event anyway, each with the same sequence number.
    auto a = stream.next();
    auto b = stream.next();
    ASSERT_TRUE(a && b);
    std::vector<std::string> keys;
    for (const auto& item : a->items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"logs", "status", "seq"}));
    EXPECT_EQ((*a)["seq"], (*b)["seq"]);
    auto all = get_json(port, "/api/logs")["logs"];
    // An event carries at most 180 log entries: all of them when the log is shorter, otherwise the
    // newest 180.
    EXPECT_EQ((*a)["logs"].size(), std::min<std::size_t>(all.size(), 180));
    EXPECT_EQ((*a)["logs"].back(), all.back());
    // last_raw is everything before the blank line. With no newline inside it, the whole record
    // came on a single "data: " line.
    EXPECT_EQ(stream.last_raw.find('\n'), std::string::npos); // one line per event
}

// seq is read after the stream opened. The loop skips events still carrying that seq, so the first
// newer one must be exactly seq + 1, the single entry from the reset.
TEST_F(WebServerTest, EventFollowsANewEntry) {
    EventStream stream(port);
    auto seq = log_seq(port);
    ASSERT_EQ(post(port, "/api/resetstats").status, 200);
    std::optional<json> event;
    // The loop also stops when next() times out and returns nullopt, which the ASSERT below
    // reports.
    while ((event = stream.next()) && (*event)["seq"] == seq) {
    }
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["seq"], seq + 1);
    EXPECT_EQ((*event)["logs"].back()["message"], "Red tally statistics reset");
    EXPECT_EQ((*event)["logs"].back()["level"], "success");
}

// 200 resets push the log past 180 entries even if it started empty. The event then holds the last
// 180; for example, with 250 entries its first entry is index 70.
TEST_F(WebServerTest, EventsCarryTheLatest180EntriesWhileTheLogHoldsMore) {
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(post(port, "/api/resetstats").status, 200);
    auto logs = get_json(port, "/api/logs");
    ASSERT_GT(logs["logs"].size(), 180u);
    EventStream stream(port);
    auto event = stream.next();
    ASSERT_TRUE(event);
    ASSERT_EQ((*event)["logs"].size(), 180u);
    auto all = logs["logs"];
    EXPECT_EQ((*event)["logs"].back(), all.back());
    EXPECT_EQ((*event)["logs"].front(), all[all.size() - 180]);
}

TEST_F(WebServerTest, ClosingAPageEndsItsStreamQuietly) {
    {
        EventStream stream(port);
        ASSERT_TRUE(stream.next());
    }
    auto seq = log_seq(port);
    // The server notices at the next event; by then no line may have appeared.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(log_seq(port), seq);
    // The program must still be running after the client dropped its stream.
    EXPECT_TRUE(process->running());
}

} // namespace
} // namespace lumivex::testing
