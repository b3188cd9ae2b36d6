// A hostile neighbour on the network, through the real program: oversized and
// foreign requests, a client that trickles its headers, a swarm of idle unit
// connections, and long garbage from units and datagrams. Memory, threads and
// the log must stay bounded, and the good units must keep their tally. Each
// test is bounded in count and time, and prints what it measured.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "version.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t rss_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(4096, '\n');
    }
    throw std::runtime_error("no VmRSS");
}

// What arrives within `timeout` (until the peer closes or stays quiet).
std::string receive_some(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find('\r'));
}

// Sends as much of `total` body bytes as the server takes, in blocks.
std::size_t blast(int fd, std::size_t total) {
    static const std::string block(256 * 1024, '[');
    std::size_t sent = 0;
    while (sent < total) {
        auto n = ::send(fd, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

class AttackBounds : public ::testing::Test {
protected:
    Rig rig;
};

TEST_F(AttackBounds, RefusalsComeRightAfterTheHeaders) {
    struct Case {
        const char* what;
        std::string head;
        const char* expected;
    };
    const std::string post = "POST /api/save HTTP/1.1\r\nContent-Type: application/json\r\n";
    const std::vector<Case> cases{
        {"100 MB body", post + "Host: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n", "413"},
        {"body just over 1 MiB", post + "Host: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n",
         "413"},
        {"100 MB body, asking first",
         post + "Host: 127.0.0.1\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n",
         "413"},
        {"foreign Host", post + "Host: evil.example\r\nContent-Length: 5000\r\n\r\n", "403"},
        {"foreign Origin",
         post + "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 5000\r\n\r\n",
         "403"},
        {"foreign Host on GET with a body",
         "GET /api/status HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 5000\r\n\r\n", "403"},
    };
    for (const auto& c : cases) {
        int fd = raw_connect(rig.web);
        ASSERT_GE(fd, 0);
        ::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
        // Not a byte of the body is sent: the answer must come anyway.
        std::string answer = receive_some(fd, 5s);
        ::close(fd);
        EXPECT_EQ(status_line(answer),
                  std::string("HTTP/1.1 ") + c.expected +
                      (c.expected == std::string("413") ? " Payload Too Large" : " Forbidden"))
            << c.what;
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
    }

    // A chunked body is counted as it arrives and cut off at the bound.
    int fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    std::string head = post + "Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    std::size_t chunks = 0;
    for (; chunks < 64; ++chunks) // 4 MiB at most
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
            break;
    EXPECT_EQ(status_line(receive_some(fd, 5s)), "HTTP/1.1 413 Payload Too Large");
    ::close(fd);

    // Bodies within the bound still work, chunked or not.
    auto ok = rig.post("/api/setme", R"({"me_index": 0})");
    EXPECT_EQ(ok.status, 200) << ok.body;
    fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    head = "POST /api/setme HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "F\r\n{\"me_index\": 1}\r\n0\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer = receive_some(fd, 5s);
    ::close(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(R"({"ok":true,"me_index":1})"), std::string::npos) << answer;
}

TEST_F(AttackBounds, MemoryReturnsAfterRefusedHugeBodies) {
    if (under_wine())
        GTEST_SKIP() << "the program's memory is measured through /proc";
    auto refused_post = [&](bool chunked) {
        int fd = raw_connect(rig.web);
        if (fd < 0)
            return std::string("no connection");
        std::string head = "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        head += chunked ? "Transfer-Encoding: chunked\r\n\r\n6400000\r\n"
                        : "Content-Length: 104857600\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // A client that does not wait for an answer: the whole body at once.
        blast(fd, 100u << 20);
        std::string answer = receive_some(fd, 5s);
        ::close(fd);
        return status_line(answer);
    };
    refused_post(false); // the first request's thread and buffers are no leak
    refused_post(true);
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = rss_bytes(rig.process.pid());
    std::size_t refused = 0;
    for (int i = 0; i < 20; ++i)
        refused += refused_post(i % 2 == 1) == "HTTP/1.1 413 Payload Too Large" ? 1 : 0;
    std::this_thread::sleep_for(1500ms); // lingering closes end
    const std::size_t after = rss_bytes(rig.process.pid());
    const double growth_mb = (static_cast<double>(after) - static_cast<double>(before)) / 1e6;
    std::printf("[attack] 20 POSTs of 100 MB (half chunked): %zu answered 413; RSS %.1f MB -> "
                "%.1f MB\n",
                refused, static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6);
    if (!SANITIZED) { // the sanitizers keep freed memory in quarantine
        EXPECT_LT(growth_mb, 5.0);
    }
    EXPECT_EQ(http_get(rig.web, "/api/status").status, 200);
}

TEST_F(AttackBounds, TricklingHeadersMeetTheDeadlineAndHalfClosedRequestsAreAnswered) {
    // A half-closed request (as `nc -N` sends it) gets its whole answer.
    int fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    std::string request = "GET /api/status HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer = receive_some(fd, 5s);
    ::close(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\"running\":"), std::string::npos) << answer;

    // One byte every half second: each restarts a read time-out, but not the deadline.
    fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    const std::string slow =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a') +
        "\r\n\r\n";
    const auto start = Clock::now();
    bool closed = false;
    for (char c : slow) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        // Anything that comes back (a 400, or the end) means the server gave up.
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 500) > 0) {
            closed = true;
            break;
        }
        if (Clock::now() - start > 20s)
            break;
    }
    const double after_s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    std::printf("[attack] trickling client closed after %.1f s\n", after_s);
    EXPECT_TRUE(closed);
    EXPECT_GT(after_s, 8.0);
    EXPECT_LT(after_s, 14.0);
}

TEST_F(AttackBounds, IdleConnectionsStayWithinTheUnitLimit) {
    rig.start();
    std::vector<std::unique_ptr<sim::SimUnit>> good;
    for (int i = 0; i < 8; ++i) {
        good.push_back(rig.unit());
        good.back()->ping(); // as real units do
        ASSERT_TRUE(good.back()->wait_acks(1, 10s));
    }
    ASSERT_TRUE(rig.tally_reaches(*good.front(), 2));
    const auto seq = rig.log_seq();

    const int idle = 300;
    const auto t0 = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < idle; ++i)
        fds.push_back(connect_nowait(rig.hub_port));
    // Every connect completes (the listen queue takes the burst) ...
    std::size_t established = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            established = 0;
            for (int fd : fds) {
                pollfd pfd{fd, POLLOUT, 0};
                established += ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLOUT) ? 1 : 0;
            }
            return established == fds.size();
        },
        20s))
        << established;
    auto clients = [&] { return rig.status()["hollyland_clients"].get<std::size_t>(); };
    // ... the units held stay at the limit, and the rest are closed at once.
    ASSERT_TRUE(wait_for([&] { return clients() == 256; }, 20s)) << clients();
    const double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t closed = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            closed = 0;
            for (int fd : fds) {
                char byte;
                closed += ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ? 1 : 0;
            }
            return closed == idle + 8 - 256;
        },
        30s))
        << closed;
    std::this_thread::sleep_for(1s);
    const std::size_t threads = under_wine() ? 0 : thread_count(rig.process.pid());
    EXPECT_EQ(clients(), 256u);
    EXPECT_LE(threads, 2 * 256u + 40);

    // The good units keep their tally.
    for (int camera : {3, 4, 5}) {
        ASSERT_TRUE(rig.tally_reaches(*good.front(), camera));
        for (auto& u : good)
            EXPECT_TRUE(u->wait_until(
                [&] {
                    auto d = u->last_dump();
                    return d && d->pgm == camera;
                },
                5s));
    }
    // One line for the whole run at the limit, not one per connection.
    EXPECT_EQ(rig.count_since(seq, "Hollyland connection refused: limit of 256 units reached"), 1u);
    EXPECT_EQ(rig.count_since(seq, "Hollyland connection refused"), 1u);

    // Once a few idle connections go, a fresh unit gets its first dump at once.
    for (std::size_t i = 0; i < 10; ++i) // the first ones in were held
        ::close(fds[i]);
    fds.erase(fds.begin(), fds.begin() + 10);
    ASSERT_TRUE(wait_for([&] { return clients() <= 250; }, 10s)) << clients();
    const auto fresh_at = Clock::now();
    sim::SimUnit fresh("127.0.0.1", rig.hub_port);
    ASSERT_TRUE(fresh.wait_dumps(1, 5s));
    const double first_dump_ms =
        std::chrono::duration<double, std::milli>(fresh.dumps().front().at - fresh_at).count();
    EXPECT_LT(first_dump_ms, 1000.0);
    EXPECT_EQ(fresh.dumps().front().pgm, 5);
    for (auto& u : good)
        EXPECT_FALSE(u->closed());

    std::printf("[attack] %d idle unit connections beside 8 units: all connected in %.1f s, 256 "
                "held, %zu closed at once, %zu threads; fresh unit's first dump after %.1f ms\n",
                idle, connect_s, closed, threads, first_dump_ms);
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(wait_for([&] { return clients() == 9; }, 20s)) << clients();
}

TEST_F(AttackBounds, LongGarbageLeavesTheLogSmall) {
    rig.start();
    auto good = rig.unit();
    std::mt19937 rng{17};

    // Units sending long lines of garbage, each line different, for a while.
    std::vector<std::thread> babblers;
    std::atomic<std::size_t> garbage{0};
    for (int b = 0; b < 8; ++b)
        babblers.emplace_back([&, b] {
            std::mt19937 local(static_cast<unsigned>(100 + b));
            int fd = raw_connect(rig.hub_port);
            if (fd < 0)
                return;
            const auto until = Clock::now() + 3s;
            while (Clock::now() < until) {
                std::string line = faults::random_bytes(local, 4000);
                auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                garbage += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    // And datagrams of garbage to the command port.
    const int datagrams = 20000;
    for (int i = 0; i < datagrams; ++i)
        send_udp(rig.udp_port, faults::random_bytes(rng, 1 + rng() % 2000));
    for (auto& t : babblers)
        t.join();
    std::this_thread::sleep_for(1500ms);

    auto logs = http_get(rig.web, "/api/logs");
    ASSERT_EQ(logs.status, 200);
    // One event of the live stream.
    int fd = raw_connect(rig.web);
    ASSERT_GE(fd, 0);
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string stream;
    const auto until = Clock::now() + 5s;
    char buf[65536];
    while (stream.find("\n\n", stream.find("data: ")) == std::string::npos &&
           Clock::now() < until) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        stream.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto data = stream.find("data: ");
    ASSERT_NE(data, std::string::npos);
    const std::size_t event = stream.find("\n\n", data) - data;

    std::printf("[attack] %zu bytes of unit garbage and %d garbage datagrams: /api/logs %zu "
                "bytes, one event %zu bytes\n",
                garbage.load(), datagrams, logs.body.size(), event);
    EXPECT_LT(event, 100u * 1024);
    EXPECT_LT(logs.body.size(), 400u * 1024);
    // Quoted text is cut at 200 characters and marked.
    auto entries = json::parse(logs.body)["logs"];
    std::size_t cut = 0;
    for (const auto& e : entries) {
        auto m = e["message"].get<std::string>();
        if (m.rfind("Hollyland → bridge: ", 0) == 0 || m.rfind("UDP ignored from ", 0) == 0)
            cut += m.size() > 100 && m.find("…") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(cut, 0u);
    EXPECT_TRUE(rig.tally_reaches(*good, 6));
}

// GET /events without ever reading the answer: the client's receive buffer is
// kept small, so the server's writes soon block. Returns the socket once the
// answer's status line has arrived (seen with a peek, which reads nothing),
// or -1 when none came.
int open_stream_without_reading(int port, std::string& status) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char head[12];
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0 &&
            ::recv(fd, head, sizeof head, MSG_PEEK | MSG_WAITALL) == sizeof head) {
            status.assign(head, sizeof head);
            return fd;
        }
    }
    ::close(fd);
    return -1;
}

// The status of one more GET /events, read at once; a stream that got in is
// closed again.
std::string one_more_stream(int port, double* answered_ms = nullptr) {
    const auto t0 = Clock::now();
    int fd = raw_connect(port);
    if (fd < 0)
        return "no connection";
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = receive_some(fd, 200ms);
    for (auto until = Clock::now() + 10s;
         got.find("\r\n") == std::string::npos && Clock::now() < until;)
        got += receive_some(fd, 200ms);
    if (answered_ms)
        *answered_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    return status_line(got);
}

TEST_F(AttackBounds, EventStreamsAreCappedAndOnesThatNeverReadCostTheTallyNothing) {
    rig.start();
    auto good = rig.unit();
    const auto seq = rig.log_seq();

    // 32 streams that never read.
    std::vector<int> idle;
    for (int i = 0; i < 32; ++i) {
        std::string status;
        int fd = open_stream_without_reading(rig.web, status);
        ASSERT_GE(fd, 0) << "stream " << i;
        EXPECT_EQ(status, "HTTP/1.1 200") << "stream " << i;
        idle.push_back(fd);
    }
    // The 33rd and later are refused at once, with one line for the run.
    double refused_ms = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(one_more_stream(rig.web, &refused_ms), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(rig.count_since(seq, "Event stream refused: limit of 32 streams reached"), 1u);
    EXPECT_EQ(rig.count_since(seq, "Event stream"), 1u);

    // Cuts flow to the unit while the streams hang on, and the status answers.
    std::vector<double> cut_ms;
    for (int i = 0; i < 20; ++i) {
        const int camera = 2 + i % 10;
        const auto t0 = Clock::now();
        ASSERT_TRUE(rig.tally_reaches(*good, camera))
            << camera << "\n"
            << ::testing::PrintToString(rig.messages_since(seq));
        cut_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    EXPECT_EQ(http_get(rig.web, "/api/status").status, 200);
    std::sort(cut_ms.begin(), cut_ms.end());
    const std::size_t threads = under_wine() ? 0 : thread_count(rig.process.pid());

    // A place that comes free is taken again, and a new run of refusals is
    // logged anew.
    ::close(idle.back());
    idle.pop_back();
    EXPECT_TRUE(wait_for([&] { return one_more_stream(rig.web) == "HTTP/1.1 200 OK"; }, 20s));
    std::printf("[attack] 32 event streams that never read: the 33rd refused in %.1f ms; 20 cuts "
                "to a unit: median %.1f ms, slowest %.1f ms; %zu threads\n",
                refused_ms, cut_ms[cut_ms.size() / 2], cut_ms.back(), threads);
    for (int fd : idle)
        ::close(fd);
}

// 2.4 MB without a newline is 600 receives of 4 KB, each a different line:
// without a bound they would replace every entry the log keeps.
TEST_F(AttackBounds, ABabblingUnitLeavesTheHistoryInTheLog) {
    rig.start();
    auto good = rig.unit();
    ASSERT_TRUE(rig.tally_reaches(*good, 4));
    auto first_entries = rig.get("/api/logs")["logs"];
    const auto seq = rig.log_seq();

    int fd = raw_connect(rig.hub_port);
    ASSERT_GE(fd, 0);
    std::mt19937 rng{23};
    std::uniform_int_distribution<int> digit('0', '9');
    std::size_t sent = 0;
    while (sent < 2'400'000) {
        std::string chunk(4096, ' ');
        for (auto& c : chunk)
            c = static_cast<char>(digit(rng));
        auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ASSERT_TRUE(rig.wait_log_since(seq, "Hollyland → bridge: ", 10s));
    ASSERT_TRUE(wait_for([&] { return rig.count_since(seq, "Hollyland disconnected") > 0; }, 20s));
    // The run's count comes when the unit leaves.
    auto messages = rig.messages_since(seq);
    std::size_t quoted = 0, counts = 0;
    for (const auto& m : messages) {
        if (m.rfind("Hollyland → bridge: ", 0) != 0)
            continue;
        bool count = m.find(" more lines left out (over 5 a second)") != std::string::npos;
        counts += count ? 1 : 0;
        quoted += count ? 0 : 1;
    }
    EXPECT_GE(counts, 1u);
    EXPECT_LE(quoted, 5u * 20); // a few a second, for at most the time it took
    // Everything logged before the babble is still there, the start line first.
    auto logs = rig.get("/api/logs")["logs"];
    ASSERT_GE(logs.size(), first_entries.size());
    for (std::size_t i = 0; i < first_entries.size(); ++i)
        EXPECT_EQ(logs[i], first_entries[i]) << i;
    EXPECT_EQ(logs[0]["message"], std::string("KELVARO´s Lumivex v") + VERSION + " starting");
    std::printf("[attack] a unit sent %zu bytes without a newline: %zu lines quoted, %zu count "
                "lines, %zu entries in the log\n",
                sent, quoted, counts, logs.size());
}

} // namespace
} // namespace lumivex::testing
