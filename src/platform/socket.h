// A thin RAII layer over IPv4 sockets: what the services need and no more.
// Per-socket time-outs, and closing or shutting down from another thread
// while the owning thread waits in accept or receive.
//
// Failures throw std::system_error whose what() is the platform's text of the
// error (for example "Address already in use"); time-outs are not failures.
// This is the only place that knows about BSD sockets / Winsock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include "util/thread_annotations.h"

namespace lumivex::net {

using Millis = std::chrono::milliseconds;

struct Endpoint {
    std::string ip; // dotted IPv4
    std::uint16_t port = 0;
};

// An exception carrying the OS error, with the OS's own text as what().
class SocketError : public std::system_error {
public:
    SocketError(int code, const std::string& text);
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// True when the error means "this address/port is taken" on this platform
// (EADDRINUSE; WSAEADDRINUSE and WSAEACCES on Windows).
bool is_address_in_use(const std::error_code& code) noexcept;

// The calling thread's last socket error as the platform keeps it (errno;
// WSAGetLastError() on Windows, where errno stays untouched), with the
// platform's text. For code that drives sockets through another library.
SocketError last_socket_error();
void clear_socket_error() noexcept;

// The platform's "invalid argument" (EINVAL; WSAEINVAL on Windows), for
// settings refused before any socket call, such as a port beyond 65535.
SocketError invalid_argument_error();

// Makes a socket that is about to be bound for listening exclusive: no other
// socket, of this program or another, may then bind its port (SO_EXCLUSIVEADDRUSE
// on Windows; on other systems address reuse without SO_REUSEPORT, which lets
// a restarted server reclaim a port in TIME_WAIT but never share it).
// For sockets that another library creates; false when the option was refused.
bool make_listening_exclusive(std::intptr_t handle, bool stream) noexcept;

// Why binding an exclusive TCP listener to host:port fails right now: the
// platform's error, or nothing when the bind would succeed.
std::optional<SocketError> listen_failure(const std::string& host, int port);

// Resolves a dotted address or host name to an IPv4 address; empty means any.
// Throws SocketError with the resolver's text.
std::string resolve_ipv4(const std::string& host);

// IPv4 addresses that this machine's own host name resolves to, in resolver order.
// Empty on any failure.
std::vector<std::string> host_ipv4_addresses();

// Owns one descriptor. Move-only; closes on destruction.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(std::intptr_t handle) noexcept : _handle(handle) {}
    UniqueSocket(UniqueSocket&& other) noexcept;
    UniqueSocket& operator=(UniqueSocket&& other) noexcept;
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    ~UniqueSocket() { close(); }

    bool valid() const noexcept { return _handle != INVALID; }
    std::intptr_t get() const noexcept { return _handle; }
    void close() noexcept;

    static constexpr std::intptr_t INVALID = -1;

private:
    std::intptr_t _handle = INVALID;
};

// A connected TCP stream. Its owner thread receives, sends and finally closes it;
// other threads may only call shutdown(), which ends the connection at once
// without releasing the descriptor (so it can never be reused under the owner).
class TcpStream {
public:
    TcpStream(UniqueSocket socket, Endpoint peer);

    const Endpoint& peer() const noexcept { return _peer; }
    Endpoint local() const;

    // Applies to every later send and receive.
    void set_timeouts(Millis receive, Millis send);
    void set_no_delay(bool on);

    // Bytes read, 0 when the peer closed its side, empty on the receive time-out.
    std::optional<std::size_t> receive(char* buffer, std::size_t size);

    // Sends every byte within the send time-out; throws on failure or time-out.
    void send_all(std::string_view bytes);
    // Sends what the socket takes now without waiting: the number of bytes
    // sent, which may be fewer than given (0 when it takes none, and always
    // on a platform that cannot send without waiting). Throws on failure.
    std::size_t send_now(std::string_view bytes);

    void shutdown() noexcept; // any thread
    void close() noexcept;    // owner thread, once

private:
    Mutex _close_mutex; // orders shutdown() from other threads against close()
    UniqueSocket _socket;
    Endpoint _peer;
    Millis _send_timeout{1000};
};

// A listening TCP socket that one thread accepts on while another may close it.
class TcpListener {
public:
    // An exclusive bind (see make_listening_exclusive), then listen.
    // Empty host binds all addresses.
    TcpListener(const std::string& host, int port, int backlog);

    // A new connection, or empty when the time-out passed. Throws when accepting
    // fails, including after close().
    std::unique_ptr<TcpStream> accept(Millis timeout);

    // Releases the port at once; safe against a concurrent accept(). Idempotent.
    void close() noexcept;
    bool closed() const;
    Endpoint local() const;

private:
    mutable Mutex _mutex;
    UniqueSocket _socket;
};

struct Datagram {
    std::string data;
    Endpoint from;
};

// A bound UDP socket that one thread receives on while another may close it.
class UdpSocket {
public:
    // Binds host:port exclusively (empty host: all addresses; port 0: any free
    // port): a port that another socket holds is refused, and no later socket
    // can share this one's port and take its datagrams.
    UdpSocket(const std::string& host, int port);

    // One datagram cut to max_size bytes, or empty when the time-out passed.
    // Throws on failure, including after close().
    std::optional<Datagram> receive(std::size_t max_size, Millis timeout);

    void send_to(std::string_view bytes, const Endpoint& to);

    // Asks the kernel for a receive buffer of `bytes`, beyond its default cap
    // where the process may; returns what it granted as the kernel reports it
    // (Linux counts its own bookkeeping in, doubling the figure), 0 if unknown.
    int request_receive_buffer(int bytes) noexcept;

    // Releases the port at once; safe against a concurrent receive(). Idempotent.
    void close() noexcept;
    Endpoint local() const;

private:
    mutable Mutex _mutex;
    UniqueSocket _socket;
};

// A plain client connection, for tools and tests. A receive_buffer (bytes) is set
// before connecting, so that it also bounds the advertised window.
std::unique_ptr<TcpStream> connect_tcp(const std::string& host, int port, Millis timeout,
                                       std::optional<int> receive_buffer = std::nullopt);

} // namespace lumivex::net
