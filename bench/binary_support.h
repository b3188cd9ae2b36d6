// Running the real program for the benchmarks that need its web server: a
// sealed-off process (fresh HOME, fake browser opener), a bridge started over
// "/api/start" with 127.0.0.1 addresses and free ports, and readers that keep
// "/events" streams open the way pages do.
#pragma once

#include <atomic>
#include <dirent.h>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "config/config.h"
#include "process.h"

namespace lumivex::bench {

using namespace std::chrono_literals;

// The configuration a benchmark posts: everything on 127.0.0.1, free ports.
inline nlohmann::ordered_json loopback_config(int switcher_port, int hub_port) {
    Config cfg = DEFAULT_CONFIG;
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["atem_port"] = switcher_port;
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    cfg["videohub_port"] = hub_port;
    cfg["udp_control_bind_ip"] = "127.0.0.1";
    cfg["udp_control_port"] = free_udp_port();
    return cfg;
}

inline void start_bridge(int web_port, const nlohmann::ordered_json& cfg) {
    auto answer = testing::http_request(web_port, "POST", "/api/start", cfg.dump(),
                                        {{"Content-Type", "application/json"}});
    if (answer.status != 200 || answer.body.find("true") == std::string::npos)
        throw std::runtime_error("/api/start answered " + std::to_string(answer.status) + " " +
                                 answer.body);
}

inline nlohmann::json status(int web_port) {
    return nlohmann::json::parse(testing::http_get(web_port, "/api/status").body);
}

// An open "/events" stream, read as fast as it comes (like a page would).
class EventStream {
public:
    explicit EventStream(int web_port) {
        _stream = net::connect_tcp("127.0.0.1", web_port, 2000ms);
        _stream->set_timeouts(200ms, 2000ms);
        _stream->send_all("GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(web_port) +
                          "\r\n\r\n");
        _thread = std::thread([this] {
            char buffer[65536];
            std::string tail;
            while (!_quit.load()) {
                std::optional<std::size_t> n;
                try {
                    n = _stream->receive(buffer, sizeof buffer);
                } catch (...) {
                    return;
                }
                if (!n)
                    continue;
                if (*n == 0)
                    return;
                _bytes += *n;
                // Count event ends ("\n\n"), also across reads.
                tail.append(buffer, *n);
                for (std::size_t at; (at = tail.find("\n\n")) != std::string::npos;) {
                    ++_events;
                    tail.erase(0, at + 2);
                }
            }
        });
    }
    ~EventStream() {
        _quit = true;
        _stream->shutdown();
        if (_thread.joinable())
            _thread.join();
        _stream->close();
    }
    std::uint64_t events() const { return _events.load(); }
    std::uint64_t bytes() const { return _bytes.load(); }

private:
    std::unique_ptr<net::TcpStream> _stream;
    std::atomic<bool> _quit{false};
    std::atomic<std::uint64_t> _events{0};
    std::atomic<std::uint64_t> _bytes{0};
    std::thread _thread;
};

// The port a process listens on at 127.0.0.1, once it does (from /proc, so no
// waiting for the browser opener); 0 while it has none.
inline int listening_port(pid_t pid) {
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            char target[128];
            auto n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            std::string t(target, static_cast<std::size_t>(n));
            if (t.starts_with("socket:["))
                inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(dir);
    }
    if (inodes.empty())
        return 0;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (st == "0A" && local.starts_with("0100007F:") && inodes.count(inode))
            return std::stoi(local.substr(9), nullptr, 16);
    }
    return 0;
}

} // namespace lumivex::bench
