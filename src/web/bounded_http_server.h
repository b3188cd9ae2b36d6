// BoundedHttpServer: the HTTP library's server with its connections read and
// answered by a stream of our own, so that no client can cost more than a
// bounded time and memory before a route sees its request.
//
// The library serves each accepted connection in process_and_close_socket(),
// a virtual that it lets a subclass replace (its TLS server does). Ours reads
// through BoundedStream, which
//   - gives the request line and headers one deadline in total, however slowly
//     their bytes trickle (the library's own read time-out restarts with every
//     byte), and refuses a head larger than a bound (the library grows a line
//     without limit before it checks its length);
//   - takes a peer's end of sending for what it is, a half-close: the answer to
//     a complete request still goes out (the library's stream refuses to write
//     to a socket whose peer has sent its FIN);
// and, once answered, ends the connection with a lingering close: our side is
// shut down first and what the peer still sends is read and dropped for a
// short while, so that an answer given before the body was read (413, 403) is
// not destroyed by the reset that closing a socket with unread data sends.
//
// Refusing a request before its body is read is the routes' business: the
// library runs the pre-routing handler (and the 100-continue handler) right
// after the headers and before it reads any body.
//
// Ownership: held by shared_ptr like the library's server; no state beyond
// its limits. Each connection's stream lives on that connection's thread.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace lumivex::web {

struct ConnectionLimits {
    // From accepting the connection to the end of the request's headers.
    std::chrono::milliseconds head_deadline{10000};
    // The request line and headers together.
    std::size_t max_head_bytes = 64 * 1024;
    // Each wait for body bytes, and for the peer to take answer bytes.
    std::chrono::milliseconds io_timeout{5000};
    // How long the lingering close reads and drops what the peer still sends.
    std::chrono::milliseconds linger{1000};
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(ConnectionLimits limits = {}) : _limits(limits) {}

    const ConnectionLimits& limits() const noexcept { return _limits; }

    // Gives the bound listening socket a listen queue of `backlog`. The
    // library listens with a fixed 5 (CPPHTTPLIB_LISTEN_BACKLOG, compiled
    // into Debian's library); listening again on a listening socket sets
    // the new length on Linux. Windows keeps the first length, so the
    // Windows build, which compiles the library's header itself, sets the
    // macro instead (src/CMakeLists.txt). False, with the platform's socket
    // error set, when nothing is bound or the call fails.
    bool widen_backlog(int backlog);

protected:
    bool process_and_close_socket(socket_t sock) override;

private:
    ConnectionLimits _limits;
};

} // namespace lumivex::web
