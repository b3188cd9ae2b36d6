// BSD sockets (Linux, macOS) and Winsock (Windows). What differs between them
// is gathered in the helpers at the top; everything below them is shared.
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#if defined(_WIN32)
// Winsock 2 must come before anything that pulls in <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace lumivex::net {

namespace {

#if defined(_WIN32)

using Handle = SOCKET;
using IoSize = int;

constexpr int SEND_FLAGS = 0;
// Winsock has no per-call non-blocking flag: sends block, bounded by SO_SNDTIMEO.
constexpr int DONT_WAIT = 0;
constexpr int SHUTDOWN_BOTH = SD_BOTH;

constexpr int ERR_BAD_HANDLE = WSAENOTSOCK;
constexpr int ERR_INVALID = WSAEINVAL;
constexpr int ERR_TIMED_OUT = WSAETIMEDOUT;
constexpr int ERR_INTERRUPTED = WSAEINTR;
constexpr int ERR_ABORTED = WSAECONNABORTED;
// An ICMP "port unreachable" for an earlier datagram shows up as a reset.
constexpr int ERR_DATAGRAM_REFUSED = WSAECONNRESET;

// Winsock needs one start-up per process before any other call; it is never
// undone, sockets may live until the process ends.
void ensure_started() {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
}

int last_error() noexcept {
    return WSAGetLastError();
}

// Windows' own wording of the common Winsock errors, for systems whose message
// tables lack them (Wine has none for Winsock).
std::string fallback_error_text(int code) {
    switch (code) {
    case WSAEACCES:
        return "An attempt was made to access a socket in a way forbidden by its access "
               "permissions.";
    case WSAEINVAL:
        return "An invalid argument was supplied.";
    case WSAENOTSOCK:
        return "An operation was attempted on something that is not a socket.";
    case WSAEMSGSIZE:
        return "A message sent on a datagram socket was larger than the internal message "
               "buffer or some other network limit, or the buffer used to receive a datagram "
               "into was smaller than the datagram itself.";
    case WSAEADDRINUSE:
        return "Only one usage of each socket address (protocol/network address/port) is "
               "normally permitted.";
    case WSAEADDRNOTAVAIL:
        return "The requested address is not valid in its context.";
    case WSAENETUNREACH:
        return "A socket operation was attempted to an unreachable network.";
    case WSAECONNABORTED:
        return "An established connection was aborted by the software in your host machine.";
    case WSAECONNRESET:
        return "An existing connection was forcibly closed by the remote host.";
    case WSAETIMEDOUT:
        return "A connection attempt failed because the connected party did not properly "
               "respond after a period of time, or established connection failed because "
               "connected host has failed to respond.";
    case WSAECONNREFUSED:
        return "No connection could be made because the target machine actively refused it.";
    case WSAEHOSTUNREACH:
        return "A socket operation was attempted to an unreachable host.";
    case WSAHOST_NOT_FOUND:
        return "No such host is known.";
    default:
        return "Socket error " + std::to_string(code);
    }
}

// The system's own wording, UTF-8, without the trailing line break.
std::string error_text(int code) {
    wchar_t* wide = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (n > 0 && wide) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr,
                                       nullptr);
        text.resize(static_cast<std::size_t>(std::max(size, 0)));
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text.data(), size, nullptr,
                            nullptr);
    }
    LocalFree(wide);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = fallback_error_text(code);
    return text;
}

bool invalid_handle(Handle h) noexcept {
    return h == INVALID_SOCKET;
}

void close_handle(Handle h) noexcept {
    ::closesocket(h);
}

bool would_block(int code) noexcept {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

// A receive time-out (SO_RCVTIMEO) ends the call with WSAETIMEDOUT.
bool receive_timed_out(int code) noexcept {
    return code == WSAETIMEDOUT;
}

// A datagram longer than the buffer arrives cut to the buffer, as on POSIX,
// but Winsock reports it as an error.
bool datagram_was_cut(int code) noexcept {
    return code == WSAEMSGSIZE;
}

void prepare_socket(Handle h, int type) noexcept {
    if (type == SOCK_DGRAM) {
        // Without this, a datagram sent to a closed port makes the next
        // receive fail instead of waiting for the next datagram.
        BOOL report = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(h, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr);
    }
}

void set_nonblocking(Handle fd, bool on) {
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(fd, FIONBIO, &mode) != 0)
        throw SocketError(last_error(), error_text(last_error()));
}

void clear_error() noexcept {
    WSASetLastError(0);
}

// On Windows SO_REUSEADDR would let a second program take over a port that is
// in use, and even a plain bind can be overridden by one that sets it; only
// SO_EXCLUSIVEADDRUSE keeps the port ours. A plain bind already gets a port
// back from TIME_WAIT.
bool set_exclusive(Handle fd, bool /*stream*/) noexcept {
    BOOL one = TRUE;
    return ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                        sizeof one) == 0;
}

bool poll_handles(pollfd* p, int timeout_ms) {
    int n = ::WSAPoll(p, 1, timeout_ms);
    if (n < 0)
        throw SocketError(last_error(), error_text(last_error()));
    return n > 0;
}

// WSAPoll does not report a refused connect on every Windows version (it waits
// out the time-out instead); select reports it through the exception set.
bool wait_connected(Handle fd, Millis timeout) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    auto ms = std::max<Millis::rep>(0, timeout.count());
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n < 0)
        throw SocketError(last_error(), error_text(last_error()));
    return n > 0;
}

void set_timeout_option(Handle fd, int option, Millis timeout) {
    DWORD ms = static_cast<DWORD>(std::clamp<Millis::rep>(timeout.count(), 0, MAXDWORD));
    if (::setsockopt(fd, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        throw SocketError(last_error(), error_text(last_error()));
}

#else

using Handle = int;
using IoSize = std::size_t;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL; // a peer that went away must not raise SIGPIPE
#else
constexpr int SEND_FLAGS = 0; // macOS: SO_NOSIGPIPE is set on each socket instead
#endif
constexpr int DONT_WAIT = MSG_DONTWAIT;
constexpr int SHUTDOWN_BOTH = SHUT_RDWR;

constexpr int ERR_BAD_HANDLE = EBADF;
constexpr int ERR_INVALID = EINVAL;
constexpr int ERR_TIMED_OUT = ETIMEDOUT;
constexpr int ERR_INTERRUPTED = EINTR;
constexpr int ERR_ABORTED = ECONNABORTED;
constexpr int ERR_DATAGRAM_REFUSED = ECONNREFUSED;

void ensure_started() {}

int last_error() noexcept {
    return errno;
}

std::string error_text(int code) {
    return std::strerror(code);
}

bool invalid_handle(Handle h) noexcept {
    return h < 0;
}

void close_handle(Handle h) noexcept {
    ::close(h);
}

bool would_block(int code) noexcept {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

bool receive_timed_out(int) noexcept {
    return false; // reported as EAGAIN, which would_block covers
}

bool datagram_was_cut(int) noexcept {
    return false; // the call returns the cut length
}

void prepare_socket(Handle fd, int) noexcept {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

void set_nonblocking(Handle fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        throw SocketError(last_error(), error_text(last_error()));
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0)
        throw SocketError(last_error(), error_text(last_error()));
}

void clear_error() noexcept {
    errno = 0;
}

// A listening TCP socket takes SO_REUSEADDR, so that a restart reclaims a port
// still in TIME_WAIT; a second listener is refused all the same. A datagram
// socket takes nothing: with SO_REUSEADDR two of them share a port, and the
// datagrams go to whichever bound last. SO_REUSEPORT never: it shares any port.
bool set_exclusive(Handle fd, bool stream) noexcept {
    if (!stream)
        return true;
    int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool poll_handles(pollfd* p, int timeout_ms) {
    for (;;) {
        int n = ::poll(p, 1, timeout_ms);
        if (n >= 0)
            return n > 0;
        if (last_error() != EINTR)
            throw SocketError(last_error(), error_text(last_error()));
    }
}

void set_timeout_option(Handle fd, int option, Millis timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0)
        throw SocketError(last_error(), error_text(last_error()));
}

#endif

// --- Shared from here on --------------------------------------------------

[[noreturn]] void throw_error(int code) {
    throw SocketError(code, error_text(code));
}
[[noreturn]] void throw_last() {
    throw_error(last_error());
}

Handle to_handle(std::intptr_t h) noexcept {
    return static_cast<Handle>(h);
}

IoSize io_size(std::size_t size) noexcept {
    return static_cast<IoSize>(std::min<std::size_t>(size, INT_MAX));
}

// Winsock takes option values as char pointers, BSD as void pointers.
template <typename T> int set_option(Handle fd, int level, int name, const T& value) noexcept {
    return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

UniqueSocket make_socket(int type) {
    ensure_started();
    Handle fd = ::socket(AF_INET, type, 0);
    if (invalid_handle(fd))
        throw_last();
    prepare_socket(fd, type);
    return UniqueSocket(static_cast<std::intptr_t>(fd));
}

sockaddr_in make_address(const std::string& host, int port) {
    if (port < 0 || port > 65535)
        throw_error(ERR_INVALID);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string ip = resolve_ipv4(host);
    if (ip.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        throw_error(ERR_INVALID);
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
    pollfd p{};
    p.fd = fd;
    p.events = events;
    return poll_handles(&p, static_cast<int>(std::max<Millis::rep>(0, timeout.count())));
}

#if !defined(_WIN32)
bool wait_connected(Handle fd, Millis timeout) {
    return wait_ready(fd, POLLOUT, timeout);
}
#endif

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<Millis::rep>(0, left.count()));
}

} // namespace

SocketError::SocketError(int code, const std::string& text)
    : std::system_error(code, std::system_category(), text), _text(text) {}

bool is_address_in_use(const std::error_code& code) noexcept {
#if defined(_WIN32)
    // Another program's exclusive bind shows up as "access denied".
    return code.value() == WSAEADDRINUSE || code.value() == WSAEACCES;
#else
    return code.value() == EADDRINUSE;
#endif
}

SocketError last_socket_error() {
    int code = last_error();
    return SocketError(code, error_text(code));
}

void clear_socket_error() noexcept {
    clear_error();
}

SocketError invalid_argument_error() {
    return SocketError(ERR_INVALID, error_text(ERR_INVALID));
}

bool make_listening_exclusive(std::intptr_t handle, bool stream) noexcept {
    return set_exclusive(to_handle(handle), stream);
}

std::optional<SocketError> listen_failure(const std::string& host, int port) {
    try {
        TcpListener probe(host, port, 1);
        return std::nullopt;
    } catch (const SocketError& e) {
        return e;
    }
}

std::string resolve_ipv4(const std::string& host) {
    if (host.empty())
        return {};
    in_addr probe{};
    if (::inet_pton(AF_INET, host.c_str(), &probe) == 1)
        return host;
    ensure_started();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
#if defined(_WIN32)
        throw_error(rc); // a Winsock error code, worded by the system
#else
        if (rc == EAI_SYSTEM)
            throw_last();
        throw SocketError(rc, ::gai_strerror(rc));
#endif
    }
    std::string ip = to_endpoint(*reinterpret_cast<sockaddr_in*>(result->ai_addr)).ip;
    ::freeaddrinfo(result);
    return ip;
}

std::vector<std::string> host_ipv4_addresses() {
    std::vector<std::string> out;
    ensure_started();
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
        close_handle(to_handle(_handle));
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
    if (set_option(to_handle(_socket.get()), IPPROTO_TCP, TCP_NODELAY, value) < 0)
        throw_last();
}

std::optional<std::size_t> TcpStream::receive(char* buffer, std::size_t size) {
    for (;;) {
        auto n = ::recv(to_handle(_socket.get()), buffer, io_size(size), 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        int code = last_error();
        if (code == ERR_INTERRUPTED)
            continue;
        if (would_block(code) || receive_timed_out(code))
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
        auto n = ::send(fd, bytes.data(), io_size(bytes.size()), SEND_FLAGS | DONT_WAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int code = last_error();
        if (code == ERR_INTERRUPTED)
            continue;
        if (!would_block(code))
            throw_error(code);
        int left = milliseconds_left(deadline);
        if (left == 0 || !wait_ready(fd, POLLOUT, Millis(left)))
            throw_error(ERR_TIMED_OUT);
    }
}

std::size_t TcpStream::send_now(std::string_view bytes) {
    // Without a per-call non-blocking flag (Winsock) a send could wait: take nothing.
    if constexpr (DONT_WAIT == 0)
        return 0;
    Handle fd = to_handle(_socket.get());
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n =
            ::send(fd, bytes.data() + sent, io_size(bytes.size() - sent), SEND_FLAGS | DONT_WAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int code = last_error();
        if (code == ERR_INTERRUPTED)
            continue;
        if (would_block(code))
            break;
        throw_error(code);
    }
    return sent;
}

void TcpStream::shutdown() noexcept {
    Lock lock(_close_mutex);
    if (_socket.valid())
        ::shutdown(to_handle(_socket.get()), SHUTDOWN_BOTH);
}

void TcpStream::close() noexcept {
    Lock lock(_close_mutex);
    _socket.close();
}

// --- TcpListener ----------------------------------------------------------

TcpListener::TcpListener(const std::string& host, int port, int backlog) {
    sockaddr_in addr = make_address(host, port);
    UniqueSocket socket = make_socket(SOCK_STREAM);
    Handle fd = to_handle(socket.get());
    if (!set_exclusive(fd, true))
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
        Lock lock(_mutex);
        if (!_socket.valid())
            throw_error(ERR_BAD_HANDLE);
        fd = to_handle(_socket.get());
    }
    // Wait outside the lock so that close() is never held up; close() shuts the
    // socket down first, which wakes this poll.
    if (!wait_ready(fd, POLLIN, timeout))
        return nullptr;

    Lock lock(_mutex);
    if (!_socket.valid())
        throw_error(ERR_BAD_HANDLE);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    Handle client = ::accept(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (invalid_handle(client)) {
        int code = last_error();
        // Spurious wake-up, or a client that gave up in the backlog.
        if (would_block(code) || code == ERR_INTERRUPTED || code == ERR_ABORTED)
            return nullptr;
        throw_error(code);
    }
    UniqueSocket owned(static_cast<std::intptr_t>(client));
    prepare_socket(client, SOCK_STREAM);
    set_nonblocking(client, false); // accepted sockets inherit the listener's non-blocking mode
    return std::make_unique<TcpStream>(std::move(owned), to_endpoint(addr));
}

void TcpListener::close() noexcept {
    Lock lock(_mutex);
    if (_socket.valid()) {
        ::shutdown(to_handle(_socket.get()), SHUTDOWN_BOTH);
        _socket.close();
    }
}

bool TcpListener::closed() const {
    Lock lock(_mutex);
    return !_socket.valid();
}

Endpoint TcpListener::local() const {
    Lock lock(_mutex);
    if (!_socket.valid())
        throw_error(ERR_BAD_HANDLE);
    return local_endpoint(to_handle(_socket.get()));
}

// --- UdpSocket ------------------------------------------------------------

UdpSocket::UdpSocket(const std::string& host, int port) {
    sockaddr_in addr = make_address(host, port);
    UniqueSocket socket = make_socket(SOCK_DGRAM);
    Handle fd = to_handle(socket.get());
    if (!set_exclusive(fd, false))
        throw_last();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        throw_last();
    _socket = std::move(socket);
}

std::optional<Datagram> UdpSocket::receive(std::size_t max_size, Millis timeout) {
    Handle fd;
    {
        Lock lock(_mutex);
        if (!_socket.valid())
            throw_error(ERR_BAD_HANDLE);
        fd = to_handle(_socket.get());
    }
    if (!wait_ready(fd, POLLIN, timeout))
        return std::nullopt;

    Lock lock(_mutex);
    if (!_socket.valid())
        throw_error(ERR_BAD_HANDLE);
    Datagram d;
    d.data.resize(max_size);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    auto n = ::recvfrom(fd, d.data.data(), io_size(max_size), DONT_WAIT,
                        reinterpret_cast<sockaddr*>(&addr), &len);
    if (n < 0) {
        int code = last_error();
        // A wake-up without a datagram (or an ICMP error reported for an
        // earlier send) is no datagram; the caller waits again.
        if (would_block(code) || code == ERR_INTERRUPTED || code == ERR_DATAGRAM_REFUSED)
            return std::nullopt;
        if (!datagram_was_cut(code))
            throw_error(code);
        n = static_cast<decltype(n)>(io_size(max_size));
    }
    d.data.resize(static_cast<std::size_t>(n));
    d.from = to_endpoint(addr);
    return d;
}

void UdpSocket::send_to(std::string_view bytes, const Endpoint& to) {
    sockaddr_in addr = make_address(to.ip, to.port);
    Lock lock(_mutex);
    if (!_socket.valid())
        throw_error(ERR_BAD_HANDLE);
    auto n = ::sendto(to_handle(_socket.get()), bytes.data(), io_size(bytes.size()), SEND_FLAGS,
                      reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n < 0)
        throw_last();
}

int UdpSocket::request_receive_buffer(int bytes) noexcept {
    Lock lock(_mutex);
    if (!_socket.valid())
        return 0;
    Handle fd = to_handle(_socket.get());
    set_option(fd, SOL_SOCKET, SO_RCVBUF, bytes);
    auto granted = [fd] {
        int value = 0;
        socklen_t len = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &len) != 0)
            return 0;
        return value;
    };
#if defined(SO_RCVBUFFORCE)
    // The ordinary request is capped by the system's limit (net.core.rmem_max);
    // a process with the right to (CAP_NET_ADMIN) may go beyond it.
    if (granted() < bytes)
        set_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, bytes);
#endif
    return granted();
}

void UdpSocket::close() noexcept {
    Lock lock(_mutex);
    if (_socket.valid()) {
        ::shutdown(to_handle(_socket.get()), SHUTDOWN_BOTH); // wakes a receive in poll
        _socket.close();
    }
}

Endpoint UdpSocket::local() const {
    Lock lock(_mutex);
    if (!_socket.valid())
        throw_error(ERR_BAD_HANDLE);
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
        set_option(fd, SOL_SOCKET, SO_RCVBUF, size);
    }
    set_nonblocking(fd, true);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int code = last_error();
        if (!would_block(code))
            throw_error(code);
        if (!wait_connected(fd, timeout))
            throw_error(ERR_TIMED_OUT);
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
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
