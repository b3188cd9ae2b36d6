// Helpers for the web server tests: JSON requests, the event log as seen over
// HTTP, an open event stream on a raw socket, and free ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace lumivex::testing {

using json = nlohmann::ordered_json;

// Any status other than 200 throws, naming the route and its status. A body that is not JSON makes
// parse throw.
inline json get_json(int port, const std::string& target) {
    auto r = http_get(port, target);
    if (r.status != 200)
        throw std::runtime_error(target + " answered " + std::to_string(r.status));
    return json::parse(r.body);
}

inline HttpResponse post(int port, const std::string& target, const std::string& body = {},
                         std::map<std::string, std::string> headers = {}) {
    return http_request(port, "POST", target, body, headers);
}

// Keeps only each entry's message text, in the order /api/logs lists them.
inline std::vector<std::string> log_messages(int port) {
    std::vector<std::string> messages;
    json record = get_json(port, "/api/logs");
    for (const auto& e : record["logs"])
        messages.push_back(e["message"].get<std::string>());
    return messages;
}

inline bool has_message(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The "seq" field converts to uint64_t through the json conversion, which throws if it is not a
// number.
inline std::uint64_t log_seq(int port) {
    return get_json(port, "/api/logs")["seq"];
}

// Binds port 0 on 127.0.0.1 and gives the number back (free for a moment).
inline int free_tcp_port() {
    // With sin_port left at 0, bind lets the kernel assign a port. getsockname reads it back in
    // network byte order, hence ntohs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A listening socket that holds a port, as another program would.
class PortHolder {
public:
    // SO_REUSEADDR lets the bind succeed while earlier connections on the port linger in
    // TIME_WAIT. listen then makes the port a real listener, as another program's would be.
    explicit PortHolder(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If either bind or listen fails, the constructor throws, so a PortHolder that exists
        // always holds its port.
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(_fd, 4) != 0)
            throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
    ~PortHolder() { ::close(_fd); }
    // Copying is deleted so the socket has one owner and is closed only once.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int _fd = -1;
};

// GET /events on a raw socket; events are read one at a time.
class EventStream {
public:
    // extra_headers must be whole header lines, each ending in CRLF, because the request's closing
    // blank line is appended after them.
    explicit EventStream(int port, std::string extra_headers = {}) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect to /events failed");
        std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n" + extra_headers + "\r\n";
        ::send(_fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Bytes read past the head, such as the start of the first event, stay in _buffer for
        // next().
        auto end = read_until("\r\n\r\n", std::chrono::seconds(10));
        if (!end)
            throw std::runtime_error("no event stream head: " + _buffer);
        // *end points at "\r\n\r\n". Adding 2 keeps the last header's CRLF, and erasing *end + 4
        // drops the blank line. For "HTTP/1.1 200 OK\r\n\r\n", end is 15 and head has 17
        // characters.
        head = _buffer.substr(0, *end + 2); // each header line with its CRLF
        _buffer.erase(0, *end + 4);
    }
    ~EventStream() { close(); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Setting _fd to -1 makes a later close(), including the destructor's, do nothing.
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    // The next event's record, or empty when none came within the time-out.
    std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Events end at a blank line, "\n\n". The 6 characters of "data: " are skipped before the
        // JSON is parsed.
        auto end = read_until("\n\n", timeout);
        if (!end)
            return std::nullopt;
        std::string event = _buffer.substr(0, *end);
        _buffer.erase(0, *end + 2);
        last_raw = event;
        if (event.rfind("data: ", 0) != 0)
            throw std::runtime_error("not an event: " + event);
        return json::parse(event.substr(6));
    }

    std::string head;     // status line and headers
    std::string last_raw; // the last event's text as sent

private:
    // Already-buffered data is searched first, so several events that arrived in one recv are
    // returned without polling again. The remaining time is recomputed from a single deadline. The
    // function gives nullopt on time-out, a poll error, or recv reporting close or error.
    std::optional<std::size_t> read_until(const std::string& marker,
                                          std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto pos = _buffer.find(marker); pos != std::string::npos)
                return pos;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            auto n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // _buffer holds bytes received but not yet consumed by the head or by next().
    int _fd = -1;
    std::string _buffer;
};

} // namespace lumivex::testing
