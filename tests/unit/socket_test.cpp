/*
 * Tests the socket wrapper against real loopback sockets. It covers exclusive ports, even against
 * a raw socket using SO_REUSEADDR and SO_REUSEPORT, and the operating system's own text in errors.
 * It also covers close() waking a blocked accept or receive from another thread, the UDP sender
 * address and cut datagrams, and stream time-outs, shutdown and end of stream. Each test binds
 * port 0 and reads the system's chosen port back through local(), so no fixed port is needed.
 * SharingSocket plays the other program, and elapsed times a call.
 */
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/socket.h"
#include "test_env.h"

using namespace lumivex::net;
using lumivex::testing::ADDRESS_IN_USE_TEXT;
using lumivex::testing::ADDRESS_NOT_AVAILABLE_TEXT;
using namespace std::chrono_literals;

namespace {

// Returns the steady_clock duration of one call to f; whatever f returns is dropped.
template <class F> auto elapsed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
}

// Another program that asks to share ports: SO_REUSEADDR (and SO_REUSEPORT
// where there is one), bound to 127.0.0.1:port. bound() tells whether the
// system let it have the port.
class SharingSocket {
public:
    // The constructor never throws: bound() stays false if bind fails or, for TCP, if listen
    // fails.
    SharingSocket(bool stream, int port) {
#if defined(_WIN32)
        _fd = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
        BOOL one = TRUE;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                     sizeof one);
#else
        _fd = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
#endif
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 (!stream || ::listen(_fd, 4) == 0);
    }
    ~SharingSocket() {
#if defined(_WIN32)
        ::closesocket(_fd);
#else
        ::close(_fd);
#endif
    }
    SharingSocket(const SharingSocket&) = delete;
    SharingSocket& operator=(const SharingSocket&) = delete;

    bool bound() const {
        return _bound;
    }
    // getsockname reports the port the system chose when the socket was bound to port 0; ntohs
    // turns it back into host byte order.
    int port() const {
        sockaddr_in addr{};
#if defined(_WIN32)
        int len = sizeof addr;
#else
        socklen_t len = sizeof addr;
#endif
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

private:
#if defined(_WIN32)
    SOCKET _fd;
#else
    int _fd;
#endif
    bool _bound = false;
};

} // namespace

// Every socket we listen on keeps its port to itself: a second program that
// asks to share it is refused, and a port such a program holds is reported busy.
TEST(Socket, ListeningPortsAreExclusiveEvenAgainstProgramsThatShare) {
    // The same checks run over TCP and UDP; SCOPED_TRACE labels any failure with the kind.
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "TCP" : "UDP");
        std::optional<TcpListener> tcp;
        std::optional<UdpSocket> udp;
        int port = 0;
        if (stream) {
            // Port 0 lets the system pick a free port, read back through local().
            tcp.emplace("127.0.0.1", 0, 8);
            port = tcp->local().port;
        } else {
            udp.emplace("127.0.0.1", 0);
            port = udp->local().port;
        }
        // The temporary closes its socket at the end of this statement, whether or not it bound.
        EXPECT_FALSE(SharingSocket(stream, port).bound());
        if (!stream) {
            // The datagrams still reach us, not an intruder.
            UdpSocket sender("127.0.0.1", 0);
            sender.send_to("mine", udp->local());
            // receive takes the largest datagram size to return and a time-out, and gives an empty
            // optional on time-out.
            auto d = udp->receive(100, 2000ms);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->data, "mine");
        }

        // Port 0 gives this sharing socket a free port, which our own socket must then fail to
        // take with an address-in-use error.
        SharingSocket other(stream, 0);
        ASSERT_TRUE(other.bound());
        try {
            if (stream)
                TcpListener("127.0.0.1", other.port(), 8);
            else
                UdpSocket("127.0.0.1", other.port());
            // Reached only when the constructor above did not throw.
            ADD_FAILURE() << "bound a port that another program holds";
        } catch (const SocketError& e) {
            EXPECT_TRUE(is_address_in_use(e.code())) << e.what();
        }
    }
}

TEST(Socket, BusyPortFailsWithTheOsTextAndCloseReleasesItAtOnce) {
    TcpListener first("127.0.0.1", 0, 8);
    int port = first.local().port;
    ASSERT_GT(port, 0);
    try {
        TcpListener second("127.0.0.1", port, 8);
        FAIL() << "second listener bound a busy port";
    } catch (const SocketError& e) {
        // ADDRESS_IN_USE_TEXT is the system's own text for a busy address, so what() must carry it
        // unchanged.
        EXPECT_EQ(e.what(), ADDRESS_IN_USE_TEXT);
        EXPECT_TRUE(is_address_in_use(e.code()));
    }
    // The probe that code around other libraries' sockets relies on.
    auto failure = listen_failure("127.0.0.1", port);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what(), ADDRESS_IN_USE_TEXT);
    // client keeps the connection open while the listener closes.
    auto client = connect_tcp("127.0.0.1", port, 1000ms);
    auto accepted = first.accept(1000ms);
    ASSERT_TRUE(accepted);
    first.close();
    first.close(); // idempotent
    EXPECT_TRUE(first.closed());
    // The accepted connection still lingers, yet the port is free again.
    EXPECT_NO_THROW(TcpListener("127.0.0.1", port, 8));
    EXPECT_FALSE(listen_failure("127.0.0.1", port));
}

TEST(Socket, AddressErrorsCarryTheirText) {
    try {
        TcpListener l("192.0.2.1", 0, 8); // documentation range: not on this machine
        FAIL();
    } catch (const SocketError& e) {
        EXPECT_EQ(e.what(), ADDRESS_NOT_AVAILABLE_TEXT);
    }
    // 70000 lies above the 16-bit port range, so construction throws.
    EXPECT_THROW(TcpListener("127.0.0.1", 70000, 8), SocketError);
    EXPECT_THROW(resolve_ipv4("no-such-host.invalid"), SocketError);
    EXPECT_EQ(resolve_ipv4("localhost"), "127.0.0.1");
    // An empty name resolves to an empty string rather than throwing.
    EXPECT_EQ(resolve_ipv4(""), "");
}

TEST(Socket, CloseFromAnotherThreadWakesAcceptAndReceive) {
    auto listener = std::make_shared<TcpListener>("127.0.0.1", 0, 8);
    auto udp = std::make_shared<UdpSocket>("127.0.0.1", 0);
    // A time-out gives an empty result, not an exception.
    EXPECT_FALSE(listener->accept(10ms)); // time-out is no failure
    EXPECT_FALSE(udp->receive(100, 10ms));

    // The closer waits 50 ms, so accept is most likely already blocked when close arrives.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        listener->close();
        udp->close();
    });
    auto accept_time = elapsed([&] { EXPECT_THROW(listener->accept(5000ms), SocketError); });
    auto receive_time = elapsed([&] { EXPECT_THROW(udp->receive(100, 5000ms), SocketError); });
    closer.join();
    // Both calls must end far inside their 5 s time-outs, which shows close woke them rather than
    // the time-out.
    EXPECT_LT(accept_time, 2000ms);
    EXPECT_LT(receive_time, 2000ms);
}

TEST(Socket, UdpReportsSenderAndCutsLongDatagrams) {
    UdpSocket a("127.0.0.1", 0);
    UdpSocket b("127.0.0.1", 0);
    a.send_to(std::string(100, 'x'), b.local());
    // The 100-byte datagram is cut to the 10 bytes asked for, and from reports a's address and
    // port.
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
    // With short time-outs set, receive returns empty after the time-out instead of blocking.
    server->set_timeouts(50ms, 200ms);
    server->set_no_delay(true);

    char buffer[64];
    EXPECT_FALSE(server->receive(buffer, sizeof buffer)); // time-out

    // The client reads nothing: sending must give up within its time-out.
    std::string big(64 * 1024, 'y');
    // Up to 1000 sends of 64 KiB (64 MiB) with no reader fill the socket buffers, so send_all must
    // throw on its time-out within 3 s.
    auto send_time = elapsed(
        [&] { EXPECT_THROW(for (int i = 0; i < 1000; ++i) server->send_all(big), SocketError); });
    EXPECT_LT(send_time, 3000ms);

    // shutdown() from another thread ends the peer's reading at once.
    std::thread([&] { server->shutdown(); }).join();
    client->set_timeouts(1000ms, 1000ms);
    std::size_t got = 1;
    // receive returns 0 at end of stream; an empty result means the 1 s time-out passed without
    // one.
    while (got != 0) {
        auto n = client->receive(buffer, sizeof buffer);
        ASSERT_TRUE(n) << "no end of stream after shutdown";
        got = *n;
    }
    EXPECT_THROW(server->send_all("z"), SocketError); // no SIGPIPE either
    server->close();
}
