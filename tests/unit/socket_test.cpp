#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "test_env.h"

using namespace lumivex::net;
using lumivex::testing::ADDRESS_IN_USE_TEXT;
using lumivex::testing::ADDRESS_NOT_AVAILABLE_TEXT;
using namespace std::chrono_literals;

namespace {

template <class F> auto elapsed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
}

} // namespace

TEST(Socket, BusyPortFailsWithTheOsTextAndCloseReleasesItAtOnce) {
    TcpListener first("127.0.0.1", 0, 8);
    int port = first.local().port;
    ASSERT_GT(port, 0);
    try {
        TcpListener second("127.0.0.1", port, 8);
        FAIL() << "second listener bound a busy port";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.what(), ADDRESS_IN_USE_TEXT);
        EXPECT_TRUE(is_address_in_use(e.code()));
    }
    auto client = connect_tcp("127.0.0.1", port, 1000ms);
    auto accepted = first.accept(1000ms);
    ASSERT_TRUE(accepted);
    first.close();
    first.close(); // idempotent
    EXPECT_TRUE(first.closed());
    // The accepted connection still lingers, yet the port is free again.
    EXPECT_NO_THROW(TcpListener("127.0.0.1", port, 8));
}

TEST(Socket, AddressErrorsCarryTheirText) {
    try {
        TcpListener l("192.0.2.1", 0, 8); // documentation range: not on this machine
        FAIL();
    } catch (const SocketError& e) {
        EXPECT_EQ(e.what(), ADDRESS_NOT_AVAILABLE_TEXT);
    }
    EXPECT_THROW(TcpListener("127.0.0.1", 70000, 8), SocketError);
    EXPECT_THROW(resolve_ipv4("no-such-host.invalid"), SocketError);
    EXPECT_EQ(resolve_ipv4("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve_ipv4(""), "");
}

TEST(Socket, CloseFromAnotherThreadWakesAcceptAndReceive) {
    auto listener = std::make_shared<TcpListener>("127.0.0.1", 0, 8);
    auto udp = std::make_shared<UdpSocket>("127.0.0.1", 0, false);
    EXPECT_FALSE(listener->accept(10ms)); // time-out is no failure
    EXPECT_FALSE(udp->receive(100, 10ms));

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        listener->close();
        udp->close();
    });
    auto accept_time = elapsed([&] { EXPECT_THROW(listener->accept(5000ms), SocketError); });
    auto receive_time = elapsed([&] { EXPECT_THROW(udp->receive(100, 5000ms), SocketError); });
    closer.join();
    EXPECT_LT(accept_time, 2000ms);
    EXPECT_LT(receive_time, 2000ms);
}

TEST(Socket, UdpReportsSenderAndCutsLongDatagrams) {
    UdpSocket a("127.0.0.1", 0, false);
    UdpSocket b("127.0.0.1", 0, true);
    a.send_to(std::string(100, 'x'), b.local());
    auto d = b.receive(10, 2000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, std::string(10, 'x'));
    EXPECT_EQ(d->from.ip, "127.0.0.1");
    EXPECT_EQ(d->from.port, a.local().port);
}

TEST(Socket, StreamTimeoutsShutdownAndPeerClose) {
    TcpListener listener("127.0.0.1", 0, 8);
    auto client = connect_tcp("127.0.0.1", listener.local().port, 1000ms, 4096);
    auto server = listener.accept(1000ms);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peer().port, client->local().port);
    server->set_timeouts(50ms, 200ms);
    server->set_no_delay(true);

    char buffer[64];
    EXPECT_FALSE(server->receive(buffer, sizeof buffer)); // time-out

    // The client reads nothing: sending must give up within its time-out.
    std::string big(64 * 1024, 'y');
    auto send_time = elapsed(
        [&] { EXPECT_THROW(for (int i = 0; i < 1000; ++i) server->send_all(big), SocketError); });
    EXPECT_LT(send_time, 3000ms);

    // shutdown() from another thread ends the peer's reading at once.
    std::thread([&] { server->shutdown(); }).join();
    client->set_timeouts(1000ms, 1000ms);
    std::size_t got = 1;
    while (got != 0) {
        auto n = client->receive(buffer, sizeof buffer);
        ASSERT_TRUE(n) << "no end of stream after shutdown";
        got = *n;
    }
    EXPECT_THROW(server->send_all("z"), SocketError); // no SIGPIPE either
    server->close();
}
