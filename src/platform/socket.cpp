// BSD sockets (Linux, macOS). The OS-specific pieces are gathered in the
// "os" helpers at the top so that a Winsock variant only has to replace them
// (closesocket, WSAGetLastError/FormatMessage, DWORD time-outs, WSAPoll).
#include "platform/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace lumivex::net {

namespace {

using Handle = int;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL; // a peer that went away must not raise SIGPIPE
#else
constexpr int SEND_FLAGS = 0; // macOS: SO_NOSIGPIPE is set on each socket instead
#endif

int last_error() noexcept {
    return errno;
}

[[noreturn]] void throw_error(int code) {
    throw SocketError(code, std::strerror(code));
}
[[noreturn]] void throw_last() {
    throw_error(last_error());
}

Handle to_handle(std::intptr_t h) noexcept {
    return static_cast<Handle>(h);
}

bool would_block(int code) noexcept {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

void set_cloexec_nosigpipe(Handle fd) noexcept {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

void set_nonblocking(Handle fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        throw_last();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0)
        throw_last();
}

UniqueSocket make_socket(int type) {
    Handle fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw_last();
    set_cloexec_nosigpipe(fd);
    return UniqueSocket(fd);
}

void set_timeout_option(Handle fd, int option, Millis timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0)
        throw_last();
}

sockaddr_in make_address(const std::string& host, int port) {
    if (port < 0 || port > 65535)
        throw_error(EINVAL);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string ip = resolve_ipv4(host);
    if (ip.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        throw_error(EINVAL);
    }
    return addr;
}

Endpoint to_endpoint(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return {text, ntohs(addr.sin_port)};
}

Endpoint local_endpoint(Handle fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        throw_last();
    return to_endpoint(addr);
}

// Waits for `events` on fd. True when ready (or in error: the next call reports it),
// false on the time-out.
bool wait_ready(Handle fd, short events, Millis timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(std::max<Millis::rep>(0, timeout.count())));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (last_error() != EINTR)
            throw_last();
    }
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<Millis::rep>(0, left.count()));
}

} // namespace

SocketError::SocketError(int code, const std::string& text)
    : std::system_error(code, std::system_category(), text), _text(text) {}

bool is_address_in_use(const std::error_code& code) noexcept {
    return code.value() == EADDRINUSE;
}

std::string resolve_ipv4(const std::string& host) {
    if (host.empty())
        return {};
    in_addr probe{};
    if (::inet_pton(AF_INET, host.c_str(), &probe) == 1)
        return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            throw_last();
        throw SocketError(rc, ::gai_strerror(rc));
    }
    std::string ip = to_endpoint(*reinterpret_cast<sockaddr_in*>(result->ai_addr)).ip;
    ::freeaddrinfo(result);
    return ip;
}

std::vector<std::string> host_ipv4_addresses() {
    std::vector<std::string> out;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0)
        return out;
    for (addrinfo* a = result; a; a = a->ai_next) {
        auto ip = to_endpoint(*reinterpret_cast<sockaddr_in*>(a->ai_addr)).ip;
        if (std::find(out.begin(), out.end(), ip) == out.end())
            out.push_back(ip);
    }
    ::freeaddrinfo(result);
    return out;
}

// --- UniqueSocket ---------------------------------------------------------

UniqueSocket::UniqueSocket(UniqueSocket&& other) noexcept : _handle(other._handle) {
    other._handle = INVALID;
}

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
        close();
        _handle = other._handle;
        other._handle = INVALID;
    }
    return *this;
}

void UniqueSocket::close() noexcept {
    if (_handle != INVALID) {
        ::close(to_handle(_handle));
        _handle = INVALID;
    }
}

// --- TcpStream ------------------------------------------------------------

TcpStream::TcpStream(UniqueSocket socket, Endpoint peer)
    : _socket(std::move(socket)), _peer(std::move(peer)) {}

Endpoint TcpStream::local() const {
    return local_endpoint(to_handle(_socket.get()));
}

void TcpStream::set_timeouts(Millis receive, Millis send) {
    set_timeout_option(to_handle(_socket.get()), SO_RCVTIMEO, receive);
    set_timeout_option(to_handle(_socket.get()), SO_SNDTIMEO, send);
    _send_timeout = send;
}

void TcpStream::set_no_delay(bool on) {
    int value = on ? 1 : 0;
    if (::setsockopt(to_handle(_socket.get()), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0)
        throw_last();
}

std::optional<std::size_t> TcpStream::receive(char* buffer, std::size_t size) {
    for (;;) {
        auto n = ::recv(to_handle(_socket.get()), buffer, size, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        int code = last_error();
        if (code == EINTR)
            continue;
        if (would_block(code))
            return std::nullopt;
        throw_error(code);
    }
}

void TcpStream::send_all(std::string_view bytes) {
    // The whole dump shares one time-out: a unit that reads a byte now and
    // then must not hold a broadcast for longer than that.
    auto deadline = std::chrono::steady_clock::now() + _send_timeout;
    Handle fd = to_handle(_socket.get());
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), SEND_FLAGS | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int code = last_error();
        if (code == EINTR)
            continue;
        if (!would_block(code))
            throw_error(code);
        int left = milliseconds_left(deadline);
        if (left == 0 || !wait_ready(fd, POLLOUT, Millis(left)))
            throw_error(ETIMEDOUT);
    }
}

void TcpStream::shutdown() noexcept {
    std::lock_guard lock(_close_mutex);
    if (_socket.valid())
        ::shutdown(to_handle(_socket.get()), SHUT_RDWR);
}

void TcpStream::close() noexcept {
    std::lock_guard lock(_close_mutex);
    _socket.close();
}

// --- TcpListener ----------------------------------------------------------

TcpListener::TcpListener(const std::string& host, int port, int backlog) {
    sockaddr_in addr = make_address(host, port);
    UniqueSocket socket = make_socket(SOCK_STREAM);
    Handle fd = to_handle(socket.get());
    // Address reuse only: SO_REUSEPORT would let two servers share the port silently.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        throw_last();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        throw_last();
    if (::listen(fd, backlog) < 0)
        throw_last();
    set_nonblocking(fd, true);
    _socket = std::move(socket);
}

std::unique_ptr<TcpStream> TcpListener::accept(Millis timeout) {
    Handle fd;
    {
        std::lock_guard lock(_mutex);
        if (!_socket.valid())
            throw_error(EBADF);
        fd = to_handle(_socket.get());
    }
    // Wait outside the lock so that close() is never held up; close() shuts the
    // socket down first, which wakes this poll.
    if (!wait_ready(fd, POLLIN, timeout))
        return nullptr;

    std::lock_guard lock(_mutex);
    if (!_socket.valid())
        throw_error(EBADF);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    Handle client = ::accept(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (client < 0) {
        int code = last_error();
        // Spurious wake-up, or a client that gave up in the backlog.
        if (would_block(code) || code == EINTR || code == ECONNABORTED)
            return nullptr;
        throw_error(code);
    }
    UniqueSocket owned(client);
    set_cloexec_nosigpipe(client);
    set_nonblocking(client, false); // BSD lets accepted sockets inherit O_NONBLOCK
    return std::make_unique<TcpStream>(std::move(owned), to_endpoint(addr));
}

void TcpListener::close() noexcept {
    std::lock_guard lock(_mutex);
    if (_socket.valid()) {
        ::shutdown(to_handle(_socket.get()), SHUT_RDWR);
        _socket.close();
    }
}

bool TcpListener::closed() const {
    std::lock_guard lock(_mutex);
    return !_socket.valid();
}

Endpoint TcpListener::local() const {
    std::lock_guard lock(_mutex);
    if (!_socket.valid())
        throw_error(EBADF);
    return local_endpoint(to_handle(_socket.get()));
}

// --- UdpSocket ------------------------------------------------------------

UdpSocket::UdpSocket(const std::string& host, int port, bool reuse_address) {
    sockaddr_in addr = make_address(host, port);
    UniqueSocket socket = make_socket(SOCK_DGRAM);
    Handle fd = to_handle(socket.get());
    if (reuse_address) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
            throw_last();
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        throw_last();
    _socket = std::move(socket);
}

std::optional<Datagram> UdpSocket::receive(std::size_t max_size, Millis timeout) {
    Handle fd;
    {
        std::lock_guard lock(_mutex);
        if (!_socket.valid())
            throw_error(EBADF);
        fd = to_handle(_socket.get());
    }
    if (!wait_ready(fd, POLLIN, timeout))
        return std::nullopt;

    std::lock_guard lock(_mutex);
    if (!_socket.valid())
        throw_error(EBADF);
    Datagram d;
    d.data.resize(max_size);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    auto n = ::recvfrom(fd, d.data.data(), max_size, MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) {
        int code = last_error();
        // A wake-up without a datagram (or an ICMP error reported for an
        // earlier send) is no datagram; the caller waits again.
        if (would_block(code) || code == EINTR || code == ECONNREFUSED)
            return std::nullopt;
        throw_error(code);
    }
    d.data.resize(static_cast<std::size_t>(n));
    d.from = to_endpoint(addr);
    return d;
}

void UdpSocket::send_to(std::string_view bytes, const Endpoint& to) {
    sockaddr_in addr = make_address(to.ip, to.port);
    std::lock_guard lock(_mutex);
    if (!_socket.valid())
        throw_error(EBADF);
    auto n = ::sendto(to_handle(_socket.get()), bytes.data(), bytes.size(), SEND_FLAGS,
                      reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n < 0)
        throw_last();
}

void UdpSocket::close() noexcept {
    std::lock_guard lock(_mutex);
    if (_socket.valid()) {
        ::shutdown(to_handle(_socket.get()), SHUT_RDWR); // wakes a receive in poll
        _socket.close();
    }
}

Endpoint UdpSocket::local() const {
    std::lock_guard lock(_mutex);
    if (!_socket.valid())
        throw_error(EBADF);
    return local_endpoint(to_handle(_socket.get()));
}

// --- Client ---------------------------------------------------------------

std::unique_ptr<TcpStream> connect_tcp(const std::string& host, int port, Millis timeout,
                                       std::optional<int> receive_buffer) {
    sockaddr_in addr = make_address(host, port);
    UniqueSocket socket = make_socket(SOCK_STREAM);
    Handle fd = to_handle(socket.get());
    if (receive_buffer) {
        int size = *receive_buffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    set_nonblocking(fd, true);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int code = last_error();
        if (!would_block(code))
            throw_error(code);
        if (!wait_ready(fd, POLLOUT, timeout))
            throw_error(ETIMEDOUT);
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0)
            throw_error(error);
    }
    set_nonblocking(fd, false);
    Endpoint peer{resolve_ipv4(host), static_cast<std::uint16_t>(port)};
    auto stream = std::make_unique<TcpStream>(std::move(socket), peer);
    stream->set_timeouts(timeout, timeout);
    return stream;
}

} // namespace lumivex::net
