// Helpers for the fault, exhaustion and soak tests: the real program with a
// running bridge on 127.0.0.1 (a simulated switcher, free ports, the UDP
// command port on), its log and status over HTTP, and what /proc tells about
// its descriptors and threads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "sim_switcher.h"
#include "sim_unit.h"

namespace lumivex::testing {

using json = nlohmann::ordered_json;

// Sanitizer builds reserve terabytes of address space, so address-space
// limits cannot be tested there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline int free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline void send_udp(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

// A raw TCP client for misbehaving on purpose; -1 when the connect failed.
inline int raw_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts a connect and returns at once (the kernel keeps retrying it), so
// that hundreds of connections can be opened without waiting on each.
inline int connect_nowait(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

inline std::size_t count_entries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}
inline std::size_t fd_count(pid_t pid) {
    return count_entries("/proc/" + std::to_string(pid) + "/fd");
}
inline std::size_t thread_count(pid_t pid) {
    return count_entries("/proc/" + std::to_string(pid) + "/task");
}

// The real program with a bridge started on free ports of 127.0.0.1.
class Rig {
public:
    explicit Rig(std::function<void(json&)> adjust = {}) {
        web = process.wait_for_port(60s);
        hub_port = free_port(SOCK_STREAM);
        udp_port = free_port(SOCK_DGRAM);
        config = json{{"atem_enabled", true},
                      {"atem_ip", "127.0.0.1"},
                      {"atem_port", switcher.port()},
                      {"atem_local_ip", "127.0.0.1"},
                      {"hollyland_bind_ip", "127.0.0.1"},
                      {"videohub_port", hub_port},
                      {"send_preview", true},
                      {"udp_control_enabled", true},
                      {"udp_control_bind_ip", "127.0.0.1"},
                      {"udp_control_port", udp_port}};
        if (adjust)
            adjust(config);
    }

    // Starts (or restarts) the bridge through the web and waits until the hub
    // listens and the switcher has its handshake answered.
    void start() {
        auto seq = log_seq();
        auto greeted = switcher.handshakes();
        auto r = post("/api/start", config.dump());
        if (r.status != 200 || r.body != R"({"ok":true})")
            throw std::runtime_error("start answered " + std::to_string(r.status) + " " + r.body);
        if (!wait_log_since(seq, "VideoHub server running on", 20s))
            throw std::runtime_error("hub did not start");
        if (config.value("atem_enabled", true) && !switcher.wait_handshakes(greeted + 1, 20s))
            throw std::runtime_error("the switcher link did not greet the switcher");
    }

    HttpResponse post(const std::string& target, const std::string& body = {}) {
        return http_request(web, "POST", target, body, {{"Content-Type", "application/json"}});
    }
    json get(const std::string& target) {
        auto r = http_get(web, target);
        if (r.status != 200)
            throw std::runtime_error(target + " answered " + std::to_string(r.status));
        return json::parse(r.body);
    }
    json status() { return get("/api/status"); }
    std::uint64_t log_seq() { return get("/api/logs")["seq"].get<std::uint64_t>(); }

    // Messages of the entries numbered after `seq` that are still retained.
    std::vector<std::string> messages_since(std::uint64_t seq) {
        json logs = get("/api/logs");
        auto now = logs["seq"].get<std::uint64_t>();
        auto& entries = logs["logs"];
        std::size_t fresh = static_cast<std::size_t>(
            std::min<std::uint64_t>(now - std::min(now, seq), entries.size()));
        std::vector<std::string> out;
        for (std::size_t i = entries.size() - fresh; i < entries.size(); ++i)
            out.push_back(entries[i]["message"].get<std::string>());
        return out;
    }
    std::size_t count_since(std::uint64_t seq, const std::string& prefix) {
        auto m = messages_since(seq);
        return static_cast<std::size_t>(std::count_if(
            m.begin(), m.end(), [&](const auto& s) { return s.rfind(prefix, 0) == 0; }));
    }
    bool wait_log_since(std::uint64_t seq, const std::string& prefix,
                        std::chrono::milliseconds timeout) {
        return wait_for([&] { return count_since(seq, prefix) > 0; }, timeout);
    }

    // A well-behaved unit: connects, gets its first dump.
    std::unique_ptr<sim::SimUnit> unit() {
        auto u = std::make_unique<sim::SimUnit>("127.0.0.1", hub_port);
        if (!u->wait_dumps(1, 10s))
            throw std::runtime_error("unit got no first dump");
        return u;
    }

    // Sends a program change through the switcher; true when `unit` sees it.
    // Cuts to `camera` and waits until the unit shows it. Like a real switcher,
    // the packet is sent again every half second until it lands: right after a
    // flood the link's receive buffer may still be full, and the kernel drops it.
    // And like a switcher, a link that greeted it anew gets a session numbered
    // from 1 again.
    bool tally_reaches(sim::SimUnit& u, int camera, std::chrono::milliseconds timeout = 10s) {
        std::uint16_t id = 0;
        std::size_t greeted = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polled: the unit's own wait evaluates its predicate under its lock.
        auto shows_camera = [&] {
            auto d = u.dumps();
            return !d.empty() && d.back().pgm == camera;
        };
        for (;;) {
            if (id == 0 || switcher.handshakes() != greeted) {
                greeted = switcher.handshakes();
                if (greeted_by_session.exchange(greeted) != greeted)
                    packet_id = 0;
                id = ++packet_id;
            }
            switcher.send_packet(session, id, sim::SimSwitcher::PrgI(0, camera));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return shows_camera();
            if (wait_for(shows_camera, std::min<std::chrono::milliseconds>(left, 500ms)))
                return true;
        }
    }

    sim::SimSwitcher switcher;
    LumivexProcess process;
    int web = 0, hub_port = 0, udp_port = 0;
    json config;
    // Shared by the soak's threads.
    std::atomic<std::uint16_t> session{0x1234};
    std::atomic<std::uint16_t> packet_id{0};
    std::atomic<std::size_t> greeted_by_session{0}; // handshakes when it was numbered from 1
    // Garbage comes under a session id of its own, but the link judges a
    // packet by its id, whatever its session: garbage carrying the switcher's
    // next id would be walked in place of the switcher's packet. So garbage is
    // numbered from 8192 to 16383, ahead of the switcher's own packets (which
    // stay below 8192 here): the link holds it back, unwalked and unanswered,
    // and its gaps (kernel drops in a flood) never hold back the cuts.
    static constexpr std::uint16_t GARBAGE_SESSION = 0x7ABC;
    static std::uint16_t garbage_id_for(std::uint32_t n) {
        return static_cast<std::uint16_t>(8192 + n % 8192);
    }
    std::uint16_t next_garbage_id() { return garbage_id_for(++garbage_count); }
    std::atomic<std::uint32_t> garbage_count{0};
};

// --- Faults, each returning how many it injected ---------------------------
namespace faults {

// Abrupt close: RST instead of FIN, as a unit that lost power looks after its
// time-outs; the hub must notice and unregister it.
inline void reset_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Malformed and truncated switcher datagrams: short headers, lying length
// fields, broken blocks, non-ASCII names, oversized datagrams.
inline std::vector<std::string> malformed_datagrams(std::uint16_t session, std::uint16_t id) {
    using S = sim::SimSwitcher;
    std::string good = S::PrgI(0, 2) + S::PrvI(0, 3);
    std::vector<std::string> out = {
        "",
        std::string(1, '\x08'),
        std::string(11, '\xff'),
        S::packet(session, id, good).substr(0, 15),      // cut inside a block
        S::packet(session, id, good, 0),                 // length field 0
        S::packet(session, id, good, 2047),              // longer than the datagram
        S::packet(session, id, S::block("PrgI", "", 0)), // empty payload
        S::packet(session, id, std::string("\x00\x00\x00\x00PrgI", 8) + good), // block length 0
        S::packet(session, id, std::string("\x00\x07\x00\x00PrgI", 8)),        // below 8
        S::packet(session, id, std::string("\xff\xff\x00\x00PrgI\x00\x00\x00\x01", 12)),
        S::packet(session, id, S::block("Pr\xc3\xa9", std::string("\x00\x00\x00\x05", 4))),
        S::packet(session, id, S::PrgI(200, 65535) + S::PrvI(4, 1)),
        S::packet(session, id, std::string(5000, 'A')), // cut to 4096 bytes
        S::packet(0x53AB, id, good),                    // data under the handshake id
        std::string("\x10\x14\x53\xAB", 4),             // bare handshake response
    };
    return out;
}

// Random bytes, some with a valid-looking header.
inline std::string random_datagram(std::mt19937& rng, std::uint16_t session, std::uint16_t id) {
    std::uniform_int_distribution<int> byte(0, 255), len(0, 600), kind(0, 3);
    std::string body(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : body)
        c = static_cast<char>(byte(rng));
    switch (kind(rng)) {
    case 0:
        return body;
    case 1:
        return sim::SimSwitcher::packet(session, id, body);
    case 2: // statistics for the other M/Es: no tally change
        return sim::SimSwitcher::packet(session, id,
                                        sim::SimSwitcher::PrgI(1 + byte(rng) % 3, byte(rng)));
    default:
        return sim::SimSwitcher::packet(session, id, body, static_cast<std::size_t>(byte(rng)));
    }
}

inline std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

// UDP command texts of every odd kind (none of them start or stop the bridge).
inline std::vector<std::string> odd_udp_commands(std::mt19937& rng) {
    return {"",
            " ",
            std::string(3000, 'x'),
            std::string(2048, '\xff'),
            "\xc3\x28\xa0\xa1 red=5",
            std::string("red=\0"
                        "5",
                        6),
            "red99999999999999999999999999999999",
            "me=99999999999999999999999999",
            "me=+2",
            "me=-1",
            "me=",
            "m/e4",
            "green\t5",
            "GRÜN 3",
            "pvw=0",
            "greenoff",
            "flash",
            "flashgreen",
            "resetstats",
            "off",
            "\xef\xbb\xbf"
            "auto",
            random_bytes(rng, 64),
            "me=1",
            "auto"};
}

} // namespace faults

} // namespace lumivex::testing
