#include "web/bounded_http_server.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumivex::web {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

#if defined(_WIN32)
constexpr int SEND_FLAGS = 0;
// WSAPoll reports POLLHUP as soon as the peer has sent its end, half-close or
// not, so it says nothing about whether the peer still reads; a failed send does.
constexpr short HANG_UP = 0;
int poll_one(socket_t sock, short events, Millis timeout, short& revents) {
    WSAPOLLFD pfd{sock, events, 0};
    int n = ::WSAPoll(&pfd, 1, static_cast<INT>(timeout.count()));
    revents = pfd.revents;
    return n;
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
// Both directions are shut: the peer is gone.
constexpr short HANG_UP = POLLHUP;
int poll_one(socket_t sock, short events, Millis timeout, short& revents) {
    pollfd pfd{sock, events, 0};
    int n;
    do
        n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    revents = pfd.revents;
    return n;
}
#endif

Millis left_until(Clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0)
        return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(sa, len, host.data(), static_cast<socklen_t>(host.size()), service.data(),
                      static_cast<socklen_t>(service.size()), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host.data();
    port = std::atoi(service.data());
}

// One connection's bytes, read through a small buffer (the library reads its
// lines one byte at a time).
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(socket_t sock, const ConnectionLimits& limits)
        : _sock(sock), _limits(limits), _head_deadline(Clock::now() + limits.head_deadline) {}

    // The headers are complete: from now on only the per-wait time-out applies.
    void end_of_head() noexcept { _in_head = false; }

    // Waits, within the head's deadline, until the request begins.
    bool wait_for_request() const {
        short revents = 0;
        return poll_one(_sock, POLLIN, left_until(_head_deadline), revents) > 0;
    }

    bool is_readable() const override {
        if (_in_head && Clock::now() >= _head_deadline)
            return false; // even if a byte is waiting: the head's time is up
        short revents = 0;
        return poll_one(_sock, POLLIN, _read_wait(), revents) > 0;
    }

    // Writable unless the connection has failed or been reset. A peer that
    // has only ended its sending side still reads the answer.
    bool is_writable() const override {
        short revents = 0;
        if (poll_one(_sock, POLLOUT, _limits.io_timeout, revents) <= 0)
            return false;
        return (revents & POLLOUT) && !(revents & (POLLERR | HANG_UP | POLLNVAL));
    }

    ssize_t read(char* ptr, size_t size) override {
        if (_off == _len) {
            if (!is_readable())
                return -1; // time-out, or the head's deadline has passed
            auto n = ::recv(_sock, _buffer.data(), static_cast<int>(_buffer.size()), 0);
            if (n <= 0)
                return n < 0 ? -1 : 0;
            _off = 0;
            _len = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, _len - _off);
        if (_in_head) {
            _head_bytes += n;
            if (_head_bytes > _limits.max_head_bytes)
                return -1;
        }
        std::memcpy(ptr, _buffer.data() + _off, n);
        _off += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        size = std::min<size_t>(size, 1 << 30);
        auto n = ::send(_sock, ptr, static_cast<int>(size), SEND_FLAGS);
        return n < 0 ? -1 : static_cast<ssize_t>(n);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(_sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(_sock, false, ip, port);
    }
    socket_t socket() const override { return _sock; }

private:
    Millis _read_wait() const {
        return _in_head ? std::min(_limits.io_timeout, left_until(_head_deadline))
                        : _limits.io_timeout;
    }

    socket_t _sock;
    const ConnectionLimits& _limits;
    const Clock::time_point _head_deadline;
    bool _in_head = true;
    std::size_t _head_bytes = 0;
    std::array<char, 4096> _buffer{};
    std::size_t _off = 0;
    std::size_t _len = 0;
};

// Our side first, so the peer sees the whole answer and its end; then what the
// peer still sends is dropped until it closes or the linger time is up.
void linger_close(socket_t sock, Millis linger) {
#if defined(_WIN32)
    ::shutdown(sock, SD_SEND);
#else
    ::shutdown(sock, SHUT_WR);
#endif
    const auto deadline = Clock::now() + linger;
    std::array<char, 16384> sink{};
    for (;;) {
        short revents = 0;
        if (poll_one(sock, POLLIN, left_until(deadline), revents) <= 0)
            break;
        if (::recv(sock, sink.data(), static_cast<int>(sink.size()), 0) <= 0)
            break;
    }
#if defined(_WIN32)
    ::closesocket(sock);
#else
    ::close(sock);
#endif
}

} // namespace

bool BoundedHttpServer::widen_backlog(int backlog) {
    socket_t sock = svr_sock_.load();
    if (sock == INVALID_SOCKET)
        return false;
    return ::listen(sock, backlog) == 0;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    bool answered = false;
    {
        BoundedStream stream(sock, _limits);
        // One request per connection: a stopped server or a client that never
        // begins within the deadline gets nothing.
        if (svr_sock_ != INVALID_SOCKET && stream.wait_for_request()) {
            bool closed = false;
            answered = process_request(stream, true, closed,
                                       [&stream](httplib::Request&) { stream.end_of_head(); });
        }
    }
    linger_close(sock, _limits.linger);
    return answered;
}

} // namespace lumivex::web
